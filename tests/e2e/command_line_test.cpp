// The real program's options: a logged run on a pseudo-terminal seen through
// a terminal emulator, and the commands answered with no terminal at all. No
// sound server is reachable, so each tone rings the terminal bell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e_checks.hpp"
#include "support/pty_terminal.hpp"
#include "trial_log.hpp"

extern char** environ;

namespace {

using namespace rt_test;
namespace fs = std::filesystem;

const std::string program = program_under_test();
const std::string header = "time,outcome,shown,milliseconds,stimulus,wait_seconds,key";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "not CRLF: " << line;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(LoggedRun, ThreeTrialsAreThreeRowsAndTheSummaryIsBelowTheScreen)
{
    Sandbox sandbox;
    const fs::path log = sandbox.directory() / "results.csv";
    PtyTerminal t(PtyTerminal::Options{
        program, {"--log", log.string(), "--summary"}, environment_for(sandbox, Waits::shortest)});

    ASSERT_TRUE(reach_tone(t, 1));
    t.pump(200ms);
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, 1));
    const std::string first_result = t.row_text(7);
    t.send("n");

    ASSERT_TRUE(t.wait_until([&] { return t.count_in_raw(wait_prompt) >= 2; }, 5s));
    t.pump(300ms);
    t.send("e");
    ASSERT_TRUE(reach_quit_prompt(t, 2, 10s));
    EXPECT_EQ(t.row_text(7), fool_row);
    t.send("n");

    ASSERT_TRUE(reach_tone(t, 3));
    t.pump(300ms);
    t.send("\x1b[A");
    ASSERT_TRUE(reach_quit_prompt(t, 3));
    const std::string third_result = t.row_text(7);
    t.send("\x1b");
    const auto status = t.wait_exit(5s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    const std::vector<std::string> rows = lines_of(read_file(log));
    ASSERT_EQ(rows.size(), 4U) << read_file(log);
    EXPECT_EQ(rows[0], header);
    const std::regex reaction(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d),reaction,([0-9.]+),(\d+\.\d{3}),bell,([2-9]),(\d+))");
    const std::regex early(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d,early,,,,1,101)");
    std::smatch first;
    std::smatch third;
    ASSERT_TRUE(std::regex_match(rows[1], first, reaction)) << rows[1];
    EXPECT_TRUE(std::regex_match(rows[2], early)) << rows[2];
    ASSERT_TRUE(std::regex_match(rows[3], third, reaction)) << rows[3];
    EXPECT_EQ(first_result, "    Your Speed is " + first[2].str() + " second.");
    EXPECT_EQ(third_result, "    Your Speed is " + third[2].str() + " second.");
    EXPECT_EQ(first[5], "120");
    EXPECT_EQ(third[5], "0");
    std::vector<double> seconds;
    for (const std::smatch* row : {&first, &third}) {
        const double shown = std::stod((*row)[2].str());
        const double milliseconds = std::stod((*row)[3].str());
        // The screen's hundredths are read from the time-of-day clock; the
        // log's milliseconds come from the same onset and key, unrounded.
        EXPECT_NEAR(milliseconds / 1000.0, shown, 0.011) << (*row)[0];
        // And --stats reads the row back as the reaction it is: the shown
        // time fits the milliseconds.
        const auto read_back = parse_log_row((*row)[0].str());
        EXPECT_TRUE(read_back && read_back->outcome == Outcome::reaction) << (*row)[0];
        EXPECT_GE(milliseconds, 200.0);
        seconds.push_back(milliseconds / 1000.0);
    }

    const std::regex summary(
        R"(2 reactions \(1 early\): mean ([0-9.]+) s, median ([0-9.]+) s, best ([0-9.]+) s, sd ([0-9.]+) s)");
    std::smatch figures;
    const std::string below = t.row_text(9);
    ASSERT_TRUE(std::regex_match(below, figures, summary)) << "row 9: '" << below << "'";
    EXPECT_NEAR(std::stod(figures[1].str()), (seconds[0] + seconds[1]) / 2, 0.0006);
    EXPECT_NEAR(std::stod(figures[3].str()), std::min(seconds[0], seconds[1]), 0.0006);
    EXPECT_EQ(t.row_text(8), quit_row);
    EXPECT_TRUE(t.pen_is_default());
    EXPECT_TRUE(t.cursor_visible());
}

