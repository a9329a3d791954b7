#pragma once
// What --stats prints for a results log: per calendar day and overall the
// number of trials, the mean, median and best reaction and the share of early
// presses, then a histogram of all reactions in 10 ms bins, its bars scaled to
// the given width. Lines that are not rows are skipped and counted; a
// byte-order mark before the first line is skipped. Reaction rows of a key
// before the onset count as early presses (see parse_log_row).
#include <cstddef>
#include <string>
#include <string_view>

struct LogReport {
    std::string text;
    std::size_t malformed = 0;
    std::size_t first_malformed_line = 0;  // 1-based; 0 when none
};

// The histogram shows at most this many bins from the fastest reaction's on;
// slower reactions are counted together in one last line.
inline constexpr int histogram_bins = 100;

LogReport log_report(std::string_view log, int columns);
