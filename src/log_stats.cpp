/*
 * Turns the text of a results log into a table and a bar chart. log_report walks the log line by
 * line and adds each parsed trial to two tallies, its day's and the overall one. figures_row then
 * formats one tally per table row, and histogram draws the overall reaction times. Nothing is
 * printed here: the text and the count of malformed lines go back to the caller.
 */
#include "log_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "statistics.hpp"
#include "trial_log.hpp"

namespace {

struct Tally {
    std::size_t early = 0;
    std::vector<double> milliseconds;

    // An early press has no reaction time, so it is counted apart from the list but is still a
    // trial.
    [[nodiscard]] std::size_t trials() const { return early + milliseconds.size(); }
};

std::string figures_row(std::string_view name, Tally& tally)
{
    const std::size_t trials = tally.trials();
    const Figures figures = figures_of(tally.milliseconds);
    char text[160];
    // The tally must hold at least one trial, or this divides by zero. log_report ensures it: a
    // day's tally is created only when a trial is added to it, and an empty log returns before the
    // table.
    const double early_share = 100.0 * static_cast<double>(tally.early) / static_cast<double>(trials);
    // A day with nothing but early presses has no mean, median or best, so dashes fill those
    // columns.
    if (figures.count == 0) {
        std::snprintf(text, sizeof text, "%-10.*s %7zu %9s %9s %9s %6.0f %%\n", static_cast<int>(name.size()),
                      name.data(), trials, "-", "-", "-", early_share);
    } else {
        std::snprintf(text, sizeof text, "%-10.*s %7zu %9.3f %9.3f %9.3f %6.0f %%\n",
                      static_cast<int>(name.size()), name.data(), trials, figures.mean / 1000.0,
                      figures.median / 1000.0, figures.best / 1000.0, early_share);
    }
    return text;
}

std::string bin_label(long long bin, bool and_slower)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.2f%s", static_cast<double>(bin) / 100.0, and_slower ? "+" : "");
    return text;
}

std::string histogram(const std::vector<double>& milliseconds, int columns)
{
    if (milliseconds.empty()) {
        return {};
    }
    const auto bin_of = [](double value) { return static_cast<long long>(std::floor(value / 10.0)); };
    const auto [fastest, slowest] = std::minmax_element(milliseconds.begin(), milliseconds.end());
    const long long first = bin_of(*fastest);
    // With the fastest reaction at 200 ms, first is 20 and last is at most 120. A reaction of 1500
    // ms belongs to bin 150 but is counted in bin 120, labelled 1.20+.
    const long long last = std::min(bin_of(*slowest), first + histogram_bins);
    std::vector<std::size_t> counts(static_cast<std::size_t>(last - first + 1), 0);
    for (const double value : milliseconds) {
        ++counts[static_cast<std::size_t>(std::min(bin_of(value), last) - first)];
    }
    const bool gathered = last == first + histogram_bins;
    const std::size_t highest = *std::max_element(counts.begin(), counts.end());
    // The last label has the highest number and the only possible plus sign, so for times from
    // zero up its width is enough for the other labels.
    const int label_width = static_cast<int>(bin_label(last, gathered).size());
    const int count_width = static_cast<int>(std::to_string(highest).size());
    // label, " |", bar, " ", count, and the last column left free so that no
    // line wraps.
    const int bar_width = std::max(10, columns - label_width - 2 - 1 - count_width - 1);

    std::string text = "reactions in 10 ms bins, seconds:\n";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto bin = first + static_cast<long long>(i);
        // The fullest bin gets the whole width. One reaction against a highest count of 500 at
        // width 70 would round down to 0, so it is raised to 1 to stay visible.
        std::size_t bar = counts[i] * static_cast<std::size_t>(bar_width) / highest;
        if (counts[i] > 0 && bar == 0) {
            bar = 1;
        }
        char line[64];
        std::snprintf(line, sizeof line, "%*s |", label_width,
                      bin_label(bin, gathered && bin == last).c_str());
        text += line;
        text.append(bar, '#');
        text.append(static_cast<std::size_t>(bar_width) - bar, ' ');
        std::snprintf(line, sizeof line, " %*zu\n", count_width, counts[i]);
        text += line;
    }
    return text;
}

}  // namespace

LogReport log_report(std::string_view log, int columns)
{
    LogReport report;
    // The keys are views, so the characters they point to must outlive the map. Its ordering also
    // sets the order of the day rows.
    std::map<std::string_view, Tally> days;
    Tally all;
    std::size_t line_number = 0;
    log = without_byte_order_mark(log);
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        // The newline belongs to the line, so even an empty line removes one character and the
        // loop moves on. A last line without a newline is taken whole.
        const std::string_view line = log.substr(0, end == std::string_view::npos ? log.size() : end + 1);
        log.remove_prefix(line.size());
        ++line_number;
        if (is_header_or_blank(line)) {
            continue;
        }
        const auto trial = parse_log_row(line);
        if (!trial) {
            if (report.malformed++ == 0) {
                report.first_malformed_line = line_number;
            }
            continue;
        }
        for (Tally* tally : {&days[trial->day], &all}) {
            if (trial->outcome == Outcome::early) {
                ++tally->early;
            } else {
                tally->milliseconds.push_back(trial->milliseconds);
            }
        }
    }
    if (all.trials() == 0) {
        report.text = "no trials in the log\n";
        return report;
    }
    char heading[128];
    // The widths match those in figures_row: the 8 of the last column is its six-digit share, a
    // space and the percent sign.
    std::snprintf(heading, sizeof heading, "%-10s %7s %9s %9s %9s %8s\n", "day", "trials", "mean s",
                  "median s", "best s", "early");
    report.text = heading;
    for (auto& [day, tally] : days) {
        report.text += figures_row(day, tally);
    }
    report.text += figures_row("all", all);
    const std::string bins = histogram(all.milliseconds, columns);
    if (!bins.empty()) {
        report.text += "\n" + bins;
    }
    return report;
}
