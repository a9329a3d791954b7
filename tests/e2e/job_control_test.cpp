// The real program run from an interactive bash on a pseudo-terminal, as a
// user's shell runs it: stopped from outside and brought back with `fg`,
// started in the background. The screen is read through a terminal emulator.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/e2e_checks.hpp"
#include "support/pty_terminal.hpp"
#include "support/short_waits.hpp"

namespace {

using namespace rt_test;
using Clock = std::chrono::steady_clock;

// The program as the shell is told to run it: at the calendar time with the
// shortest waits, the shell itself on the real clock.
std::string program_command()
{
    // `env` sets the variables for the program alone and leaves the shell's own environment as it
    // is. The single quotes keep the shell from splitting or expanding a value, so neither a value
    // nor the path may hold a single quote.
    std::string command = "env";
    for (const auto& [name, value] : short_wait_environment(3)) {
        command += " '" + name + '=' + value + "'";
    }
    return command + " '" + program_under_test() + "'";
}

const std::string program = program_command();

// Prompts are counted by searching the terminal's output for this text, so a command line or a
// program's output that held it would be counted too.
constexpr std::string_view prompt = "[rt] ";

// An interactive bash with job control on a terminal of its own.
class Shell {
public:
    Shell()
        : terminal(PtyTerminal::Options{"/bin/bash", {"--norc", "--noprofile", "-i"}, environment(), 25, 80})
    {
        // An ASSERT returns from its function and cannot be used in a constructor, so a missing
        // first prompt is only recorded here and the test runs on.
        EXPECT_TRUE(wait_prompt(1)) << printable(terminal.raw());
    }

    std::vector<std::pair<std::string, std::string>> environment() const
    {
        // Together with the options that skip the start-up files, these keep the user's prompt,
        // history and key bindings out of the test, so that the counted prompt is the one given
        // here.
        auto variables = sandbox.environment();
        variables.insert(variables.end(), {{"PS1", std::string(prompt)},
                                           {"PS2", ""},
                                           {"PROMPT_COMMAND", ""},
                                           {"HISTFILE", "/dev/null"},
                                           {"INPUTRC", "/dev/null"}});
        return variables;
    }

    void run(const std::string& line) { terminal.send(line + "\r"); }

    // The n-th prompt since the shell started.
    testing::AssertionResult wait_prompt(std::size_t n, Milliseconds timeout = 5s)
    {
        // The count covers all output since the start. Callers therefore read prompts() before an
        // action and wait for one more, which finds the new prompt even when it came before the
        // wait began.
        if (terminal.wait_until([&] { return terminal.count_in_raw(prompt) >= n; }, timeout)) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "no prompt " << n;
    }
    [[nodiscard]] std::size_t prompts() const { return terminal.count_in_raw(prompt); }

