#include "log_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "trial_log.hpp"

namespace {

// An entry packs a row's day (its place in a calendar of 31-day months from
// the year 0) above its value: 0 for an early press, else the reaction's
// microseconds plus one. A day's worth of microseconds takes 37 bits, the
// days of ten thousand years 22, and entries sort by day, early presses
// first, then by time.
constexpr int value_bits = 37;
constexpr std::uint64_t value_mask = (std::uint64_t{1} << value_bits) - 1;

// Longer than any row: a record past it is kept no longer, and counted as
// malformed when it ends.
constexpr std::size_t longest_record = 4096;

int number(std::string_view text, std::size_t from, std::size_t count)
{
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "2026-12-22", which parse_log_row has checked, as a day number that sorts
// as the text does.
std::uint64_t day_number(std::string_view day)
{
    const int year = number(day, 0, 4);
    const int month = number(day, 5, 2);
    const int day_of_month = number(day, 8, 2);
    return static_cast<std::uint64_t>((year * 12 + month - 1) * 31 + day_of_month - 1);
}

std::string day_name(std::uint64_t day)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(day / 31 / 12),
                  static_cast<int>(day / 31 % 12 + 1), static_cast<int>(day % 31 + 1));
    return text;
}

// The figures of a set of trials; times in microseconds.
struct Tally {
    std::size_t trials = 0;
    std::size_t early = 0;
    std::size_t reactions = 0;
    double mean = 0.0;
    double median = 0.0;
    double best = 0.0;
};

// The figures of reactions in any order, which it reorders.
Tally tally_of(std::uint64_t* first, std::uint64_t* last, double sum, std::size_t early)
{
    Tally tally;
    tally.early = early;
    tally.reactions = static_cast<std::size_t>(last - first);
    tally.trials = early + tally.reactions;
    if (tally.reactions > 0) {
        tally.mean = sum / static_cast<double>(tally.reactions);
        std::uint64_t* const middle = first + tally.reactions / 2;
        std::nth_element(first, middle, last);
        tally.median = static_cast<double>(*middle);
        if (tally.reactions % 2 == 0) {
            tally.median = (tally.median + static_cast<double>(*std::max_element(first, middle))) / 2.0;
        }
        tally.best = static_cast<double>(*std::min_element(first, last));
    }
    return tally;
}

std::string figures_row(std::string_view name, const Tally& tally)
{
    char text[160];
    const double early_share = 100.0 * static_cast<double>(tally.early) / static_cast<double>(tally.trials);
    if (tally.reactions == 0) {
        std::snprintf(text, sizeof text, "%-10.*s %7zu %9s %9s %9s %6.0f %%\n", static_cast<int>(name.size()),
                      name.data(), tally.trials, "-", "-", "-", early_share);
    } else {
        std::snprintf(text, sizeof text, "%-10.*s %7zu %9.3f %9.3f %9.3f %6.0f %%\n",
                      static_cast<int>(name.size()), name.data(), tally.trials, tally.mean / 1e6,
                      tally.median / 1e6, tally.best / 1e6, early_share);
    }
    return text;
}

std::string bin_label(long long bin, bool and_slower)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.2f%s", static_cast<double>(bin) / 100.0, and_slower ? "+" : "");
    return text;
}

