#pragma once
// The results log's side of the benchmark: the milliseconds the program
// logged for each timed trial against the delay the subject keyed after the
// onset it heard.
#include <string>
#include <vector>

namespace bench {

struct LogAccuracy {
    std::string report;  // lines for the summary
    bool pass = false;
};

// `delays` are the subject's delays in seconds, one per trial in order.
LogAccuracy log_accuracy(const std::string& log_path, const std::vector<double>& delays);

}  // namespace bench