    // The shell's child running the program.
    pid_t program_pid() const
    {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string stat = read_file(entry.path() / "stat");
            // The name stands in parentheses and may itself hold spaces or a ")", so the fields
            // are read from behind the last one: "812 (reaction-timer) T 800" gives state T and
            // parent 800.
            const std::size_t end_of_name = stat.rfind(')');
            if (end_of_name == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(end_of_name + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            // The child keeps its pid while it turns from bash into env and then into the program,
            // so the name is compared as well: the pid is given only once the program itself runs.
            // Its 14 characters fit the 15 that the kernel keeps.
            if (parent == terminal.pid() && read_file(entry.path() / "comm") == "reaction-timer\n") {
                return static_cast<pid_t>(std::stoi(name));
            }
        }
        // Callers have to check for this before they signal: kill with -1 would reach every
        // process the user may signal.
        return -1;
    }

    bool wait_state(pid_t pid, char state, Milliseconds timeout)
    {
        return terminal.wait_until([&] { return process_state(pid) == state; }, timeout);
    }

    // The modes the shell gives a command, as `stty -g` prints them.
    std::string stty(const std::string& name)
    {
        const std::filesystem::path file = sandbox.directory() / name;
        // The prompt after the command shows that stty has ended, so the file is complete when it
        // is read.
        const std::size_t before = prompts();
        run("stty -g > " + file.string());
        EXPECT_TRUE(wait_prompt(before + 1));
        return read_file(file);
    }

    // Declared before the terminal because the terminal's initialiser calls environment(), which
    // reads the sandbox; members are initialised in the order of their declaration.
    Sandbox sandbox;
    PtyTerminal terminal;
};

testing::AssertionResult shows_the_trial_screen(const PtyTerminal& t)
{
    // Rows other than 4 and 5 have to be empty, so leftovers of the shell's output count as a
    // difference. The first difference found becomes the message.
    for (int row = 1; row <= t.rows(); ++row) {
        const std::string expected = row == 4 ? title_row : row == 5 ? wait_row : "";
        if (t.row_text(row) != expected) {
            return testing::AssertionFailure() << "row " << row << ": '" << t.row_text(row) << "'";
        }
    }
    if (t.cursor() != wait_cursor) {
        return testing::AssertionFailure() << "cursor at " << t.cursor().row << ',' << t.cursor().column;
    }
    return every_cell_is(t, green, blue);
}

// The shell turns bracketed paste on for its own prompt: the program's part
// is to have turned it off between `from` and the shell's n-th prompt.
testing::AssertionResult turned_off_before_the_prompt(const PtyTerminal& t, std::string_view off,
                                                      std::size_t from, std::size_t n)
{
    std::size_t prompt_at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        prompt_at = t.raw().find(prompt, i == 0 ? 0 : prompt_at + 1);
        if (prompt_at == std::string::npos) {
            return testing::AssertionFailure() << "no prompt " << n;
        }
    }
    const std::size_t off_at = t.raw().find(off, from);
    if (off_at == std::string::npos || off_at > prompt_at) {
        return testing::AssertionFailure() << printable(off) << " not written before the prompt";
    }
    return testing::AssertionSuccess();
}

// `fg`, and the trial screen painted again within three seconds.
testing::AssertionResult brought_back_by_fg(Shell& shell)
{
    PtyTerminal& t = shell.terminal;
    shell.run("fg");
    // An AssertionResult converts to bool only explicitly, hence the cast in the condition.
    if (t.wait_until([&] { return static_cast<bool>(shows_the_trial_screen(t)); }, 3s)) {
        return testing::AssertionSuccess();
    }
    // Checked once more for its message, which tells what differs on the screen after the timeout.
    return testing::AssertionFailure() << shows_the_trial_screen(t);
}

TEST(InteractiveShell, StopFromOutsideGivesTheTerminalBackAndFgPaintsTheTrialAgain)
{
    Shell shell;
    PtyTerminal& t = shell.terminal;
    // Taken before the program first runs: the modes after the stop and after the end are both
    // compared with these.
    const std::string modes_before = shell.stty("before");
    ASSERT_FALSE(modes_before.empty());

    shell.run(program);
    ASSERT_TRUE(reach_wait(t));
    t.pump(past_type_ahead_flush);
    const pid_t pid = shell.program_pid();
    ASSERT_GT(pid, 0);
    // Counted before the signal is sent; counted later, the prompt that the stop brings could
    // already be included and the wait would be for one too many.
    const std::size_t prompts = shell.prompts();

    ::kill(pid, SIGTSTP);
    ASSERT_TRUE(shell.wait_prompt(prompts + 1)) << "the shell did not get the terminal back";
    EXPECT_EQ(process_state(pid), 'T');
    EXPECT_TRUE(t.pen_is_default()) << "the shell's prompt is in the program's colours";
    EXPECT_TRUE(t.cursor_visible());
    // The first cell of the prompt's row tells which background the shell's text really got,
    // besides the pen's state.
    const rt_test::Cell at_prompt = t.cell(t.cursor().row, 1);
    EXPECT_EQ(at_prompt.background, default_color);
    EXPECT_EQ(shell.stty("stopped"), modes_before);

    ASSERT_TRUE(brought_back_by_fg(shell));
    EXPECT_TRUE(in_raw_mode(t));

    // The trial that was stopped goes on to its tone and can still be measured; it does not have
    // to be started anew.
    ASSERT_TRUE(reach_tone(t));
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, 1, 3s));
    EXPECT_TRUE(t.row_text(7).starts_with("    Your Speed is ")) << t.row_text(7);
    const std::size_t before_quit = shell.prompts();
    t.send("\x1b");
    ASSERT_TRUE(shell.wait_prompt(before_quit + 1));
    EXPECT_EQ(shell.stty("after"), modes_before);
}

