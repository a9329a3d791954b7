#include "log_accuracy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench_common.hpp"
#include "trial_log.hpp"

namespace bench {

LogAccuracy log_accuracy(const std::string& log_path, const std::vector<double>& delays)
{
    std::ifstream file(log_path, std::ios::binary);
    std::vector<double> errors;
    std::size_t rows = 0;
    for (std::string line; std::getline(file, line);) {
        if (is_header_or_blank(line)) {
            continue;
        }
        const auto trial = parse_log_row(line);
        if (!trial || trial->outcome != Outcome::reaction || rows >= delays.size()) {
            fail("log " + log_path + ": unexpected line: " + line);
        }
        errors.push_back(trial->milliseconds - delays[rows] * 1e3);
        ++rows;
    }
    if (rows != delays.size()) {
        fail("log " + log_path + ": " + std::to_string(rows) + " rows for " + std::to_string(delays.size()) +
             " trials");
    }
    double mean = 0.0;
    double worst = 0.0;
    for (const double error : errors) {
        mean += error;
        worst = std::max(worst, std::fabs(error));
    }
    mean /= static_cast<double>(errors.size());
    double squares = 0.0;
    for (const double error : errors) {
        squares += (error - mean) * (error - mean);
    }
    const double sd = errors.size() > 1 ? std::sqrt(squares / static_cast<double>(errors.size() - 1)) : 0.0;

    LogAccuracy accuracy;
    accuracy.pass = std::fabs(mean) <= 1.0 && sd <= 1.0 && worst <= 3.0;
    char line[256];
    std::ostringstream out;
    out << "\nThe log's milliseconds (--log): " << rows << " rows, error = logged ms - D\n";
    std::snprintf(line, sizeof line, "  log mean error  %+7.3f ms   target |mean| <= 1 ms   %s\n", mean,
                  verdict(std::fabs(mean) <= 1.0));
    out << line;
    std::snprintf(line, sizeof line, "  log sd          %7.3f ms   target <= 1 ms          %s\n", sd,
                  verdict(sd <= 1.0));
    out << line;
    std::snprintf(line, sizeof line, "  log max |error| %7.3f ms   target <= 3 ms          %s\n", worst,
                  verdict(worst <= 3.0));
    out << line;
    std::snprintf(line, sizeof line, "  log median error %+6.3f ms\n", median(errors));
    out << line;
    accuracy.report = out.str();
    return accuracy;
}

}  // namespace bench
