// The options on the simulated machine: the log's rows from the virtual onset
// and key times, the summary after the terminal is given back, and commands
// answered before the terminal is touched.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "options.hpp"
#include "sim_platform.hpp"
#include "trial_log.hpp"

namespace {

using sim::Ending;
using sim::Machine;
using sim::milliseconds;
using sim::Nanoseconds;
using sim::seconds;

// Plays scheduled keys through the whole program in virtual time and checks the log, screen,
// output and exit status it leaves. Tone times are not known beforehand, so a script grows in
// steps: the keys so far run on a throwaway machine, the next tone or trial start is read from it,
// and later keys are placed relative to that. This rests on equal scripts and options giving equal
// runs. The finished script is replayed on the test's own machine, built once the throwaway ones
// are gone. The parameterised cases at the end need no probing.
constexpr int esc = 27;
// Sent as the second code of a pair whose first is 0; the log row expected for this key ends in 0,
// not 72.
constexpr int up_scan_code = 72;
// Must agree with the literal "+01:00" in local_time_at().
constexpr long utc_offset = 3600;

struct Press {
    Nanoseconds at;
    int code;
    bool special = false;
};

struct Script {
    std::vector<std::string> arguments;
    sim::LogFile log_file;
    std::vector<Press> presses;
};

// Takes the machine by reference so that the caller can inspect its logs after the run. The
// outcome is handed back unchecked, because a probe with a partial script runs out of keys instead
// of returning normally.
sim::Outcome play(Machine& machine, const Script& script)
{
    machine.set_log_file(script.log_file);
    for (const Press& press : script.presses) {
        if (press.special) {
            machine.press_special(press.at, press.code);
        } else {
            machine.press(press.at, press.code);
        }
    }
    return machine.run(script.arguments);
}

sim::Options with_offset()
{
    sim::Options options;
    options.utc_offset_seconds = utc_offset;
    return options;
}

// Runs the program as far as the keys scheduled so far take it, to find
// when its next tone (or buzz) starts, or when its next trial's screen is drawn.
Nanoseconds tone_start(const Script& script, std::size_t index)
{
    // Local to the function, so it is destroyed before the caller builds another; two machines may
    // not exist at once.
    Machine machine(with_offset());
    play(machine, script);
    // Buzzes count in the index as well as tones. at() throws when the run produced too few, which
    // fails the test instead of reading past the end.
    return machine.tones().at(index).start;
}

Nanoseconds trial_start(const Script& script, std::size_t index)
{
    Machine machine(with_offset());
    play(machine, script);
    std::size_t seen = 0;
    for (const sim::Output& output : machine.transcript()) {
        // The counter moves only on a matching text, since && stops early. For index 1 the first
        // match compares 0 with 1 and goes on, and the second compares 1 with 1 and returns.
        if (output.text == "Test your speed." && seen++ == index) {
            return output.at;
        }
    }
    // Records the failure without stopping the test, so the 0 returned only keeps the caller
    // running.
    ADD_FAILURE() << "no trial " << index;
    return 0;
}

// The local time of a virtual instant, formatted here on its own.
std::string local_time_at(Nanoseconds at)
{
    // The offset is added before gmtime_r, so the host's own time zone plays no part. At instant 0
    // this is 1'000'003'600, printed as 2001-09-09T02:46:40+01:00. Fractions of a second are
    // dropped by the integer division.
    const std::time_t shifted = sim::Options{}.calendar_time + at / seconds(1) + utc_offset;
    std::tm calendar{};
    gmtime_r(&shifted, &calendar);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+01:00", &calendar);
    return text;
}

// Three trials: a letter 250.4 ms after the tone, an early press during the
// first second of the wait, and an arrow 333.333333 ms after the tone.
Script three_trials(std::vector<std::string> arguments, sim::LogFile log_file = {})
{
    // The order of pushes and probes matters: each probe sees just the keys pushed before it, and
    // the run must get far enough to reach the tone or trial asked for.
    Script script{std::move(arguments), std::move(log_file), {}};
    const Nanoseconds first_tone = tone_start(script, 0);
    script.presses.push_back({first_tone + 250'400'000, 'a'});
    script.presses.push_back({first_tone + seconds(1), 'n'});
    const Nanoseconds second_trial = trial_start(script, 1);
    // Half a second into the trial, before its tone, so this press is answered with a buzz.
    script.presses.push_back({second_trial + milliseconds(500), 'x'});
    script.presses.push_back({second_trial + seconds(7), 'n'});
    // Index 2, because the buzz of the early press took index 1.
    const Nanoseconds third_tone = tone_start(script, 2);
    script.presses.push_back({third_tone + 333'333'333, up_scan_code, true});
    // Escape makes the program return; without it the run would end as input_exhausted.
    script.presses.push_back({third_tone + seconds(2), esc});
    return script;
}

TEST(LoggedRun, EachTrialIsARowAndTheSummaryFollowsTheScreen)
{
    const Script script = three_trials({"--log", "results.csv", "--summary"});
    Machine machine(with_offset());
    const sim::Outcome outcome = play(machine, script);
    ASSERT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.status, 0);