TEST(InteractiveShell, StartedInTheBackgroundWaitsStoppedWithoutTouchingTheTerminal)
{
    Shell shell;
    PtyTerminal& t = shell.terminal;
    const std::string modes_before = shell.stty("before");
    // Marks the end of the output so far, so that the searches below see only what came after the
    // start in the background.
    const std::size_t output_before = t.raw().size();

    shell.run(program + " &");
    // The shell is ready again before its background child has become the program, so the pid has
    // to be waited for.
    ASSERT_TRUE(t.wait_until([&] { return shell.program_pid() > 0; }, 3s));
    const pid_t pid = shell.program_pid();
    // The test sends no signal here: the program has to come to a stop by itself while the shell
    // holds the terminal.
    ASSERT_TRUE(shell.wait_state(pid, 'T', 3s)) << "state " << process_state(pid);
    t.pump(200ms);
    // The answer to a query arrives as typed input, and with the program in the background the
    // shell would read it as part of its command line.
    EXPECT_FALSE(t.raw_contains("\x1b[?u", output_before)) << "the terminal was queried";
    EXPECT_FALSE(t.raw_contains(wait_text, output_before));
    EXPECT_EQ(shell.stty("meanwhile"), modes_before);

    shell.run("fg");
    ASSERT_TRUE(reach_wait(t));
    ASSERT_TRUE(t.wait_until([&] { return static_cast<bool>(shows_the_trial_screen(t)); }, 3s))
        << shows_the_trial_screen(t);
    const std::size_t prompts = shell.prompts();
    ::kill(pid, SIGTERM);
    // This run is ended by a signal instead of Esc, and the colours and modes have to be given
    // back all the same.
    ASSERT_TRUE(shell.wait_prompt(prompts + 1));
    EXPECT_TRUE(t.pen_is_default());
    EXPECT_EQ(shell.stty("after"), modes_before);
}

TEST(InteractiveShell, ContinuedInTheBackgroundWaitsStoppedUntilFg)
{
    Shell shell;
    PtyTerminal& t = shell.terminal;
    const std::string modes_before = shell.stty("before");
    shell.run(program);
    ASSERT_TRUE(reach_wait(t));
    const pid_t pid = shell.program_pid();
    ASSERT_GT(pid, 0);
    std::size_t prompts = shell.prompts();
    ::kill(pid, SIGTSTP);
    ASSERT_TRUE(shell.wait_prompt(prompts + 1));

    prompts = shell.prompts();
    const std::size_t output_before_bg = t.raw().size();
    shell.run("bg");
    ASSERT_TRUE(shell.wait_prompt(prompts + 1));
    // Gives anything the continued program might write time to arrive before the output is
    // searched.
    t.pump(300ms);
    ASSERT_TRUE(shell.wait_state(pid, 'T', 3s)) << "state " << process_state(pid);
    EXPECT_FALSE(t.raw_contains(default_look.substr(0, 10), output_before_bg))
        << "written from the background: " << printable(t.raw().substr(output_before_bg));
    EXPECT_EQ(shell.stty("meanwhile"), modes_before);

    ASSERT_TRUE(brought_back_by_fg(shell));
    EXPECT_TRUE(in_raw_mode(t));
}

// A stop while the colours are swapped for the bell: the terminal is given
// back with the screen as it is, and neither the painting after `fg` nor the
// flash's end, which passed while it was stopped, swaps them again.
TEST(InteractiveShell, StopDuringTheBellsFlashGivesTheScreenBackUnswapped)
{
    Shell shell;
    PtyTerminal& t = shell.terminal;
    shell.run(program);
    ASSERT_TRUE(reach_wait(t));
    const pid_t pid = shell.program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(reach_tone(t));
    ASSERT_TRUE(t.wait_until([&] { return static_cast<bool>(every_cell_is(t, blue, green)); }, 1s));
    const std::size_t prompts = shell.prompts();
    const std::size_t stopped_at = t.raw().size();
    ::kill(pid, SIGTSTP);
    ASSERT_TRUE(shell.wait_prompt(prompts + 1));
    EXPECT_TRUE(no_cell_swapped(t)) << "the shell's prompt is on a swapped screen";
    EXPECT_EQ(t.row_text(4), title_row);
    EXPECT_TRUE(turned_off_before_the_prompt(t, paste_off, stopped_at, prompts + 1));
    t.pump(300ms);

    const std::size_t continued_at = t.raw().size();
    ASSERT_TRUE(brought_back_by_fg(shell));
    t.pump(300ms);
    EXPECT_TRUE(every_cell_is(t, green, blue));
    EXPECT_TRUE(bracketed_paste_on(t, continued_at));
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, 1, 3s));
    EXPECT_TRUE(t.row_text(7).starts_with("    Your Speed is ")) << t.row_text(7);
    const std::size_t before_quit = shell.prompts();
    const std::size_t quit_at = t.raw().size();
    t.send("\x1b");
    ASSERT_TRUE(shell.wait_prompt(before_quit + 1));
    EXPECT_TRUE(no_cell_swapped(t));
    EXPECT_TRUE(turned_off_before_the_prompt(t, paste_off, quit_at, before_quit + 1));
}