// The histogram of reactions in microseconds.
std::string histogram(const std::vector<std::uint64_t>& microseconds, int columns)
{
    if (microseconds.empty()) {
        return {};
    }
    const auto bin_of = [](std::uint64_t value) { return static_cast<long long>(value / 10'000); };
    const auto [fastest, slowest] = std::minmax_element(microseconds.begin(), microseconds.end());
    const long long first = bin_of(*fastest);
    const long long last = std::min(bin_of(*slowest), first + histogram_bins);
    std::vector<std::size_t> counts(static_cast<std::size_t>(last - first + 1), 0);
    for (const std::uint64_t value : microseconds) {
        ++counts[static_cast<std::size_t>(std::min(bin_of(value), last) - first)];
    }
    const bool gathered = last == first + histogram_bins;
    const std::size_t highest = *std::max_element(counts.begin(), counts.end());
    const int label_width = static_cast<int>(bin_label(last, gathered).size());
    const int count_width = static_cast<int>(std::to_string(highest).size());
    // label, " |", bar, " ", count, and the last column left free so that no
    // line wraps.
    const int bar_width = std::max(10, columns - label_width - 2 - 1 - count_width - 1);

    std::string text = "reactions in 10 ms bins, seconds:\n";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto bin = first + static_cast<long long>(i);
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

void LogReader::read(std::string_view bytes)
{
    if (started_) {
        scan(bytes);
        return;
    }
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    start_.append(bytes);
    if (start_.size() < mark.size() && mark.starts_with(start_)) {
        return;
    }
    started_ = true;
    scan(without_byte_order_mark(start_));
    start_ = std::string();
}

void LogReader::scan(std::string_view bytes)
{
    const char* const data = bytes.data();
    const std::size_t size = bytes.size();
    // Where the part of the record under way that lies in `bytes` begins.
    std::size_t record_start = 0;
    const auto line_ended = [&](std::size_t record_end, std::size_t next) {
        end_record(bytes.substr(record_start, record_end - record_start));
        record_start = next;
        ++line_;
        record_line_ = line_;
    };
    std::size_t i = 0;
    while (i < size) {
        // The common line: no quote in it, and a line end of LF or CRLF.
        if (!in_quotes_ && !after_cr_ && !after_closing_quote_) {
            const auto* lf = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
            const std::size_t line_end = lf != nullptr ? static_cast<std::size_t>(lf - data) : size;
            const auto* cr = static_cast<const char*>(std::memchr(data + i, '\r', line_end - i));
            if (std::memchr(data + i, '"', line_end - i) == nullptr &&
                (cr == nullptr || (lf != nullptr && cr == lf - 1))) {
                if (lf == nullptr) {
                    at_field_start_ = data[size - 1] == ',';
                    break;
                }
                line_ended(cr != nullptr ? line_end - 1 : line_end, line_end + 1);
                i = line_end + 1;
                continue;
            }
        }
        // Anything else, a byte at a time up to the end of the record.
        for (; i < size; ++i) {
            const char c = data[i];
            const bool after_cr = std::exchange(after_cr_, false);
            if (in_quotes_) {
                if (c == '"') {
                    in_quotes_ = false;
                    after_closing_quote_ = true;
                } else if (c == '\r') {
                    ++line_;
                    after_cr_ = true;
                } else if (c == '\n' && !after_cr) {
                    ++line_;
                }
                continue;
            }
            if (c == '\n' && after_cr) {
                // The rest of a CRLF whose CR ended the record.
                record_start = i + 1;
                ++i;
                break;
            }
            if (c == '\n' || c == '\r') {
                line_ended(i, i + 1);
                after_cr_ = c == '\r';
                ++i;
                break;
            }
            if (c == '"' && (at_field_start_ || after_closing_quote_)) {
                in_quotes_ = true;
            }
            at_field_start_ = c == ',';
            after_closing_quote_ = false;
        }
    }
    keep(bytes.substr(std::min(record_start, size)));
}

void LogReader::keep(std::string_view part)
{
    if (!pending_too_long_ && pending_.size() + part.size() <= longest_record) {
        pending_.append(part);
    } else {
        pending_too_long_ = true;
        pending_.clear();
    }
}

void LogReader::end_record(std::string_view last_part)
{
    if (pending_.empty() && !pending_too_long_) {
        take_record(last_part);
    } else {
        keep(last_part);
        if (pending_too_long_) {
            count_malformed();
        } else {
            take_record(pending_);
        }
        pending_.clear();
        pending_too_long_ = false;
    }
    in_quotes_ = false;
    at_field_start_ = true;
    after_closing_quote_ = false;
}

void LogReader::count_malformed()
{
    if (report_.malformed++ == 0) {
        report_.first_malformed_line = record_line_;
    }
}

void LogReader::take_record(std::string_view record)
{
    if (is_header_or_blank(record)) {
        return;
    }
    const auto trial = parse_log_row(record);
    if (!trial) {
        count_malformed();
        return;
    }
    const std::uint64_t value =
        trial->outcome == Outcome::early
            ? 0
            : static_cast<std::uint64_t>(std::llround(trial->milliseconds * 1000.0)) + 1;
    entries_.push_back(day_number(trial->day) << value_bits | value);
}

LogReport LogReader::report(int columns, const std::function<void(std::string_view)>& write)
{
    if (!started_) {
        started_ = true;
        scan(without_byte_order_mark(start_));
    }
    if (!pending_.empty() || pending_too_long_) {
        // The last record, without a line end; an unclosed quote leaves it
        // open to the end of the file.
        end_record({});
    }
    LogReport report = std::move(report_);
    if (entries_.empty()) {
        write("no trials in the log\n");
        return report;
    }
    // Rows come day after day as they are written: then the days need no
    // sorting.
    const auto by_day = [](std::uint64_t a, std::uint64_t b) { return a >> value_bits < b >> value_bits; };
    if (!std::is_sorted(entries_.begin(), entries_.end(), by_day)) {
        std::sort(entries_.begin(), entries_.end());
    }
    char heading[128];
    std::snprintf(heading, sizeof heading, "%-10s %7s %9s %9s %9s %8s\n", "day", "trials", "mean s",
                  "median s", "best s", "early");
    write(heading);
    // Each day's reactions are moved down to the front as its figures are
    // taken, leaving all the reactions there for the overall figures.
    std::uint64_t* const values = entries_.data();
    std::size_t reactions = 0;
    std::size_t early = 0;
    double sum = 0.0;
    for (std::size_t at = 0; at < entries_.size();) {
        const std::uint64_t day = entries_[at] >> value_bits;
        const std::size_t day_start = reactions;
        std::size_t day_early = 0;
        double day_sum = 0.0;
        for (; at < entries_.size() && entries_[at] >> value_bits == day; ++at) {
            const std::uint64_t value = entries_[at] & value_mask;
            if (value == 0) {
                ++day_early;
            } else {
                values[reactions++] = value - 1;
                day_sum += static_cast<double>(value - 1);
            }
        }
        write(
            figures_row(day_name(day), tally_of(values + day_start, values + reactions, day_sum, day_early)));
        early += day_early;
        sum += day_sum;
    }
    entries_.resize(reactions);
    Tally all = tally_of(values, values + reactions, sum, early);
    write(figures_row("all", all));
    const std::string bins = histogram(entries_, columns);
    if (!bins.empty()) {
        write("\n" + bins);
    }
    return report;
}

LogReport LogReader::report(int columns)
{
    std::string text;
    LogReport report = this->report(columns, [&](std::string_view part) { text += part; });
    report.text = std::move(text);
    return report;
}

LogReport log_report(std::string_view log, int columns)
{
    LogReader reader;
    reader.read(log);
    return reader.report(columns);
}