    const auto& tones = machine.tones();
    // Stops here on a wrong count, since the lines below index up to tones[2].
    ASSERT_EQ(tones.size(), 3U);
    const Nanoseconds first_key = tones[0].start + 250'400'000;
    const Nanoseconds early_key = tones[1].start;  // the buzz starts as the early press is seen
    const Nanoseconds third_key = tones[2].start + 333'333'333;
    ASSERT_TRUE(machine.log().has_value());
    // The number before the key code is the wait in whole seconds. The first trial starts at
    // virtual time 0, so its wait is the tone's start itself. For the third, a buzz one second
    // into the second trial and the 'n' seven seconds into it are 6 s apart, and that gap is taken
    // off.
    EXPECT_EQ(*machine.log(),
              std::string(log_header()) +                                      //
                  local_time_at(first_key) + ",reaction,0.25,250.400,tone," +  //
                  std::to_string(tones[0].start / seconds(1)) + ",97\r\n" +    //
                  local_time_at(early_key) + ",early,,,,1,120\r\n" +           //
                  local_time_at(third_key) + ",reaction,0.33,333.333,tone," +
                  std::to_string((tones[2].start - tones[1].start - seconds(6)) / seconds(1)) + ",0\r\n");
    EXPECT_EQ(machine.row_text(7), "    Your Speed is 0.33 second.");
    EXPECT_TRUE(machine.last_line_messages().empty());

    EXPECT_TRUE(machine.session_ended());
    // From 0.2504 s and 0.333333 s: the mean and the median of two are both 0.29187, shown as
    // 0.292. The deviation divides by n - 1: 0.082933 / sqrt(2) = 0.0586, shown as 0.059. The
    // early press is counted apart and enters none of the times.
    EXPECT_EQ(machine.standard_output(),
              "2 reactions (1 early): mean 0.292 s, median 0.292 s, best 0.250 s, sd 0.059 s\n");
    EXPECT_EQ(machine.standard_error(), "");
}

TEST(LoggedRun, AFullDiskIsToldOnceOnTheLastLineAndTheTrialsGoOn)
{
    sim::LogFile full_after_one_row;
    full_after_one_row.before = std::string(log_header());
    // Rows count from 0 and the header is not one of them, so the first trial is stored and the
    // second is refused.
    full_after_one_row.full_from_row = 1;
    const Script script = three_trials({"--log", "results.csv"}, full_after_one_row);
    Machine machine(with_offset());
    ASSERT_EQ(play(machine, script).ending, Ending::returned);

    const std::string told = "Log results.csv: No space left on device; no further trials are logged.";
    // Two trials go unlogged, the early one and the last, yet a single message is expected.
    EXPECT_EQ(machine.last_line_messages(), std::vector<std::string>{told});
    EXPECT_EQ(machine.tones().size(), 3U);
    EXPECT_EQ(machine.row_text(7), "    Your Speed is 0.33 second.");
    ASSERT_TRUE(machine.log().has_value());
    // One newline from the header and one from the row that fitted.
    EXPECT_EQ(std::count(machine.log()->begin(), machine.log()->end(), '\n'), 2);
    // No summary was asked for, so the terminal is not given back ahead of the program's return.
    EXPECT_FALSE(machine.session_ended());
}

