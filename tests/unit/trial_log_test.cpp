/*
 * Tests a CSV log of reaction trials from both ends: the text the writer makes of a trial, and
 * what the reader accepts and makes of a row. The formatting helpers are checked first, then how
 * the start of an existing file is told apart as empty, blank, ours or foreign. The row tests then
 * vary one field at a time in an otherwise good row, so a refusal has one cause. The last test
 * joins both ends by parsing what the writer wrote. The rows share no state, and the tests can run
 * in any order.
 */
#include "trial_log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// Makes a trial whose other columns are fixed, leaving the outcome at its default, which the first
// row test shows to be a reaction. The shown text is not worked out from the microseconds: a
// caller that wants the row to be read back must pass one that fits.
LoggedTrial reaction(std::int64_t microseconds, std::string shown = "0.27",
                     std::string_view stimulus = "tone")
{
    LoggedTrial trial;
    trial.when = "2026-12-22T09:41:07+01:00";
    trial.shown = std::move(shown);
    trial.microseconds = microseconds;
    trial.stimulus = stimulus;
    trial.wait_seconds = 4;
    trial.key = 32;
    return trial;
}

TEST(LogRow, HoldsEveryColumnInOrder)
{
    EXPECT_EQ(log_header(), "time,outcome,shown,milliseconds,stimulus,wait_seconds,key\r\n");
    EXPECT_EQ(log_row(reaction(268'412)), "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,tone,4,32\r\n");
    // An early trial has no time to report, so its shown, milliseconds and stimulus columns are
    // empty, but their commas stay and the row still has seven fields. The wait and the key are
    // written as usual, a key of 0 included.
    LoggedTrial early;
    early.when = "2026-12-22T09:41:07-05:30";
    early.outcome = Outcome::early;
    early.wait_seconds = 2;
    early.key = 0;
    EXPECT_EQ(log_row(early), "2026-12-22T09:41:07-05:30,early,,,,2,0\r\n");
}

struct MillisecondsCase {
    std::int64_t microseconds;
    const char* text;
};

class LogRowMilliseconds : public testing::TestWithParam<MillisecondsCase> {};

TEST_P(LogRowMilliseconds, KeepTheMicroseconds)
{
    const std::string row = log_row(reaction(GetParam().microseconds));
    // The time is 25 characters, "reaction" 8 and "0.27" 4, and with their three commas the
    // milliseconds begin at offset 40. Changing the time, the outcome or the default shown text in
    // the helper moves this offset.
    EXPECT_EQ(row.substr(40, row.find(",tone") - 40), GetParam().text) << row;
}

// With -500 the whole milliseconds are 0, which carries no sign, so the minus must come from the
// value itself and not from its quotient. The day's 86'400'000'000 microseconds do not fit in 32
// bits.
INSTANTIATE_TEST_SUITE_P(Values, LogRowMilliseconds,
                         testing::Values(MillisecondsCase{0, "0.000"}, MillisecondsCase{1, "0.001"},
                                         MillisecondsCase{999, "0.999"}, MillisecondsCase{250'000, "250.000"},
                                         MillisecondsCase{86'400'000'000, "86400000.000"},
                                         MillisecondsCase{-500, "-0.500"},
                                         MillisecondsCase{-1'500, "-1.500"}));

struct TimeCase {
    const char* name;
    // Calendar values as people write them, with the full year and months from 1; the test turns
    // them into the offsets std::tm uses.
    int year, month, day, hour, minute, second;
    long offset;
    const char* text;
};

class IsoLocalTime : public testing::TestWithParam<TimeCase> {};

TEST_P(IsoLocalTime, CarriesTheOffset)
{
    const TimeCase& c = GetParam();
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, while its days start at 1, so only these
    // two are shifted.
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    // The offset is in seconds east of UTC and is passed in, so the result does not hang on the
    // time zone of the machine running the test.
    EXPECT_EQ(iso_local_time(local, c.offset), c.text);
}

// For the western half hour, -12600 seconds must give -03:30: hours and minutes are taken from the
// magnitude, as rounding down would give -4 hours. The 60 in the leap second is printed as it
// stands, not carried into the next minute.
INSTANTIATE_TEST_SUITE_P(
    Offsets, IsoLocalTime,
    testing::Values(
        TimeCase{"utc", 2026, 12, 22, 9, 41, 7, 0, "2026-12-22T09:41:07+00:00"},
        TimeCase{"east", 2026, 1, 2, 0, 0, 0, 3600, "2026-01-02T00:00:00+01:00"},
        TimeCase{"west_half_hour", 2026, 7, 1, 23, 59, 59, -(3 * 3600 + 1800), "2026-07-01T23:59:59-03:30"},
        TimeCase{"quarter_hour", 1999, 12, 31, 12, 5, 9, 5 * 3600 + 45 * 60, "1999-12-31T12:05:09+05:45"},
        TimeCase{"leap_second", 2016, 12, 31, 23, 59, 60, 0, "2016-12-31T23:59:60+00:00"}),
    [](const testing::TestParamInfo<TimeCase>& instance) { return instance.param.name; });

// 0.27 has no exact single-precision value, yet the text must not show the error. Zero has no
// decimal point, and 43200.5 uses six significant digits.
TEST(ShownSeconds, IsTheScreensText)
{
    EXPECT_EQ(shown_seconds(0.27F), "0.27");
    EXPECT_EQ(shown_seconds(0.0F), "0");
    EXPECT_EQ(shown_seconds(43200.5F), "43200.5");
    EXPECT_EQ(shown_seconds(0.0078125F), "0.0078125");
}

struct StartCase {
    const char* name;
    std::string start;
    LogStart expected;
};

class ClassifyLogStart : public testing::TestWithParam<StartCase> {};

TEST_P(ClassifyLogStart, TellsOursFromForeign)
{
    EXPECT_EQ(classify_log_start(GetParam().start), GetParam().expected);
}

// A std::string, so that the cases can append rows to it and cut pieces from it.
const std::string header_line(log_header());

// The first line must be the whole header, though its line end may be CRLF, LF or missing; 20
// characters of it, or one more column, make the file foreign. A complete byte order mark is
// skipped before judging, so a file with nothing else is empty, while two of its three bytes count
// as text. A hexadecimal escape runs on through any hex digits after it: "name" may follow \xBF in
// the same literal, but a word starting with a to f could not.
INSTANTIATE_TEST_SUITE_P(
    Starts, ClassifyLogStart,
    testing::Values(
        StartCase{"nothing", "", LogStart::empty}, StartCase{"header_only", header_line, LogStart::ours},
        StartCase{"header_and_rows", header_line + "2026-12-22T09:41:07+01:00,early,,,,2,0\r\n",
                  LogStart::ours},
        StartCase{"header_with_lf", "time,outcome,shown,milliseconds,stimulus,wait_seconds,key\n",
                  LogStart::ours},
        StartCase{"header_cut_short_by_the_file_end", header_line.substr(0, 20), LogStart::foreign},
        StartCase{"header_without_line_end", header_line.substr(0, header_line.size() - 2), LogStart::ours},
        StartCase{"blank_first_line", "\nsomething", LogStart::blank},
        StartCase{"blank_crlf_line", "\r\n", LogStart::blank},
        StartCase{"someone_elses_csv", "name,score\nann,3\n", LogStart::foreign},
        StartCase{"header_with_more_columns", "time,outcome,shown,milliseconds,stimulus,wait_seconds,key,x\n",
                  LogStart::foreign},
        StartCase{"one_long_line", std::string(log_start_bytes, 'x'), LogStart::foreign},
        StartCase{"byte_order_mark_and_header", "\xEF\xBB\xBF" + header_line, LogStart::ours},
        StartCase{"byte_order_mark_only", "\xEF\xBB\xBF", LogStart::empty},
        StartCase{"byte_order_mark_and_someone_elses_csv", "\xEF\xBB\xBFname,score\n", LogStart::foreign},
        StartCase{"half_a_byte_order_mark", "\xEF\xBB" + header_line, LogStart::foreign}),
    [](const testing::TestParamInfo<StartCase>& instance) { return instance.param.name; });

struct RowCase {
    const char* name;
    const char* line;
    bool valid;
    // The defaults serve the refused rows, for which neither this nor the milliseconds is looked
    // at.
    Outcome outcome = Outcome::reaction;
    double milliseconds = 0.0;
};

class ParseLogRow : public testing::TestWithParam<RowCase> {};

TEST_P(ParseLogRow, AcceptsOnlyWellFormedRows)
{
    const RowCase& c = GetParam();
    const auto trial = parse_log_row(c.line);
    // Must be an ASSERT: it ends the test on a mismatch, before an empty result could be
    // dereferenced below.
    ASSERT_EQ(trial.has_value(), c.valid);
    if (c.valid) {
        // The day is the date part of the time column. It is fixed here, so an accepted row added
        // to the table must use this date.
        EXPECT_EQ(trial->day, "2026-12-22");
        EXPECT_EQ(trial->outcome, c.outcome);
        EXPECT_DOUBLE_EQ(trial->milliseconds, c.milliseconds);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseLogRow,
    testing::Values(
        RowCase{"reaction", "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,tone,4,32\r\n", true,
                Outcome::reaction, 268.412},
        RowCase{"lf_only", "2026-12-22T09:41:07+01:00,reaction,0.3,301,speaker,9,0\n", true,
                Outcome::reaction, 301.0},
        RowCase{"no_line_end", "2026-12-22T09:41:07-08:00,reaction,0.2,199.999,bell,2,255", true,
                Outcome::reaction, 199.999},
        RowCase{"quoted_fields", "\"2026-12-22T09:41:07+01:00\",\"reaction\",0.27,\"268.412\",tone,4,32",
                true, Outcome::reaction, 268.412},
        RowCase{"early", "2026-12-22T09:41:07+01:00,early,,,,2,97\r\n", true, Outcome::early, 0.0},
        RowCase{"too_few_fields", "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,tone,4", false},
        RowCase{"too_many_fields", "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,tone,4,32,", false},
        RowCase{"bad_date", "2026-13-22T09:41:07+01:00,reaction,0.27,268.412,tone,4,32", false},
        RowCase{"date_without_offset", "2026-12-22T09:41:07,reaction,0.27,268.412,tone,4,32", false},
        RowCase{"unknown_outcome", "2026-12-22T09:41:07+01:00,late,0.27,268.412,tone,4,32", false},
        RowCase{"milliseconds_not_a_number", "2026-12-22T09:41:07+01:00,reaction,0.27,fast,tone,4,32", false},
        RowCase{"milliseconds_nan", "2026-12-22T09:41:07+01:00,reaction,0.27,nan,tone,4,32", false},
        RowCase{"milliseconds_beyond_a_day", "2026-12-22T09:41:07+01:00,reaction,0.27,1e300,tone,4,32",
                false},
        RowCase{"a_day_is_the_longest_reaction",
                "2026-12-22T09:41:07+01:00,reaction,0,86400000.000,tone,4,32", true, Outcome::reaction,
                86'400'000.0},
        RowCase{"just_beyond_a_day", "2026-12-22T09:41:07+01:00,reaction,0.27,86400000.001,tone,4,32", false},
        RowCase{"key_before_the_onset_is_early", "2026-12-22T09:41:07+01:00,reaction,0,-869.250,tone,4,32",
                true, Outcome::early, 0.0},
        RowCase{"far_below_zero_is_early", "2026-12-22T09:41:07+01:00,reaction,0.27,-1e300,tone,4,32", true,
                Outcome::early, 0.0},
        RowCase{"zero_is_a_reaction", "2026-12-22T09:41:07+01:00,reaction,0,0.000,bell,4,32", true,
                Outcome::reaction, 0.0},
        RowCase{"shown_below_zero", "2026-12-22T09:41:07+01:00,reaction,-0.27,268.412,tone,4,32", false},
        RowCase{"shown_beyond_a_day", "2026-12-22T09:41:07+01:00,reaction,86401,268.412,tone,4,32", false},
        RowCase{"milliseconds_missing", "2026-12-22T09:41:07+01:00,reaction,0.27,,tone,4,32", false},
        RowCase{"trailing_garbage_in_number", "2026-12-22T09:41:07+01:00,reaction,0.27,268.4x,tone,4,32",
                false},
        RowCase{"unknown_stimulus", "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,horn,4,32", false},
        RowCase{"key_out_of_range", "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,tone,4,256", false},
        RowCase{"negative_wait", "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,tone,-1,32", false},
        RowCase{"early_with_a_time", "2026-12-22T09:41:07+01:00,early,0.27,268.412,tone,2,97", false},
        RowCase{"unclosed_quote", "\"2026-12-22T09:41:07+01:00,reaction,0.27,268.412,tone,4,32", false},
        RowCase{"cut_short", "2026-12-22T09:41:07+01:00,react", false},
        RowCase{"minus_zero", "2026-12-22T09:41:07+01:00,reaction,0,-0.0,tone,4,32", false},
        RowCase{"minus_zero_in_full", "2026-12-22T09:41:07+01:00,reaction,0,-0.000,bell,4,32", false},
        RowCase{"quoted_field_with_a_doubled_quote",
                "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,\"to\"\"ne\",4,32", false},
        RowCase{"text_after_a_closing_quote",
                "2026-12-22T09:41:07+01:00,reaction,0.27,268.412,\"tone\"x,4,32", false},
        RowCase{"shown_far_from_the_milliseconds",
                "2026-12-22T09:41:07+01:00,reaction,0.25,86400000.000,tone,4,32", false}),
    [](const testing::TestParamInfo<RowCase>& instance) { return instance.param.name; });

struct DateCase {
    const char* date;
    bool valid;
};

// A year divisible by 100 has a 29 February only if 400 divides it as well, which parts 1900 from
// 2000. Year 0000 passes by the same rule.
TEST(ParseLogRow, TakesOnlyDaysTheCalendarHas)
{
    for (const DateCase& c :
         {DateCase{"2026-02-31", false}, DateCase{"2026-02-29", false}, DateCase{"2028-02-29", true},
          DateCase{"1900-02-29", false}, DateCase{"2000-02-29", true}, DateCase{"2026-04-31", false},
          DateCase{"2026-04-30", true}, DateCase{"2026-12-31", true}, DateCase{"2026-12-32", false},
          DateCase{"2026-01-00", false}, DateCase{"0000-02-29", true}}) {
        const std::string row = std::string(c.date) + "T09:41:07+01:00,reaction,0.27,268.412,tone,4,32\r\n";
        const auto trial = parse_log_row(row);
        ASSERT_EQ(trial.has_value(), c.valid) << c.date;
        if (trial) {
            EXPECT_EQ(trial->day, c.date);
        }
    }
}

struct ShownCase {
    // Kept as text, since the spelling counts and not just the value: 0.250 is refused where 0.25
    // is accepted.
    const char* shown;
    const char* milliseconds;
    const char* stimulus;
    bool valid;
};

// The screen's hundredths for a tone are the time rounded half up, since the
// onset is read 5 ms into a hundredth; for the speaker or the bell, whose
// onset lies anywhere in its hundredth, the time truncated or one more. The
// logged time is rounded to the microsecond, so at a boundary both sides fit.
TEST(ParseLogRow, TakesOnlyTheShownTimeThatFitsTheMilliseconds)
{
    // A logged 255.000 may stand for anything from 254.9995 to 255.0005 ms, which for a tone
    // rounds to 25 or 26 hundredths, so both pass, while 255.001 leaves only 26. For the bell,
    // 250.000 may have been just under 250 and truncate to 24, or be 25, or be one more, 26;
    // 259.999 leaves only 25 and 26.
    for (const ShownCase& c : {
             ShownCase{"0.25", "254.999", "tone", true},
             ShownCase{"0.26", "254.999", "tone", false},
             ShownCase{"0.25", "255.000", "tone", true},
             ShownCase{"0.26", "255.000", "tone", true},
             ShownCase{"0.25", "255.001", "tone", false},
             ShownCase{"0.24", "245.000", "tone", true},
             ShownCase{"0.25", "245.001", "tone", true},
             ShownCase{"0.25", "250.000", "tone", true},
             ShownCase{"0.250", "250.000", "tone", false},
             ShownCase{"12.35", "12345.000", "tone", true},
             ShownCase{"12.34", "12345.000", "tone", true},
             ShownCase{"12.34", "12345.001", "tone", false},
             ShownCase{"0.25", "259.999", "speaker", true},
             ShownCase{"0.26", "259.999", "bell", true},
             ShownCase{"0.24", "259.999", "bell", false},
             ShownCase{"0.27", "259.999", "speaker", false},
             ShownCase{"0.24", "250.000", "bell", true},
             ShownCase{"0.26", "250.000", "bell", true},
             ShownCase{"0.27", "250.000", "bell", false},
             ShownCase{"0", "0.000", "tone", true},
             ShownCase{"0.01", "0.000", "tone", false},
             ShownCase{"0", "0.000", "bell", true},
             ShownCase{"0.01", "0.000", "bell", true},
             // Single precision and %G: 86399.99 is shown as 86400.
             ShownCase{"86400", "86399990.000", "tone", true},
             ShownCase{"86399.99", "86399990.000", "tone", false},
             ShownCase{"43200.5", "43200500.000", "tone", true},
             ShownCase{"43200.5", "43200500.000", "bell", true},
             // A day's worth is the same time of day.
             ShownCase{"0", "86400000.000", "tone", true},
             ShownCase{"0.25", "86400000.000", "tone", false},
         }) {
        const std::string row = std::string("2026-12-22T09:41:07+01:00,reaction,") + c.shown + "," +
                                c.milliseconds + "," + c.stimulus + ",4,32\r\n";
        EXPECT_EQ(parse_log_row(row).has_value(), c.valid) << row;
    }
}

// The screen's own text for each time of hundredths, as shown_seconds makes
// it from the single-precision seconds, fits a tone's row of that many
// hundredths and not one of the next.
TEST(ParseLogRow, TakesTheScreensTextForEveryHundredth)
{
    // Takes each hundredth up to 2000 s and then every 997th up to a day, some 8,500 more, to keep
    // the run short. 997 shares no factor with 10, so the last digits keep changing from sample to
    // sample.
    for (std::int64_t hundredths = 0; hundredths < 8'640'000; hundredths += hundredths < 200'000 ? 1 : 997) {
        // The division is done in double and narrowed once, so the only single-precision error is
        // the one the screen's value has as well.
        const std::string shown = shown_seconds(static_cast<float>(static_cast<double>(hundredths) / 100.0));
        // Ten milliseconds to a hundredth. The shown text is captured and stays that of the loop's
        // value, so passing the next hundredth makes a row whose two times disagree.
        const auto row = [&](std::int64_t of) {
            return "2026-12-22T09:41:07+01:00,reaction," + shown + "," + std::to_string(of * 10) +
                   ".000,tone,4,32\r\n";
        };
        // An ASSERT, so a systematic error stops at the first row and does not print hundreds of
        // thousands of them.
        ASSERT_TRUE(parse_log_row(row(hundredths))) << row(hundredths);
        // With six significant digits, neighbouring hundredths share one text from 10000 s on:
        // 10000.01 and 10000.02 are both 10000. Such a text fits the next row too, so a refusal is
        // expected only where the texts differ.
        if (shown != shown_seconds(static_cast<float>(static_cast<double>(hundredths + 1) / 100.0))) {
            ASSERT_FALSE(parse_log_row(row(hundredths + 1))) << row(hundredths + 1);
        }
    }
}

// What the writer is given to write and what the reader makes of the row
// agree: the trial's timing, as both take it from timing_of.
TEST(ParseLogRow, ReadsBackWhatIsWritten)
{
    struct Case {
        std::int64_t microseconds;
        Timing timing;
        const char* shown;
    };
    // One microsecond each side of the limits: -1 is early and 0 a reaction, a whole day is still
    // a reaction and one more is beyond it. A whole day is shown as 0, being the same time of day.
    for (const Case& c :
         {Case{-1'500, Timing::early, "0"}, Case{-1, Timing::early, "0"}, Case{0, Timing::reaction, "0"},
          Case{268'412, Timing::reaction, "0.27"}, Case{86'400'000'000, Timing::reaction, "0"},
          Case{86'400'000'001, Timing::beyond_a_day, "0"}}) {
        const double milliseconds = static_cast<double>(c.microseconds) / 1000.0;
        EXPECT_EQ(timing_of(milliseconds), c.timing) << c.microseconds;
        const auto trial = parse_log_row(log_row(reaction(c.microseconds, c.shown, "speaker")));
        // The writer makes a row even for a time beyond a day; it is the reader that refuses it.
        ASSERT_EQ(trial.has_value(), c.timing != Timing::beyond_a_day) << c.microseconds;
        if (trial) {
            // The trial was handed to the writer as a reaction in each case, so an early outcome
            // here comes from the sign of the time and not from the outcome column.
            EXPECT_EQ(trial->outcome, c.timing == Timing::early ? Outcome::early : Outcome::reaction);
            EXPECT_DOUBLE_EQ(trial->milliseconds, c.timing == Timing::early ? 0.0 : milliseconds);
        }
    }
    // The header is not a trial and fails to parse like a damaged row, so a reader needs this
    // separate check to tell the two apart.
    EXPECT_TRUE(is_header_or_blank(log_header()));
    EXPECT_FALSE(parse_log_row(log_header()).has_value());
}

}  // namespace