// Keys pouring in behind the reaction key (a paste, a key held down) keep the
// flush after it busy, as a busy machine would keep the program from running:
// the clock reading that ends the measurement is still the reaction key's
// arrival, so the screen agrees with the log.
TEST(LoggedRun, KeysPouringInAfterTheReactionKeyDoNotLengthenTheResult)
{
    Sandbox sandbox;
    const fs::path log = sandbox.directory() / "results.csv";
    PtyTerminal t(
        PtyTerminal::Options{program, {"--log", log.string()}, environment_for(sandbox, Waits::shortest)});
    ASSERT_TRUE(reach_tone(t, 1));
    t.pump(200ms);
    const double key_at = t.send("x");
    const std::string poured(65536, 'y');
    const auto pouring_ends = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < pouring_ends) {
        t.send(poured);
    }
    ASSERT_TRUE(reach_quit_prompt(t, 1));
    // The premise: the flush ran while the keys came, long enough for the
    // hundredths to show a late reading. (A pause of this process's may end
    // it early, and a key left over then answers the quit prompt; the log's
    // first row is the trial either way.)
    const double prompt_at = t.time_of(t.raw().find(quit_text));
    ASSERT_GE(prompt_at - key_at, 0.05);

    t.send("\x1b");
    t.pump(200ms);
    const std::vector<std::string> rows = lines_of(read_file(log));
    ASSERT_GE(rows.size(), 2U) << read_file(log);
    // The log's shown figure is the screen's.
    const std::regex reaction(R"(.*,reaction,([0-9.]+),(\d+\.\d{3}),bell,[2-9],120)");
    std::smatch row;
    ASSERT_TRUE(std::regex_match(rows[1], row, reaction)) << rows[1];
    EXPECT_EQ(t.raw().find("Your Speed is " + row[1].str() + " second."), t.raw().find("Your Speed is "));
    const double milliseconds = std::stod(row[2].str());
    EXPECT_GE(milliseconds, 200.0);
    std::cout << "flush ran " << (prompt_at - key_at) * 1e3 << " ms; shown " << row[1] << ", logged "
              << milliseconds << " ms\n";
    EXPECT_NEAR(milliseconds / 1000.0, std::stod(row[1].str()), 0.011) << rows[1];
}

TEST(LoggedRun, ARemovedLogIsToldOnTheLastLineAndTheTrialsGoOn)
{
    Sandbox sandbox;
    const fs::path log = sandbox.directory() / "results.csv";
    PtyTerminal t(
        PtyTerminal::Options{program, {"--log", log.string()}, environment_for(sandbox, Waits::shortest)});
    ASSERT_TRUE(reach_tone(t, 1));
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, 1));
    ASSERT_TRUE(fs::remove(log));
    t.send("n");

    ASSERT_TRUE(reach_tone(t, 2));
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, 2));
    t.pump(300ms);  // past the bell's flash, whose end paints the whole screen again
    const std::size_t told_by = t.raw().size();
    const std::string told =
        "Log " + log.string() + ": the file has been removed; no further trials are logged.";
    EXPECT_EQ(t.row_text(25), told.substr(0, 79));
    EXPECT_EQ(t.cursor(), quit_cursor);
    EXPECT_EQ(t.cell(25, 1).background, blue) << "in the screen's colours";
    t.send("n");

    ASSERT_TRUE(reach_tone(t, 3));
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, 3));
    EXPECT_EQ(t.count_in_raw("the file has been removed", told_by), 0U) << "told again";
    t.send("\x1b");
    const auto status = t.wait_exit(5s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(fs::exists(log));
}

