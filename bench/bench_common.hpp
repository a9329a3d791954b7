#pragma once
// What the benchmark's programs share: the program's screen texts they wait
// for, failing with a message, and the figures' verdicts.
#include <algorithm>
#include <cerrno>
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

}  // namespace bench