TEST(LoggedRun, TheLogsNameIsShownWithItsControlCharactersMadeVisible)
{
    sim::LogFile full;
    // Fails from the first row, so that the message with the name appears.
    full.full_from_row = 0;
    // The name holds a raw escape sequence that clears a terminal, and a carriage return.
    const Script script = three_trials({"--log", "a\x1b[2J\rb.csv"}, full);
    Machine machine(with_offset());
    ASSERT_EQ(play(machine, script).ending, Ending::returned);
    // Each control character becomes four visible ones, a backslash, x and two hex digits. The b
    // after \x0d is the name's own letter.
    EXPECT_EQ(machine.last_line_messages(),
              std::vector<std::string>{
                  "Log a\\x1b[2J\\x0db.csv: No space left on device; no further trials are logged."});
}

// A stop between the tone and the key that lasts past a day leaves a time
// that is no reaction: it is neither logged (--stats would refuse the row)
// nor counted in the summary, and the last line says so.
TEST(LoggedRun, ATimeBeyondADayIsNeitherLoggedNorCounted)
{
    Script script{{"--log", "results.csv", "--summary"}, {}, {}};
    const Nanoseconds first_tone = tone_start(script, 0);
    // One millisecond over the limit of 86'400 s.
    script.presses.push_back({first_tone + seconds(86'400) + milliseconds(1), 'a'});
    script.presses.push_back({first_tone + seconds(86'402), 'n'});
    const Nanoseconds second_tone = tone_start(script, 1);
    script.presses.push_back({second_tone + milliseconds(250), 'b'});
    script.presses.push_back({second_tone + seconds(1), esc});
    Machine machine(with_offset());
    const sim::Outcome outcome = play(machine, script);
    ASSERT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(machine.last_line_messages(),
              std::vector<std::string>{"Not logged: more than a day passed between the tone and the key."});
    ASSERT_TRUE(machine.log().has_value());
    // Just the second trial has a row. It began with the 'n' at 86'402 s after the first tone, so
    // its wait is counted from there.
    EXPECT_EQ(*machine.log(), std::string(log_header()) + local_time_at(second_tone + milliseconds(250)) +
                                  ",reaction,0.25,250.000,tone," +
                                  std::to_string((second_tone - first_tone - seconds(86'402)) / seconds(1)) +
                                  ",98\r\n");
    // The noun is singular, and no deviation is given, as one value has none.
    EXPECT_EQ(machine.standard_output(),
              "1 reaction (0 early): mean 0.250 s, median 0.250 s, best 0.250 s\n");
}

TEST(LoggedRun, ASummaryThatCannotBeWrittenIsAnError)
{
    const Script script = three_trials({"--summary"});
    Machine machine(with_offset());
    // Set on this machine alone; the probes inside three_trials() have already finished.
    machine.set_output_failure("No space left on device");
    const sim::Outcome outcome = play(machine, script);
    ASSERT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(machine.standard_error(), "reaction-timer: write error: No space left on device\n");
}

TEST(LoggedRun, WithoutOptionsNothingIsKeptOrPrinted)
{
    const Script script = three_trials({});
    Machine machine(with_offset());
    ASSERT_EQ(play(machine, script).ending, Ending::returned);
    // An empty optional means the log was never opened, which differs from a log that is open but
    // empty.
    EXPECT_FALSE(machine.log().has_value());
    EXPECT_TRUE(machine.last_line_messages().empty());
    EXPECT_EQ(machine.standard_output(), "");
    EXPECT_FALSE(machine.session_ended());
}

struct AnsweredCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> arguments;
    sim::LogFile log_file;
    int status;
    std::string output;
    std::string error;
};

// Holds no state; it exists to carry the parameter.
class AnsweredBeforeTheTerminal : public testing::TestWithParam<AnsweredCase> {};

TEST_P(AnsweredBeforeTheTerminal, EndsWithTheStatusAndTouchesNoScreen)
{
    const AnsweredCase& c = GetParam();
    Machine machine;
    machine.set_log_file(c.log_file);
    machine.add_file("log.csv", std::string(log_header()) +
                                    "2026-12-22T09:00:00+01:00,reaction,0.25,250,tone,3,32\r\n" + "oops\r\n");
    // A key is ready, so a program that wrongly began a trial would leave a trace in reads().
    machine.press(seconds(1), 'a');
    const sim::Outcome outcome = machine.run(c.arguments);
    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(machine.standard_output(), c.output);
    EXPECT_EQ(machine.standard_error(), c.error);
    EXPECT_TRUE(machine.transcript().empty());
    EXPECT_TRUE(machine.tones().empty());
    EXPECT_TRUE(machine.reads().empty());
    EXPECT_EQ(machine.row_text(1), "");
    // 0x07 is the attribute a new machine starts with, so no colour was set either.
    EXPECT_EQ(machine.current_attribute(), 0x07);
}

// An empty open_failure lets opening go on to look at the contents; an empty before means there is
// no such file.
sim::LogFile log_file_that(std::optional<std::string> open_failure, std::optional<std::string> before = {})
{
    sim::LogFile file;
    file.open_failure = std::move(open_failure);
    file.before = std::move(before);
    return file;
}

// The stats bar fills a line of 79 characters, one less than the 80 that output_columns() reports:
// 6 for "0.25 |", 71 marks and 2 for " 1". A malformed row is reported on standard error but
// leaves the status at 0.
INSTANTIATE_TEST_SUITE_P(
    Commands, AnsweredBeforeTheTerminal,
    testing::Values(
        AnsweredCase{"help", {"--help"}, {}, 0, help_text(), ""},
        AnsweredCase{"version", {"--version"}, {}, 0, version_text(), ""},
        AnsweredCase{"unknown_option",
                     {"--colour"},
                     {},
                     2,
                     "",
                     "reaction-timer: unknown option '--colour'\n" + usage_text()},
        AnsweredCase{"log_cannot_be_opened",
                     {"--log", "/ro/results.csv"},
                     log_file_that("Permission denied"),
                     2,
                     "",
                     "reaction-timer: /ro/results.csv: Permission denied\n"},
        AnsweredCase{
            "log_is_not_ours",
            {"--log", "notes.csv"},
            log_file_that({}, "name,score\n"),
            2,
            "",
            "reaction-timer: notes.csv: not a reaction-timer log (its first line is not the header)\n"},
        AnsweredCase{"stats",
                     {"--stats", "log.csv"},
                     {},
                     0,
                     "day         trials    mean s  median s    best s    early\n"
                     "2026-12-22       1     0.250     0.250     0.250      0 %\n"
                     "all              1     0.250     0.250     0.250      0 %\n"
                     "\n"
                     "reactions in 10 ms bins, seconds:\n"
                     "0.25 |" +
                         std::string(71, '#') + " 1\n",
                     "reaction-timer: log.csv: 1 malformed row skipped, the first on line 3\n"},
        AnsweredCase{"stats_of_a_missing_file",
                     {"--stats", "none.csv"},
                     {},
                     1,
                     "",
                     "reaction-timer: none.csv: No such file or directory\n"}),
    [](const testing::TestParamInfo<AnsweredCase>& instance) { return instance.param.name; });

}  // namespace