// A signal that ends the program while it makes its log ready (here: held
// a second before its first lock) is answered, and the file it made is gone:
// no run leaves an empty log behind.
TEST(SignalWhileTheLogIsReadied, LeavesNoFileBehind)
{
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 1;  // below a page: no core file, and no core piped to a handler
    setrlimit(RLIMIT_CORE, &core);
    for (const int signal_number : {SIGQUIT, SIGTERM, SIGINT, SIGHUP}) {
        Sandbox sandbox;
        const fs::path log = sandbox.directory() / "results.csv";
        auto environment = environment_for(sandbox, Waits::shortest);
        for (auto& [name, value] : environment) {
            if (name == "LD_PRELOAD") {
                value += std::string(":") + SLOW_START_LIBRARY;
            }
        }
        environment.emplace_back("RT_TEST_FIRST_LOCK_DELAY_MS", "1000");
        PtyTerminal t(PtyTerminal::Options{program, {"--log", log.string()}, environment});
        ASSERT_TRUE(t.wait_until([&] { return fs::exists(log); }, 5s)) << "no log made";
        t.kill(signal_number);
        EXPECT_EQ(describe(t.wait_exit(5s)), killed_by(signal_number));
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(log)) << "left behind with " << fs::file_size(log, ignored)
                                      << " bytes, after " << killed_by(signal_number);
    }
}

// Between a log made ready and the terminal taken, a signal that would end
// the program is held for the terminal session, which answers it in its
// first wait: the run has then begun (its screen painted, the terminal given
// back), so the log it made stays. Ended at once instead, it would leave a
// log of a run that never began.
TEST(SignalWhileTheLogIsReadied, JustAfterIsAnsweredByTheTerminalSession)
{
    Sandbox sandbox;
    const fs::path log = sandbox.directory() / "results.csv";
    auto environment = environment_for(sandbox, Waits::shortest);
    for (auto& [name, value] : environment) {
        if (name == "LD_PRELOAD") {
            // Before the fake clock's library, whose time() it hands on to.
            const auto fake_clock = value.find("faketime");
            const auto entry = value.rfind(':', fake_clock);
            value.insert(entry == std::string::npos ? 0 : entry + 1, std::string(SLOW_START_LIBRARY) + ":");
        }
    }
    environment.emplace_back("RT_TEST_FIRST_TIME_DELAY_MS", "1000");
    PtyTerminal t(PtyTerminal::Options{program, {"--log", log.string()}, environment});
    ASSERT_TRUE(t.wait_until(
        [&] {
            std::error_code ignored;
            return fs::file_size(log, ignored) == header.size() + 2;
        },
        5s))
        << "no log made ready";
    t.pump(200ms);
    ASSERT_FALSE(t.raw_contains(std::string(wait_prompt)))
        << "the terminal was taken before the time was read";
    t.kill(SIGTERM);
    EXPECT_EQ(describe(t.wait_exit(5s)), killed_by(SIGTERM));
    EXPECT_TRUE(t.raw_contains(std::string(wait_prompt)))
        << "ended before its run began: " << printable(t.raw());
    expect_restored(t);
    EXPECT_EQ(read_file(log), header + "\r\n");
}

// While the start waits for a lock held by another program, a signal that
// ends the program ends it at once: not after the two seconds, with the log
// refused, and with the log as it was.
TEST(SignalWhileTheLogIsReadied, EndsTheWaitForAnotherProgramsLock)
{
    Sandbox sandbox;
    const fs::path log = sandbox.directory() / "results.csv";
    std::ofstream(log, std::ios::binary) << header << "\r\n";
    const int holder = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto environment = environment_for(sandbox, Waits::shortest);
    for (auto& [name, value] : environment) {
        if (name == "LD_PRELOAD") {
            value += std::string(":") + SLOW_START_LIBRARY;
        }
    }
    // Held a moment before its first try, so that the signal surely comes in
    // the wait.
    environment.emplace_back("RT_TEST_FIRST_LOCK_DELAY_MS", "300");
    PtyTerminal t(PtyTerminal::Options{program, {"--log", log.string()}, environment});
    t.pump(100ms);
    t.kill(SIGTERM);
    // Well before the two seconds of the wait are out.
    const auto status = t.wait_exit(1500ms);
    close(holder);
    EXPECT_EQ(describe(status), killed_by(SIGTERM));
    EXPECT_EQ(t.raw().find("locked by another program"), std::string::npos) << t.raw();
    EXPECT_EQ(read_file(log), header + "\r\n");
}