// A stop while the terminal takes no output (a stalled link), right after the
// bell: the restore's bytes are not taken, so nothing may count as done. Once
// output flows again and the program is brought back, it writes what it owes:
// the screen as it is, and the keyboard protocol pushed no more often than
// popped.
TEST(InteractiveShell, StopOnAStalledTerminalOwesWhatItCouldNotWrite)
{
    Shell shell;
    PtyTerminal& t = shell.terminal;
    t.answer("\x1b[?u", "\x1b[?0u");  // a terminal with the kitty keyboard protocol
    const std::size_t started_at = t.raw().size();
    shell.run(program);
    ASSERT_TRUE(reach_wait(t));
    const pid_t pid = shell.program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(t.wait_until([&] { return t.count_in_raw(kitty_push, started_at) == 1; }, 3s));
    ASSERT_TRUE(reach_tone(t));
    t.pump(30ms);  // the flash has begun; its end is due in a tenth of a second

    const std::string slave_path = "/proc/" + std::to_string(pid) + "/fd/0";
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << slave_path;
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    const std::size_t prompts = shell.prompts();
    ::kill(pid, SIGTSTP);
    const bool stopped = shell.wait_state(pid, 'T', 3s);
    tcflow(slave, TCOON);
    close(slave);
    ASSERT_TRUE(stopped) << "state " << process_state(pid);
    ASSERT_TRUE(shell.wait_prompt(prompts + 1));

    shell.run("fg");
    ASSERT_TRUE(t.wait_until([&] { return t.row_text(4) == title_row && t.row_text(5) == wait_row; }, 3s));
    t.pump(300ms);
    EXPECT_TRUE(every_cell_is(t, green, blue));
    EXPECT_FALSE(t.screen_reversed());
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, 1, 3s));
    const std::size_t before_quit = shell.prompts();
    t.send("\x1b");
    ASSERT_TRUE(shell.wait_prompt(before_quit + 1));
    EXPECT_FALSE(t.screen_reversed()) << "left in reverse video";
    EXPECT_TRUE(no_cell_swapped(t));
    const std::size_t pushes = t.count_in_raw(kitty_push, started_at);
    const std::size_t pops = t.count_in_raw(kitty_pop, started_at);
    EXPECT_EQ(pushes, pops) << "pushed " << pushes << " times, popped " << pops;
    EXPECT_LE(pushes, 2U);
}

// A stop during the buzz: the key typed before it answers the quit prompt,
// and the buzz goes on after `fg` for what it had left.
class StopDuringThePause : public testing::TestWithParam<int> {};

TEST_P(StopDuringThePause, KeepsTheKeysTypedAndTheTimeLeft)
{
    // Long enough to tell the two cases apart: of 3.8 s left, a stop that counted would leave 0.8
    // s, and the limit of 2 s below lies between them.
    constexpr auto stopped_for = 3s;
    Shell shell;
    PtyTerminal& t = shell.terminal;
    shell.run(program);
    ASSERT_TRUE(reach_wait(t));
    t.pump(past_type_ahead_flush);
    // A key before the tone is an early press, which brings the buzz that the stop is to
    // interrupt.
    t.send("a");
    ASSERT_TRUE(t.wait_until([&] { return t.row_text(7) == fool_row; }, 3s)) << t.row_text(7);
    t.pump(1s);
    // Typed while no prompt is shown yet. The test sends no other key afterwards, so a second
    // trial can only come from this one.
    t.send("b");
    t.pump(200ms);
    const pid_t pid = shell.program_pid();
    ASSERT_GT(pid, 0);
    const std::size_t prompts = shell.prompts();

    ::kill(pid, GetParam());
    ASSERT_TRUE(shell.wait_prompt(prompts + 1));
    EXPECT_EQ(process_state(pid), 'T');
    t.pump(stopped_for);

    const std::size_t painted_from = t.raw().size();
    const auto continued = Clock::now();
    shell.run("fg");
    // Row 25 is the terminal's last, and a frame is painted from the top down, so moving there
    // means that the clearing is nearly done. The short wait after it lets the texts follow.
    ASSERT_TRUE(t.wait_until([&] { return t.raw_contains("\x1b[25;1H", painted_from); }, 3s));
    t.pump(100ms);
    EXPECT_EQ(t.row_text(7), fool_row);
    EXPECT_EQ(t.cursor(), (Position{7, 10}));
    EXPECT_TRUE(every_cell_is(t, green, blue));

    ASSERT_TRUE(reach_quit_prompt(t, 1, 10s));
    // About 3.8 s were left; had the stop counted, under one would be.
    EXPECT_GE(Clock::now() - continued, 2s) << "the buzz did not go on for what it had left";
    EXPECT_TRUE(reach_wait(t, 2)) << "the key typed before the stop was lost";
}

// The other two signals also stop a process by default and have to be handled like SIGTSTP. The
// abbreviations, such as TSTP, serve as test names, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Signals, StopDuringThePause, testing::Values(SIGTSTP, SIGTTIN, SIGTTOU),
                         [](const testing::TestParamInfo<int>& tp) {
                             return std::string(sigabbrev_np(tp.param));
                         });

}  // namespace
