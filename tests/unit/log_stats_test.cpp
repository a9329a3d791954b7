/*
 * Checks the text report made from a results log, along with the count of malformed rows and the
 * line of the first one. Each Case pairs a log with a terminal width and the exact report
 * expected, and LogReportOf feeds that log to a LogReader in pieces of several sizes before asking
 * for the report. Two sets of cases share that test: ordinary logs, and records with odd values,
 * quoting or line ends. A separate test covers the last, open-ended bin of the histogram through
 * log_report, which takes the whole log in one call.
 */
#include "log_stats.hpp"

#include <gtest/gtest.h>

#include <string>

#include "trial_log.hpp"

namespace {

const std::string header(log_header());

// A tone's row; `shown` is what the screen showed for those milliseconds:
// them rounded to hundredths, half up.
std::string reaction_row(const char* when, const char* milliseconds, const char* shown)
{
    // Seven fields, ended by CR LF. The shown value has to agree with the milliseconds for the row
    // to count, so a case that changes one must change the other.
    return std::string(when) + ",reaction," + shown + "," + milliseconds + ",tone,3,32\r\n";
}
std::string early_row(const char* when)
{
    // An early press has no reaction to record: the shown value, the milliseconds and the stimulus
    // are empty, but their commas stay so that the row still has seven fields.
    return std::string(when) + ",early,,,,2,97\r\n";
}

struct Case {
    // Also becomes the test's name in GoogleTest, so it must be unique within its set and use only
    // letters, digits and underscores.
    const char* name;
    std::string log;
    int columns;
    std::string report;
    // Malformed records, not lines: a record whose quotes span several lines counts once. Blank
    // lines and a repeated header are skipped without being counted.
    std::size_t malformed;
    std::size_t first_malformed_line;
};

class LogReportOf : public testing::TestWithParam<Case> {};

// The log read at once, and in pieces that split its records, line ends,
// quotes and byte-order mark anywhere.
TEST_P(LogReportOf, SmallLog)
{
    const Case& c = GetParam();
    // The first size exceeds the log's length, so the whole log goes in one read. Size 1 puts a
    // break between CR and LF, between doubled quotes and inside the byte-order mark. An empty log
    // gets no read at all.
    for (const std::size_t piece : {c.log.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        // A reader gathers rows over its calls, so each piece size needs a new one or the counts
        // would add up.
        LogReader reader;
        for (std::size_t at = 0; at < c.log.size(); at += piece) {
            reader.read(std::string_view(c.log).substr(at, piece));
        }
        // Asked for only after the last piece, because a final row without a line end, or one with
        // an unclosed quote, is not known to be over until then.
        const LogReport report = reader.report(c.columns);
        EXPECT_EQ(report.text, c.report) << "in pieces of " << piece;
        EXPECT_EQ(report.malformed, c.malformed) << "in pieces of " << piece;
        EXPECT_EQ(report.first_malformed_line, c.first_malformed_line) << "in pieces of " << piece;
    }
}

// The reports below are compared character by character, so the spacing here is part of what is
// tested.
const std::string heading = "day         trials    mean s  median s    best s    early\n";

INSTANTIATE_TEST_SUITE_P(
    Logs, LogReportOf,
    testing::Values(
        Case{"empty_file", "", 80, "no trials in the log\n", 0, 0},
        Case{"header_only", header, 80, "no trials in the log\n", 0, 0},
        Case{"only_malformed", header + "nonsense\r\n" + "x,y\r\n", 80, "no trials in the log\n", 2, 2},
        Case{"one_day_one_bin",
             header + reaction_row("2026-12-22T09:00:00+01:00", "251.5", "0.25") +
                 reaction_row("2026-12-22T09:00:10+01:00", "258.1", "0.26"),
             40,
             heading + "2026-12-22       2     0.255     0.255     0.252      0 %\n" +
                 "all              2     0.255     0.255     0.252      0 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |############################### 2\n",
             0, 0},
        Case{"days_sorted_early_share_and_empty_bins",
             header + reaction_row("2026-12-22T09:00:00+01:00", "300.0", "0.3") +
                 early_row("2026-12-22T09:01:00+01:00") +
                 reaction_row("2026-12-21T23:59:59-05:00", "200.0", "0.2") +
                 reaction_row("2026-12-21T23:59:58-05:00", "209.999", "0.21") +
                 early_row("2026-12-20T08:00:00+00:00"),
             40,
             heading + "2026-12-20       1         -         -         -    100 %\n" +
                 "2026-12-21       2     0.205     0.205     0.200      0 %\n" +
                 "2026-12-22       2     0.300     0.300     0.300     50 %\n" +
                 "all              5     0.237     0.210     0.200     40 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.20 |############################### 2\n"
                 "0.21 |                                0\n"
                 "0.22 |                                0\n"
                 "0.23 |                                0\n"
                 "0.24 |                                0\n"
                 "0.25 |                                0\n"
                 "0.26 |                                0\n"
                 "0.27 |                                0\n"
                 "0.28 |                                0\n"
                 "0.29 |                                0\n"
                 "0.30 |###############                 1\n",
             0, 0},
        Case{"malformed_rows_skipped_and_the_first_named",
             header + reaction_row("2026-12-22T09:00:00+01:00", "250", "0.25") + "\r\n" +
                 "2026-12-22T09:00:05+01:00,rea\r\n" + header +
                 reaction_row("2026-12-22T09:00:10+01:00", "fast", "0.25") +
                 reaction_row("2026-12-22T09:00:20+01:00", "250", "0.25"),
             40,
             heading + "2026-12-22       2     0.250     0.250     0.250      0 %\n" +
                 "all              2     0.250     0.250     0.250      0 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |############################### 2\n",
             2, 4},
        Case{"byte_order_mark_before_the_header",
             "\xEF\xBB\xBF" + header + reaction_row("2026-12-22T09:00:00+01:00", "250", "0.25"), 40,
             heading + "2026-12-22       1     0.250     0.250     0.250      0 %\n" +
                 "all              1     0.250     0.250     0.250      0 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |############################### 1\n",
             0, 0},
        // Older versions logged a key that came before the heard onset as a
        // reaction of negative milliseconds: it is an early press, never the
        // best time nor a bin of the histogram.
        Case{"old_negative_row_is_an_early_press",
             header + reaction_row("2026-12-22T09:00:00+01:00", "250", "0.25") +
                 reaction_row("2026-12-22T09:00:10+01:00", "-869.250", "0.25") +
                 reaction_row("2026-12-22T09:00:20+01:00", "86400000.5", "0.25"),
             40,
             heading + "2026-12-22       2     0.250     0.250     0.250     50 %\n" +
                 "all              2     0.250     0.250     0.250     50 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |############################### 1\n",
             1, 4},
        Case{"small_counts_keep_a_mark_and_wide_terminals_widen_the_bars",
             header + reaction_row("2026-12-22T09:00:00+01:00", "250", "0.25") + std::string(100, 'x') +
                 "\n" +
                 [] {
                     // The bar for 99 fills 50 columns, and a count of 1 would get 50 * 1 / 99,
                     // which is less than one mark, so it is raised to one. The mean is (250 + 99
                     // * 265) / 100 = 264.85 ms, printed as 0.265.
                     std::string rows;
                     for (int i = 0; i < 99; ++i) {
                         rows += reaction_row("2026-12-22T09:00:00+01:00", "265", "0.27");
                     }
                     return rows;
                 }(),
             60,
             heading + "2026-12-22     100     0.265     0.265     0.250      0 %\n" +
                 "all            100     0.265     0.265     0.250      0 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |#                                                   1\n"
                 "0.26 |################################################## 99\n",
             1, 3}),
    [](const testing::TestParamInfo<Case>& instance) { return instance.param.name; });

// The good row among the odd ones. It must stay below heading's definition along with the two
// reports, as constants in one file are initialised from top to bottom.
const std::string one_good_row = reaction_row("2026-12-22T09:00:00+01:00", "232.000", "0.23");
// At 40 columns the largest bin's bar is 31 marks: 6 characters of label, 31 marks, a space and
// one digit make 39, which leaves the last column free.
const std::string one_good_report = heading + "2026-12-22       1     0.232     0.232     0.232      0 %\n" +
                                    "all              1     0.232     0.232     0.232      0 %\n"
                                    "\n"
                                    "reactions in 10 ms bins, seconds:\n"
                                    "0.23 |############################### 1\n";
// For logs where two rows count. The same row with every field quoted, or ended by a bare CR, is
// as good as the plain one.
const std::string two_good_report = heading + "2026-12-22       2     0.232     0.232     0.232      0 %\n" +
                                    "all              2     0.232     0.232     0.232      0 %\n"
                                    "\n"
                                    "reactions in 10 ms bins, seconds:\n"
                                    "0.23 |############################### 2\n";

// Records no run of the program writes, among good rows, and CSV's own
// quoting and line ends.
INSTANTIATE_TEST_SUITE_P(
    OddRecords, LogReportOf,
    testing::Values(
        Case{"rows_no_run_writes",
             header + one_good_row + "2026-02-31T09:00:00+01:00,reaction,0.23,232.000,tone,3,32\r\n" +
                 "2026-12-22T09:00:00+01:00,reaction,0.25,86400000.000,tone,3,32\r\n" +
                 "2026-12-22T09:00:00+01:00,reaction,0,-0.0,tone,3,32\r\n",
             40, one_good_report, 3, 3},
        Case{"quoted_line_break_is_one_record",
             header + "\"2026-12-22T09:00:00+01:00\",\"reac\r\ntion\",0.23,232.000,tone,3,32\r\n" +
                 one_good_row + "x\r\n",
             40, one_good_report, 2, 2},
        Case{"quoted_fields_and_a_line_break_in_quotes_counted_as_a_line",
             header +
                 "\"2026-12-22T09:00:00+01:00\",\"reaction\",\"0.23\",\"232.000\",\"tone\",\"3\",\"32\"\r\n" +
                 "a,\"b\nc\nd\"\r\n" + one_good_row,
             40, two_good_report, 1, 3},
        Case{"doubled_quotes_stay_inside_their_field",
             header + "a,\"b\"\",\r\n\"\"c\"\r\n" + one_good_row + "z\r\n", 40, one_good_report, 2, 2},
        Case{"bare_cr_ends_a_row",
             header + one_good_row.substr(0, one_good_row.size() - 1) + one_good_row + "x\r" + "y\n", 40,
             two_good_report, 2, 4},
        Case{"cr_lf_and_crlf_are_one_line_each", header + "\r\n\r\n" + one_good_row + "\n\nx", 40,
             one_good_report, 1, 7},
        Case{"unclosed_quote_runs_to_the_end", header + one_good_row + "a,\"b\r\n" + one_good_row, 40,
             one_good_report, 1, 3},
        Case{"overlong_record_is_one_malformed_row",
             header + "a,\"" + std::string(10'000, 'x') + "\r\n" + std::string(10'000, 'y') + "\"\r\n" +
                 one_good_row,
             40, one_good_report, 1, 2},
        Case{"last_row_without_line_end", header + one_good_row.substr(0, one_good_row.size() - 2), 40,
             one_good_report, 0, 0}),
    [](const testing::TestParamInfo<Case>& instance) { return instance.param.name; });

// The histogram starts at the fastest reaction's bin, here 0.20, and has histogram_bins bins of 10
// ms. Everything slower falls into one more line marked with a plus, so that a single very slow
// trial cannot make the report endless.
TEST(LogReportHistogram, GathersTheSlowestInOneLastBin)
{
    std::string log = header;
    log += reaction_row("2026-12-22T09:00:00+01:00", "200", "0.2");
    log += reaction_row("2026-12-22T09:00:00+01:00", "5000", "5");
    // A whole day in milliseconds still counts when 0 was shown for it. The same time with 0.25
    // shown is malformed in the odd records above.
    log += reaction_row("2026-12-22T09:00:00+01:00", "86400000", "0");
    const LogReport report = log_report(log, 80);
    // Skips the 9 characters of "seconds:" and its newline, leaving only the histogram's lines.
    const std::string bins = report.text.substr(report.text.find("seconds:\n") + 9);
    EXPECT_EQ(std::count(bins.begin(), bins.end(), '\n'), histogram_bins + 1);
    EXPECT_NE(bins.find("\n1.20+ |"), std::string::npos) << bins;
    EXPECT_EQ(bins.substr(bins.rfind("1.20+")).back(), '\n');
    // Both 5000 ms and 86400000 ms belong to the last bin, so its count is 2. The search starts at
    // that bin's label so that no other line can match.
    EXPECT_NE(bins.find(" 2\n", bins.rfind("1.20+")), std::string::npos) << bins;
    for (std::size_t at = 0, end = 0; at < bins.size(); at = end + 1) {
        end = bins.find('\n', at);
        // Strictly less than the 80 columns asked for, so the longest bar still leaves a column
        // free.
        EXPECT_LT(end - at, 80U) << bins.substr(at, end - at);
    }
}

}  // namespace