// A row waits for a lock held by another program (as `flock results.csv
// command` holds it) in the program's own pause: a SIGTERM then ends the
// program at once, before the row goes out without the lock.
TEST(SignalWhileAnotherProgramHoldsTheLog, IsAnsweredBeforeTheRowGoesOut)
{
    Sandbox sandbox;
    const fs::path log = sandbox.directory() / "results.csv";
    PtyTerminal t(
        PtyTerminal::Options{program, {"--log", log.string()}, environment_for(sandbox, Waits::shortest)});
    ASSERT_TRUE(reach_tone(t, 1));
    const int holder = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    t.send("x");
    const bool shown = t.wait_for("Your Speed is", 5s).has_value();
    const auto seen = std::chrono::steady_clock::now();
    t.kill(SIGTERM);
    const auto late = std::chrono::steady_clock::now() - seen;
    const auto status = t.wait_exit(5s);
    close(holder);
    ASSERT_TRUE(shown);
    if (late > 300ms) {
        GTEST_SKIP() << "the signal went "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                     << " ms after the result was seen: the row's half second may have run out";
    }
    EXPECT_EQ(describe(status), killed_by(SIGTERM));
    EXPECT_EQ(read_file(log), header + "\r\n") << "the row went out before the signal was answered";
}

struct Answer {
    int status;
    std::string output;
    std::string error;
};

// Where standard output goes: a file, /dev/full (every write fails with
// ENOSPC) or nowhere (closed, as `>&-` leaves it).
enum class Output { file, full, closed };

