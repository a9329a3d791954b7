/*
 * Reads the results log back line by line, pairs each data row with the delay at the same
 * position, and turns the differences into statistics, three verdicts and the report text. A log
 * that cannot be paired row for row ends the process through fail(), so a returned result covers
 * every delay given, and pass is false only when a limit is exceeded.
 */
#include "log_accuracy.hpp"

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
        // The bound on rows must hold before delays[rows] is read below, so a surplus row stops
        // the run here.
        if (!trial || trial->outcome != Outcome::reaction || rows >= delays.size()) {
            fail("log " + log_path + ": unexpected line: " + line);
        }
        errors.push_back(trial->milliseconds - delays[rows] * 1e3);
        ++rows;
    }
    // Catches a short log, and also one that could not be opened, which yields no rows.
    if (rows != delays.size()) {
        fail("log " + log_path + ": " + std::to_string(rows) + " rows for " + std::to_string(delays.size()) +
             " trials");
    }
    // Errors of +2 and -2 ms average to 0 but have an sd of 2.83 ms, so the mean alone would hide
    // them.
    const Stats stats = stats_of(errors);
    const bool mean_ok = std::fabs(stats.mean) <= 1.0;
    const bool sd_ok = stats.sd <= 1.0;
    const bool max_ok = stats.max_abs <= 3.0;

    LogAccuracy accuracy;
    accuracy.pass = mean_ok && sd_ok && max_ok;
    char line[256];
    std::ostringstream out;
    out << "\nThe log's milliseconds (--log): " << rows << " rows, error = logged ms - D\n";
    std::snprintf(line, sizeof line, "  log mean error  %+7.3f ms   target |mean| <= 1 ms   %s\n", stats.mean,
                  verdict(mean_ok));
    out << line;
    std::snprintf(line, sizeof line, "  log sd          %7.3f ms   target <= 1 ms          %s\n", stats.sd,
                  verdict(sd_ok));
    out << line;
    std::snprintf(line, sizeof line, "  log max |error| %7.3f ms   target <= 3 ms          %s\n",
                  stats.max_abs, verdict(max_ok));
    out << line;
    std::snprintf(line, sizeof line, "  log median error %+6.3f ms\n", stats.median);
    out << line;
    accuracy.report = out.str();
    return accuracy;
}

}  // namespace bench
