/*
 * Checks the command-line layer without starting the program. Each row of the first table goes
 * through parse_options, and the whole Options result is compared, fields that should stay empty
 * included. A second table feeds byte strings to visible and compares the text it hands back, and
 * the last test looks at the fixed help, usage and version texts. No row depends on another, so
 * rows can be added or moved freely.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct Case {
    // Becomes the last part of the test's name, so it has to be unique within the table and made
    // of letters, digits and underscores, or GoogleTest rejects it.
    const char* name;
    // The arguments without the program's own name; an empty list gives Command::run. The views
    // point into string literals, so they stay valid as long as the tests run.
    std::vector<std::string_view> arguments;
    Command command;
    std::string log_path;
    bool summary;
    std::string stats_path;
    // Empty unless command is Command::mistake. In the mistake rows the paths are empty and
    // summary is false even when a good option came first, as in same_log_twice: nothing read
    // before the mistake shows in the result.
    std::string mistake;
};

class ParseOptions : public testing::TestWithParam<Case> {};

TEST_P(ParseOptions, ReadsTheCommandLine)
{
    const Case& c = GetParam();
    const Options options = parse_options(c.arguments);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.log_path, c.log_path);
    EXPECT_EQ(options.summary, c.summary);
    EXPECT_EQ(options.stats_path, c.stats_path);
    EXPECT_EQ(options.mistake, c.mistake);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseOptions,
    testing::Values(
        Case{"none", {}, Command::run, "", false, "", ""},
        Case{"log_separate", {"--log", "a.csv"}, Command::run, "a.csv", false, "", ""},
        Case{"log_attached", {"--log=a.csv"}, Command::run, "a.csv", false, "", ""},
        Case{"log_named_with_a_dash", {"--log=-x.csv"}, Command::run, "-x.csv", false, "", ""},
        Case{"log_and_summary", {"--summary", "--log", "a.csv"}, Command::run, "a.csv", true, "", ""},
        Case{"log_twice",
             {"--log", "a", "--log", "b"},
             Command::mistake,
             "",
             false,
             "",
             "option '--log' given more than once"},
        Case{"same_log_twice",
             {"--log=a", "--summary", "--log", "a"},
             Command::mistake,
             "",
             false,
             "",
             "option '--log' given more than once"},
        Case{"stats_twice",
             {"--stats", "a", "--stats=b"},
             Command::mistake,
             "",
             false,
             "",
             "option '--stats' given more than once"},
        Case{"stats", {"--stats", "a.csv"}, Command::stats, "", false, "a.csv", ""},
        Case{"stats_attached", {"--stats=a.csv"}, Command::stats, "", false, "a.csv", ""},
        Case{"help", {"--help"}, Command::help, "", false, "", ""},
        Case{"short_help", {"-h"}, Command::help, "", false, "", ""},
        Case{"help_wins_over_what_follows",
             {"--summary", "--help", "--bogus"},
             Command::help,
             "",
             true,
             "",
             ""},
        Case{"version", {"--version"}, Command::version, "", false, "", ""},
        Case{"end_of_options", {"--summary", "--"}, Command::run, "", true, "", ""},
        Case{"unknown_long", {"--bogus"}, Command::mistake, "", false, "", "unknown option '--bogus'"},
        Case{
            "unknown_with_value", {"--bogus=1"}, Command::mistake, "", false, "", "unknown option '--bogus'"},
        Case{"unknown_short", {"-x"}, Command::mistake, "", false, "", "unknown option '-x'"},
        Case{"mistake_before_help",
             {"--bogus", "--help"},
             Command::mistake,
             "",
             false,
             "",
             "unknown option '--bogus'"},
        Case{"operand", {"file"}, Command::mistake, "", false, "", "unexpected argument 'file'"},
        Case{"lone_dash", {"-"}, Command::mistake, "", false, "", "unexpected argument '-'"},
        Case{"operand_after_end", {"--", "x"}, Command::mistake, "", false, "", "unexpected argument 'x'"},
        Case{"log_without_file",
             {"--log"},
             Command::mistake,
             "",
             false,
             "",
             "option '--log' needs a file name"},
        Case{"log_with_empty_file",
             {"--log="},
             Command::mistake,
             "",
             false,
             "",
             "option '--log' needs a file name"},
        Case{"stats_without_file",
             {"--stats"},
             Command::mistake,
             "",
             false,
             "",
             "option '--stats' needs a file name"},
        Case{"summary_with_value",
             {"--summary=yes"},
             Command::mistake,
             "",
             false,
             "",
             "option '--summary' takes no value"},
        Case{"log_followed_by_an_option",
             {"--log", "--summary"},
             Command::mistake,
             "",
             false,
             "",
             "option '--log' needs a file name"},
        Case{"help_with_value",
             {"--help=x"},
             Command::mistake,
             "",
             false,
             "",
             "option '--help' takes no value"},
        Case{"stats_with_log",
             {"--stats", "a", "--log", "b"},
             Command::mistake,
             "",
             false,
             "",
             "--stats cannot be combined with --log or --summary"},
        Case{"stats_with_summary",
             {"--summary", "--stats", "a"},
             Command::mistake,
             "",
             false,
             "",
             "--stats cannot be combined with --log or --summary"}),
    [](const testing::TestParamInfo<Case>& instance) { return instance.param.name; });

struct VisibleCase {
    const char* name;
    // Built from a C string, so a text with a zero byte in it would be cut off there; such a case
    // needs an explicit length.
    std::string_view text;
    std::string_view shown;
};

class Visible : public testing::TestWithParam<VisibleCase> {};

TEST_P(Visible, LeavesNothingForTheTerminalToActOn)
{
    EXPECT_EQ(visible(GetParam().text), GetParam().shown);
}

// Well-formed UTF-8 passes unchanged, and bytes a terminal might act on become \x and two
// lower-case hex digits. C2 9B is valid UTF-8 but encodes the control U+009B, so both bytes are
// escaped, while C2 A0 is kept. E0 82 9B is an overlong form of that same control, ED A0 80 a
// surrogate and F4 90 80 80 lies past U+10FFFF. A backslash turns into \x5c, so typed text cannot
// pass for an escaped byte. Some literals are split because a hex escape would swallow the digit 2
// after it.
INSTANTIATE_TEST_SUITE_P(
    Names, Visible,
    testing::Values(
        VisibleCase{"plain", "results/2026.csv", "results/2026.csv"},
        VisibleCase{"utf8_letters", "r\xc3\xa9sultats \xe2\x82\xac \xf0\x9f\x98\x80.csv",
                    "r\xc3\xa9sultats \xe2\x82\xac \xf0\x9f\x98\x80.csv"},
        VisibleCase{"escape_sequence", "a\x1b[2Jb\x1b]0;title\x07", "a\\x1b[2Jb\\x1b]0;title\\x07"},
        VisibleCase{"line_ends_tab_and_del", "a\r\nb\tc\x7f", "a\\x0d\\x0ab\\x09c\\x7f"},
        VisibleCase{"c1_control_in_utf8",
                    "a\xc2\x9b"
                    "2Jb\xc2\xa0",
                    "a\\xc2\\x9b2Jb\xc2\xa0"},
        VisibleCase{"lone_8bit_csi",
                    "a\x9b"
                    "2J",
                    "a\\x9b2J"},
        VisibleCase{"overlong_and_cut_short", "\xe0\x82\x9b|\xe2\x82", "\\xe0\\x82\\x9b|\\xe2\\x82"},
        VisibleCase{"surrogate_and_beyond_unicode", "\xed\xa0\x80\xf4\x90\x80\x80",
                    "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        VisibleCase{"backslash_itself", "a\\x1b", "a\\x5cx1b"}),
    [](const testing::TestParamInfo<VisibleCase>& instance) { return instance.param.name; });

TEST(HelpText, ListsEveryOptionAndBeginsWithTheUsage)
{
    const std::string help = help_text();
    // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
    // means that the help begins with the usage text.
    EXPECT_EQ(help.rfind(usage_text(), 0), 0U);
    for (const char* option : {"--log FILE", "--summary", "--stats FILE", "--help", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // The macro is joined to its neighbours as adjacent literals, so the build has to define it as
    // a quoted string.
    EXPECT_EQ(version_text(), "reaction-timer " REACTION_TIMER_VERSION "\n");
}

}  // namespace