// Runs the program with standard input from /dev/null and standard output and
// error to files: no terminal anywhere.
Answer run_without_terminal(const Sandbox& sandbox, const std::vector<std::string>& arguments,
                            Output output = Output::file)
{
    const std::string out = (sandbox.directory() / "stdout").string();
    const std::string err = (sandbox.directory() / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    switch (output) {
        case Output::file:
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Output::full:
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
            break;
        case Output::closed:
            posix_spawn_file_actions_addclose(&actions, 1);
            break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // The caller's TERM may be dumb, which the program refuses before it looks
    // for a terminal.
    std::vector<std::string> variables{"TERM=xterm-256color"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view(*variable).substr(0, 5) != "TERM=") {
            variables.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return {-1, "", ""};
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;  // "@" stands for the sandbox's directory
    int status;
    std::string output_start;
    std::string error;
};

class AnsweredWithoutATerminal : public testing::TestWithParam<CommandCase> {};

// The files a sandbox's directory holds, by name.
std::vector<std::string> files_in(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> in_sandbox(const Sandbox& sandbox, const std::vector<std::string>& arguments)
{
    std::vector<std::string> replaced;
    for (const std::string& argument : arguments) {
        replaced.push_back(std::regex_replace(argument, std::regex("@"), sandbox.directory().string()));
    }
    return replaced;
}

// The logs the commands below read: one row and a malformed line; a
// spreadsheet's save with its byte-order mark; an older version's log where a
// key before the heard onset was a reaction of negative milliseconds.
void write_logs(const Sandbox& sandbox)
{
    std::ofstream(sandbox.directory() / "notes.csv") << "name,score\nann,3\n";
    std::ofstream(sandbox.directory() / "log.csv")
        << header << "\r\n2026-12-22T09:00:00+01:00,reaction,0.25,250.5,tone,3,32\r\nnonsense\r\n";
    std::ofstream(sandbox.directory() / "bom.csv")
        << "\xEF\xBB\xBF" << header << "\r\n2026-12-22T09:00:00+01:00,reaction,0.25,252,tone,3,32\r\n";
    std::ofstream(sandbox.directory() / "old.csv")
        << header << "\r\n2026-12-22T09:00:00+01:00,reaction,0.25,252,tone,3,32\r\n"
        << "2026-12-22T09:00:09+01:00,reaction,0,-869.250,tone,4,32\r\n";
}

TEST_P(AnsweredWithoutATerminal, WithItsStatusAndTexts)
{
    const CommandCase& c = GetParam();
    Sandbox sandbox;
    write_logs(sandbox);
    const std::vector<std::string> before = files_in(sandbox.directory());
    const Answer answer = run_without_terminal(sandbox, in_sandbox(sandbox, c.arguments));
    std::vector<std::string> after = files_in(sandbox.directory());
    std::erase_if(after, [](const std::string& name) { return name == "stdout" || name == "stderr"; });
    EXPECT_EQ(after, before) << "no file is made";
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.output.substr(0, c.output_start.size()), c.output_start) << answer.output;
    if (c.output_start.empty()) {
        EXPECT_EQ(answer.output, "");
    }
    EXPECT_EQ(std::regex_replace(answer.error, std::regex(sandbox.directory().string()), "@"), c.error);
}

const std::string usage =
    "Usage: reaction-timer [--log FILE] [--summary]\n"
    "       reaction-timer --stats FILE\n"
    "       reaction-timer --help | --version\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, AnsweredWithoutATerminal,
    testing::Values(CommandCase{"help", {"--help"}, 0, usage + "\n", ""},
                    CommandCase{"version", {"--version"}, 0, "reaction-timer 1.1.1\n", ""},
                    CommandCase{"unknown_option",
                                {"--frobnicate"},
                                2,
                                "",
                                "reaction-timer: unknown option '--frobnicate'\n" + usage},
                    CommandCase{
                        "operand", {"extra"}, 2, "", "reaction-timer: unexpected argument 'extra'\n" + usage},
                    CommandCase{"log_twice",
                                {"--log", "@/a.csv", "--log", "@/b.csv"},
                                2,
                                "",
                                "reaction-timer: option '--log' given more than once\n" + usage},
                    CommandCase{"log_without_a_terminal_is_not_made",
                                {"--log", "@/new.csv"},
                                1,
                                "",
                                "reaction-timer: standard input and output must be a terminal\n"},
                    CommandCase{"stats",
                                {"--stats", "@/log.csv"},
                                0,
                                "day         trials",
                                "reaction-timer: @/log.csv: 1 malformed row skipped, the first on line 3\n"},
                    CommandCase{"stats_after_a_byte_order_mark",
                                {"--stats", "@/bom.csv"},
                                0,
                                "day         trials    mean s  median s    best s    early\n"
                                "2026-12-22       1     0.252     0.252     0.252      0 %\n",
                                ""},
                    CommandCase{"stats_of_an_old_log_with_a_negative_row",
                                {"--stats", "@/old.csv"},
                                0,
                                "day         trials    mean s  median s    best s    early\n"
                                "2026-12-22       2     0.252     0.252     0.252     50 %\n"
                                "all              2     0.252     0.252     0.252     50 %\n\n"
                                "reactions in 10 ms bins, seconds:\n"
                                "0.25 |",
                                ""},
                    CommandCase{"stats_missing_file",
                                {"--stats", "@/none.csv"},
                                1,
                                "",
                                "reaction-timer: @/none.csv: No such file or directory\n"},
                    CommandCase{"no_options_needs_a_terminal",
                                {},
                                1,
                                "",
                                "reaction-timer: standard input and output must be a terminal\n"}),
    [](const testing::TestParamInfo<CommandCase>& instance) { return instance.param.name; });

// A write error on standard output is one line on standard error and status
// 1, as GNU tools have it, whatever the command printed.
TEST(OutputFailure, IsOneLineOnStandardErrorAndStatusOne)
{
    Sandbox sandbox;
    write_logs(sandbox);
    for (const auto& [output, error] : {std::pair{Output::full, "No space left on device"},
                                        std::pair{Output::closed, "Bad file descriptor"}}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"--help"}, {"--version"}, {"--stats", "@/log.csv"}}) {
            const Answer answer = run_without_terminal(sandbox, in_sandbox(sandbox, arguments), output);
            EXPECT_EQ(answer.status, 1) << arguments[0] << " " << error;
            EXPECT_EQ(answer.error, std::string("reaction-timer: write error: ") + error + "\n")
                << arguments[0];
        }
    }
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;  // "@" stands for the sandbox's directory
    std::vector<std::pair<std::string, std::string>> environment;
    int status;
    std::string error;
};

