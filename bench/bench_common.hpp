#pragma once
// What the benchmark's programs share: the program's screen texts they wait
// for, failing with a message, the figures' summaries and their verdicts.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline constexpr char first_screen[] = "Press any key when you hear a sound.";
inline constexpr char quit_prompt[] = "Press <Esc> to quit, other to continue...";

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline const char* verdict(bool pass)
{
    return pass ? "PASS" : "FAIL";
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Stats {
    std::size_t n = 0;
    double mean = 0.0;
    double sd = 0.0;  // the sample's, 0 for fewer than two values
    double max_abs = 0.0;
    double median = 0.0;
};

inline Stats stats_of(std::vector<double> values)
{
    Stats s;
    s.n = values.size();
    if (values.empty()) {
        return s;
    }
    for (const double v : values) {
        s.mean += v;
        s.max_abs = std::max(s.max_abs, std::fabs(v));
    }
    s.mean /= static_cast<double>(values.size());
    for (const double v : values) {
        s.sd += (v - s.mean) * (v - s.mean);
    }
    s.sd = values.size() > 1 ? std::sqrt(s.sd / static_cast<double>(values.size() - 1)) : 0.0;
    s.median = median(std::move(values));
    return s;
}

}  // namespace bench
