#pragma once
// One trial as a row of the results log and back. The log is CSV (RFC 4180:
// comma-separated, CRLF line ends) with a header row; its columns are the
// local date and time of the result (ISO 8601 with the UTC offset), the
// outcome, the time as shown on the screen, the milliseconds from the tone's
// onset to the key's arrival (three decimals), the stimulus, the random wait
// in seconds and the reaction key's code. An early press has no time and no
// stimulus.
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/log_file.hpp"

enum class Outcome { reaction, early };

// The stimuli as the log names them, in the order of platform::Stimulus.
inline constexpr std::array<std::string_view, 3> stimulus_names{"tone", "speaker", "bell"};

struct LoggedTrial {
    std::string when;
    Outcome outcome = Outcome::reaction;
    std::string shown;
    std::int64_t microseconds = 0;  // onset to key arrival; reactions only
    std::string_view stimulus;      // one of stimulus_names; reactions only
    int wait_seconds = 0;
    int key = 0;
};

// The header row and a trial's row, each with its line end.
std::string_view log_header();
std::string log_row(const LoggedTrial& trial);

// "2026-12-22T09:41:07+01:00" from a broken-down local time and its offset
// from UTC in seconds.
std::string iso_local_time(const std::tm& local, long utc_offset_seconds);

// The result as the screen shows it: "%G" of the value widened to double.
std::string shown_seconds(float seconds);

// What a trial's time from the heard onset to the key makes of it, for the
// rows written and the rows read back alike: a key before the onset is an
// early press; a time beyond a day (a stop between the tone and the key) is
// no measurement and is neither logged nor read as a reaction.
enum class Timing { early, reaction, beyond_a_day };
inline constexpr double longest_reaction_milliseconds = 86'400'000.0;
Timing timing_of(double milliseconds);

// A spreadsheet's "CSV UTF-8" starts the file with a byte-order mark (EF BB
// BF); the text after it.
std::string_view without_byte_order_mark(std::string_view text);

// What the first bytes of an existing log say about appending to it (LogStart,
// in the log file's header); `start` holds the file's first bytes, at most
// `log_start_bytes` of them.
LogStart classify_log_start(std::string_view start);

// A row of a log read back, or nothing when the line is not a well-formed
// row. The header and blank lines are not rows either: see is_header_or_blank.
// A reaction row of negative milliseconds, a key that came before the tone
// was heard, is read as the early press it was.
// Not well-formed, besides a field out of place: a day the calendar does not
// have, a time of minus zero, and a shown time that the program would not
// have shown for the row's milliseconds and stimulus. `line` is one CSV
// record, with or without its line end; a quoted field may hold a line break.
struct ReadTrial {
    std::string_view day;  // "2026-12-22", the local calendar day
    Outcome outcome = Outcome::reaction;
    double milliseconds = 0.0;
};
std::optional<ReadTrial> parse_log_row(std::string_view line);
bool is_header_or_blank(std::string_view line);