class RefusedRun : public testing::TestWithParam<RefusedCase> {};

// On a terminal, what refuses the run is told before the terminal is touched,
// and leaves the files as they were: none made, none changed.
TEST_P(RefusedRun, IsToldBeforeTheTerminalIsTouched)
{
    const RefusedCase& c = GetParam();
    Sandbox sandbox;
    std::ofstream(sandbox.directory() / "notes.csv") << "name,score\n";
    std::ofstream(sandbox.directory() / "locked.csv") << header << "\r\n";
    // The lock is this test's, a second program beside the one it starts.
    const int holder = open((sandbox.directory() / "locked.csv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::vector<std::string> before = files_in(sandbox.directory());
    auto environment = environment_for(sandbox, Waits::shortest);
    for (const auto& variable : c.environment) {
        std::erase_if(environment, [&](const auto& v) { return v.first == variable.first; });
        environment.push_back(variable);
    }
    PtyTerminal t(PtyTerminal::Options{program, in_sandbox(sandbox, c.arguments), environment});
    const auto status = t.wait_exit(10s);
    close(holder);
    ASSERT_TRUE(status && WIFEXITED(*status)) << describe(status);
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(t.raw().find('\x1b'), std::string::npos) << t.raw();
    EXPECT_NE(std::regex_replace(t.raw(), std::regex(sandbox.directory().string()), "@").find(c.error),
              std::string::npos)
        << t.raw();
    const struct termios modes_before = t.initial_modes();
    const struct termios modes_after = t.slave_modes();
    EXPECT_EQ(modes_before.c_lflag, modes_after.c_lflag);
    EXPECT_EQ(modes_before.c_iflag, modes_after.c_iflag);
    EXPECT_EQ(modes_before.c_oflag, modes_after.c_oflag);
    EXPECT_EQ(files_in(sandbox.directory()), before);
    EXPECT_EQ(read_file(sandbox.directory() / "notes.csv"), "name,score\n");
    EXPECT_EQ(read_file(sandbox.directory() / "locked.csv"), header + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedRun,
    testing::Values(
        RefusedCase{
            "unknown_option", {"--frobnicate"}, {}, 2, "reaction-timer: unknown option '--frobnicate'"},
        RefusedCase{
            "log_not_ours",
            {"--log", "@/notes.csv"},
            {},
            2,
            "reaction-timer: @/notes.csv: not a reaction-timer log (its first line is not the header)"},
        RefusedCase{"log_in_missing_directory",
                    {"--log", "@/none/results.csv"},
                    {},
                    2,
                    "reaction-timer: @/none/results.csv: No such file or directory"},
        RefusedCase{"log_locked_by_another_program",
                    {"--log", "@/locked.csv"},
                    {},
                    2,
                    "reaction-timer: @/locked.csv: locked by another program; gave up after 2 seconds"},
        RefusedCase{"dumb_terminal_makes_no_log",
                    {"--log", "@/new.csv"},
                    {{"TERM", "dumb"}},
                    1,
                    "reaction-timer: the terminal (TERM=dumb) cannot show colours or move the cursor"}),
    [](const testing::TestParamInfo<RefusedCase>& instance) { return instance.param.name; });

}  // namespace
