#include "trial_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace {

constexpr std::string_view header = "time,outcome,shown,milliseconds,stimulus,wait_seconds,key\r\n";
constexpr std::size_t field_count = 7;

// Takes off at most one "\n" and then one "\r", so a line compares equal whether it ends in CRLF,
// in LF or not at all.
std::string_view without_line_end(std::string_view line)
{
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Splits a row into exactly field_count fields, by CSV's rules: a field
// that starts with a quote ends at the quote that closes it, and may hold
// commas and line breaks; two quotes inside it stand for one. No field of
// ours holds a quote, so a row with a quote inside a field is refused here,
// which keeps the fields views into the row.
bool split_fields(std::string_view line, std::array<std::string_view, field_count>& fields)
{
    std::size_t count = 0;
    std::size_t at = 0;
    for (;;) {
        // Tested before a field is stored, so an eighth field is refused instead of being written
        // past the array's end.
        if (count == field_count) {
            return false;
        }
        std::string_view field;
        if (at < line.size() && line[at] == '"') {
            const std::size_t close = line.find('"', at + 1);
            if (close == std::string_view::npos) {
                return false;
            }
            field = line.substr(at + 1, close - at - 1);
            at = close + 1;
            // A quote right after the closing one is a doubled quote, and
            // anything else but a comma is a field that goes on past its
            // quotes.
            if (at < line.size() && line[at] != ',') {
                return false;
            }
        } else {
            const std::size_t comma = line.find(',', at);
            field = line.substr(at, comma == std::string_view::npos ? line.size() - at : comma - at);
            if (field.find('"') != std::string_view::npos) {
                return false;
            }
            at += field.size();
        }
        fields[count++] = field;
        if (at >= line.size()) {
            return count == field_count;
        }
        // After a comma that ends the line, `at` equals line.size(); substr accepts that position,
        // so the next round yields an empty last field.
        ++at;  // the comma
    }
}

int digits_value(std::string_view text, std::size_t from, std::size_t count)
{
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool digits(std::string_view text, std::size_t from, std::size_t count, int low, int high)
{
    const int value = digits_value(text, from, count);
    return value >= low && value <= high;
}

// Days in a month of the Gregorian calendar, carried back before 1582 as
// ISO 8601 does.
int days_in_month(int year, int month)
{
    constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

bool is_iso_local_time(std::string_view text)
{
    // 2026-12-22T09:41:07+01:00
    return text.size() == 25 && digits(text, 0, 4, 0, 9999) && text[4] == '-' && digits(text, 5, 2, 1, 12) &&
           text[7] == '-' &&
           digits(text, 8, 2, 1, days_in_month(digits_value(text, 0, 4), digits_value(text, 5, 2))) &&
           text[10] == 'T' && digits(text, 11, 2, 0, 23) && text[13] == ':' && digits(text, 14, 2, 0, 59) &&
           text[16] == ':' && digits(text, 17, 2, 0, 60) && (text[19] == '+' || text[19] == '-') &&
           digits(text, 20, 2, 0, 23) && text[22] == ':' && digits(text, 23, 2, 0, 59);
}

template <typename Number>
bool parse_number(std::string_view text, Number& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars also accepts "inf" and "nan", which would pass or upset the range checks that
    // follow.
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    // The number has to take up the whole field: "3 " and "3x" are refused, as is an empty field.
    return !text.empty() && result.ec == std::errc{} && result.ptr == end;
}

// What the screen shows for a time of `hundredths`, as the trial loop makes
// it: the hundredths as seconds in single precision, printed with %G. Below
// 10,000 s that is the hundredths' own decimals, with no zero at the end: six
// significant digits hold them, and single precision is off by far less
// than half the last of them. Printing is the slow part of reading a log.
std::string_view shown_hundredths(std::int64_t hundredths, std::array<char, 64>& text)
{
    if (hundredths >= 1'000'000) {
        const int length =
            std::snprintf(text.data(), text.size(), "%G",
                          static_cast<double>(static_cast<float>(static_cast<double>(hundredths) / 100.0)));
        return {text.data(), static_cast<std::size_t>(std::max(length, 0))};
    }
    char* end = std::to_chars(text.data(), text.data() + text.size(), hundredths / 100).ptr;
    const auto tenths = static_cast<char>(hundredths / 10 % 10);
    const auto last = static_cast<char>(hundredths % 10);
    if (tenths != 0 || last != 0) {
        *end++ = '.';
        *end++ = static_cast<char>('0' + tenths);
        if (last != 0) {
            *end++ = static_cast<char>('0' + last);
        }
    }
    return {text.data(), static_cast<std::size_t>(end - text.data())};
}

// The screen shows a reaction as the difference of two readings of a clock
// of hundredths: one taken at the stimulus's onset, one at the key's
// arrival, each truncated to its hundredth; the log keeps the time between
// those two instants rounded to the microsecond, so the measured time was
// within half a microsecond of the logged one. Before a tone the clock's
// hundredths are shifted to have the onset 5 ms into one, so the shown
// hundredths are the measured time rounded half up; before the speaker or
// the bell the onset lies anywhere in its hundredth, so they are the
// measured time truncated, or one more. A day's worth wraps to nothing, as
// the time of day does. True when `shown` is the screen's text for one of
// the hundredths the logged time allows.
bool shown_fits(std::string_view shown, std::int64_t microseconds, bool onset_centered)
{
    constexpr std::int64_t nanoseconds_per_hundredth = 10'000'000;
    constexpr std::int64_t hundredths_per_day = 8'640'000;
    const std::int64_t shortest = std::max<std::int64_t>(0, microseconds * 1000 - 500);
    const std::int64_t longest = microseconds * 1000 + 500;
    const std::int64_t onset_into_hundredth = nanoseconds_per_hundredth / 2;
    const std::int64_t fewest =
        (shortest + (onset_centered ? onset_into_hundredth : 0)) / nanoseconds_per_hundredth;
    const std::int64_t most =
        (longest + (onset_centered ? onset_into_hundredth : nanoseconds_per_hundredth - 1)) /
        nanoseconds_per_hundredth;
    for (std::int64_t hundredths = fewest; hundredths <= most; ++hundredths) {
        std::array<char, 64> text{};
        if (shown == shown_hundredths(hundredths % hundredths_per_day, text)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view log_header()
{
    return header;
}

// The text fields are joined without quoting, so they must hold no comma, quote or line end for
// the row to be read back.
std::string log_row(const LoggedTrial& trial)
{
    std::string row = trial.when;
    if (trial.outcome == Outcome::early) {
        row += ",early,,,";
    } else {
        // Both operations truncate towards zero, so the remainder has the sign of the time and is
        // printed without it: -869250 gives -869 and 250, written "-869.250".
        const std::int64_t whole = trial.microseconds / 1000;
        const std::int64_t fraction = std::llabs(trial.microseconds % 1000);
        char milliseconds[32];
        // A whole part of 0 cannot carry a sign, so it is added here: -400 microseconds become
        // "-0.400".
        std::snprintf(milliseconds, sizeof milliseconds, "%s%lld.%03lld",
                      trial.microseconds < 0 && whole == 0 ? "-" : "", static_cast<long long>(whole),
                      static_cast<long long>(fraction));
        row += ",reaction,";
        row += trial.shown;
        row += ',';
        row += milliseconds;
        row += ',';
        row += trial.stimulus;
    }
    row += ',' + std::to_string(trial.wait_seconds) + ',' + std::to_string(trial.key) + "\r\n";
    return row;
}

std::string iso_local_time(const std::tm& local, long utc_offset_seconds)
{
    const long offset_minutes = std::labs(utc_offset_seconds) / 60;
    char text[64];
    // The sign is taken from the seconds, not from the hours, which are 0 for small offsets: -1800
    // gives "-00:30", and -12600 gives 210 minutes, "-03:30".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
    return text;
}

std::string shown_seconds(float seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%G", static_cast<double>(seconds));
    return text;
}

// Both limits belong to a reaction: exactly 0 and exactly 86,400,000 milliseconds are kept.
Timing timing_of(double milliseconds)
{
    if (milliseconds < 0.0) {
        return Timing::early;
    }
    return milliseconds > longest_reaction_milliseconds ? Timing::beyond_a_day : Timing::reaction;
}

std::string_view without_byte_order_mark(std::string_view text)
{
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
    }
    return text;
}

LogStart classify_log_start(std::string_view start)
{
    start = without_byte_order_mark(start);
    if (start.empty()) {
        return LogStart::empty;
    }
    const std::size_t line_end = start.find('\n');
    // A full buffer without a line end is a first line too long to judge. A shorter start without
    // one is still compared whole, so a header that lacks its line end counts as ours.
    if (line_end == std::string_view::npos && start.size() >= log_start_bytes) {
        return LogStart::foreign;
    }
    const std::string_view first = without_line_end(start.substr(0, line_end));
    if (first.empty()) {
        return LogStart::blank;
    }
    return first == without_line_end(header) ? LogStart::ours : LogStart::foreign;
}

bool is_header_or_blank(std::string_view line)
{
    line = without_line_end(line);
    return line.empty() || line == without_line_end(header);
}

std::optional<ReadTrial> parse_log_row(std::string_view line)
{
    std::array<std::string_view, field_count> fields;
    if (!split_fields(without_line_end(line), fields)) {
        return std::nullopt;
    }
    const auto& [when, outcome, shown, milliseconds, stimulus, wait, key] = fields;
    int wait_seconds = 0;
    int key_code = 0;
    if (!is_iso_local_time(when) || !parse_number(wait, wait_seconds) || wait_seconds < 0 ||
        !parse_number(key, key_code) || key_code < 0 || key_code > 255) {
        return std::nullopt;
    }
    ReadTrial trial;
    trial.day = when.substr(0, 10);
    if (outcome == "early") {
        trial.outcome = Outcome::early;
        if (!shown.empty() || !milliseconds.empty() || !stimulus.empty()) {
            return std::nullopt;
        }
        return trial;
    }
    double shown_value = 0.0;
    if (outcome != "reaction" || !parse_number(shown, shown_value) ||
        !parse_number(milliseconds, trial.milliseconds) ||
        std::ranges::find(stimulus_names, stimulus) == stimulus_names.end()) {
        return std::nullopt;
    }
    // The screen shows a time of day's difference: within a day, never below
    // zero.
    if (shown_value < 0.0 || shown_value > 86'400.0) {
        return std::nullopt;
    }
    // The program never writes a minus before a time of nothing.
    if (trial.milliseconds == 0.0 && std::signbit(trial.milliseconds)) {
        return std::nullopt;
    }
    switch (timing_of(trial.milliseconds)) {
        case Timing::early:
            // Older versions' rows: what they showed for a key before the
            // onset is not checked.
            trial.outcome = Outcome::early;
            trial.milliseconds = 0.0;
            break;
        case Timing::beyond_a_day:
            return std::nullopt;
        case Timing::reaction:
            if (!shown_fits(shown, std::llround(trial.milliseconds * 1000.0),
                            stimulus == stimulus_names[0])) {
                return std::nullopt;
            }
            break;
    }
    return trial;
}
