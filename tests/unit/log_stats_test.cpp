/*
 * Feeds log texts built in memory to log_report and checks the report, the count of malformed
 * lines and the number of the first one. A table of cases drives one parameterised test that
 * compares whole reports, so a change of spacing, rounding or order shows up here. A separate test
 * looks at the histogram when some reactions are very slow.
 */
#include "log_stats.hpp"

#include <gtest/gtest.h>

#include <string>

#include "trial_log.hpp"

namespace {

const std::string header(log_header());

// The time is passed as text so that a case can hold what is no number, such as "fast", or fix the
// exact digits, as in "209.999".
std::string reaction_row(const char* when, const char* milliseconds)
{
    return std::string(when) + ",reaction,0.25," + milliseconds + ",tone,3,32\r\n";
}
// An early press has no reaction time: three fields stay empty but keep their commas, so the row
// has seven fields like a reaction.
std::string early_row(const char* when)
{
    return std::string(when) + ",early,,,,2,97\r\n";
}

struct Case {
    const char* name;
    std::string log;
    // Sets the length of the bars but not of the table, whose lines stay 57 characters long even
    // at 40 columns.
    int columns;
    std::string report;
    std::size_t malformed;
    std::size_t first_malformed_line;
};

class LogReportOf : public testing::TestWithParam<Case> {};

TEST_P(LogReportOf, SmallLog)
{
    const Case& c = GetParam();
    const LogReport report = log_report(c.log, c.columns);
    EXPECT_EQ(report.text, c.report);
    EXPECT_EQ(report.malformed, c.malformed);
    EXPECT_EQ(report.first_malformed_line, c.first_malformed_line);
}

const std::string heading = "day         trials    mean s  median s    best s    early\n";

// Days come from the date as written, not from UTC: 23:59:59-05:00 on the 21st stays on the 21st.
// Early presses count as trials but not in the times: 300, 200 and 209.999 ms with two early
// presses give mean 0.237, median 0.210 and 40 % early. Bins round down while the table rounds to
// the nearest, so 209.999 ms lies in bin 0.20 yet prints as 0.210.
INSTANTIATE_TEST_SUITE_P(
    Logs, LogReportOf,
    testing::Values(
        Case{"empty_file", "", 80, "no trials in the log\n", 0, 0},
        Case{"header_only", header, 80, "no trials in the log\n", 0, 0},
        Case{"only_malformed", header + "nonsense\r\n" + "x,y\r\n", 80, "no trials in the log\n", 2, 2},
        Case{"one_day_one_bin",
             header + reaction_row("2026-12-22T09:00:00+01:00", "251.5") +
                 reaction_row("2026-12-22T09:00:10+01:00", "258.1"),
             40,
             heading + "2026-12-22       2     0.255     0.255     0.252      0 %\n" +
                 "all              2     0.255     0.255     0.252      0 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |############################### 2\n",
             0, 0},
        Case{"days_sorted_early_share_and_empty_bins",
             header + reaction_row("2026-12-22T09:00:00+01:00", "300.0") +
                 early_row("2026-12-22T09:01:00+01:00") + reaction_row("2026-12-21T23:59:59-05:00", "200.0") +
                 reaction_row("2026-12-21T23:59:58-05:00", "209.999") +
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
             header + reaction_row("2026-12-22T09:00:00+01:00", "250") + "\r\n" +
                 "2026-12-22T09:00:05+01:00,rea\r\n" + header +
                 reaction_row("2026-12-22T09:00:10+01:00", "fast") +
                 reaction_row("2026-12-22T09:00:20+01:00", "250"),
             40,
             heading + "2026-12-22       2     0.250     0.250     0.250      0 %\n" +
                 "all              2     0.250     0.250     0.250      0 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |############################### 2\n",
             2, 4},
        Case{"byte_order_mark_before_the_header",
             "\xEF\xBB\xBF" + header + reaction_row("2026-12-22T09:00:00+01:00", "250"), 40,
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
             header + reaction_row("2026-12-22T09:00:00+01:00", "250") +
                 reaction_row("2026-12-22T09:00:10+01:00", "-869.250") +
                 reaction_row("2026-12-22T09:00:20+01:00", "86400000.5"),
             40,
             heading + "2026-12-22       2     0.250     0.250     0.250     50 %\n" +
                 "all              2     0.250     0.250     0.250     50 %\n"
                 "\n"
                 "reactions in 10 ms bins, seconds:\n"
                 "0.25 |############################### 1\n",
             1, 4},
        Case{"small_counts_keep_a_mark_and_wide_terminals_widen_the_bars",
             header + reaction_row("2026-12-22T09:00:00+01:00", "250") + std::string(100, 'x') + "\n" +
                 [] {
                     // Against these 99 reactions in bin 0.26, drawn as 50 marks, the single one
                     // in 0.25 comes to about half a mark, yet its bar must still show one.
                     std::string rows;
                     for (int i = 0; i < 99; ++i) {
                         rows += reaction_row("2026-12-22T09:00:00+01:00", "265");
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

// A reaction of 86400000 ms is still valid, while 86400000.5 in the table above is malformed.
// Without an open last bin, 10 ms steps up to it would take millions of lines.
TEST(LogReportHistogram, GathersTheSlowestInOneLastBin)
{
    std::string log = header;
    log += reaction_row("2026-12-22T09:00:00+01:00", "200");
    log += reaction_row("2026-12-22T09:00:00+01:00", "5000");
    log += reaction_row("2026-12-22T09:00:00+01:00", "86400000");
    const LogReport report = log_report(log, 80);
    // The text searched for is 9 characters long, so this starts at the first bin, past the table
    // and the title.
    const std::string bins = report.text.substr(report.text.find("seconds:\n") + 9);
    EXPECT_EQ(std::count(bins.begin(), bins.end(), '\n'), histogram_bins + 1);
    EXPECT_NE(bins.find("\n1.20+ |"), std::string::npos) << bins;
    EXPECT_EQ(bins.substr(bins.rfind("1.20+")).back(), '\n');
    // Searching from the last label on keeps the count of an earlier bin from matching; the 2
    // stands for 5000 and 86400000 ms together.
    EXPECT_NE(bins.find(" 2\n", bins.rfind("1.20+")), std::string::npos) << bins;
    // Walks line by line and relies on the text ending in a line end, since find must succeed for
    // the walk to move forward.
    for (std::size_t at = 0, end = 0; at < bins.size(); at = end + 1) {
        end = bins.find('\n', at);
        EXPECT_LT(end - at, 80U) << bins.substr(at, end - at);
    }
}

}  // namespace
