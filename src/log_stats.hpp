#pragma once
// What --stats prints for a results log: per calendar day and overall the
// number of trials, the mean, median and best reaction and the share of early
// presses, then a histogram of all reactions in 10 ms bins, its bars scaled to
// the given width. Records that are not rows are skipped and counted; a
// byte-order mark before the first line is skipped. Reaction rows of a key
// before the onset count as early presses (see parse_log_row).
//
// The log is read as CSV (RFC 4180): a record ends at a line break outside
// quotes, so a quoted field may hold one. A line break is CRLF, LF, or a CR
// alone (the line end of old Mac OS files, and what a CRLF becomes when a
// tool drops its LF): a CR outside quotes can end nothing but a record,
// since no unquoted field may hold one.
//
// The reader takes the log piece by piece and keeps no more of it than the
// record under way: what it keeps is eight bytes for each row read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct LogReport {
    std::string text;  // the report, unless it was written as it was made
    std::size_t malformed = 0;
    std::size_t first_malformed_line = 0;  // 1-based, where the record starts; 0 when none
};

// The histogram shows at most this many bins from the fastest reaction's on;
// slower reactions are counted together in one last line.
inline constexpr int histogram_bins = 100;

class LogReader {
public:
    // The next bytes of the log; a record may be split anywhere between calls.
    void read(std::string_view bytes);
    // The report on everything read, given to `write` piece by piece as it
    // is made, with the text left empty; the reader is spent.
    LogReport report(int columns, const std::function<void(std::string_view)>& write);
    // The same with the text in the report.
    LogReport report(int columns);

private:
    void scan(std::string_view bytes);
    void keep(std::string_view part);
    void end_record(std::string_view last_part);
    void take_record(std::string_view record);
    void count_malformed();

    // The first bytes, held until they show whether a byte-order mark starts
    // the log.
    std::string start_;
    bool started_ = false;
    // The record under way, when it began in earlier bytes; a record too long
    // to be a row is not kept, only counted.
    std::string pending_;
    bool pending_too_long_ = false;
    bool in_quotes_ = false;
    bool at_field_start_ = true;
    bool after_closing_quote_ = false;
    bool after_cr_ = false;
    std::size_t line_ = 1;
    std::size_t record_line_ = 1;
    // One entry per row: its day and its time or that it was an early press.
    std::vector<std::uint64_t> entries_;
    LogReport report_;
};

LogReport log_report(std::string_view log, int columns);
