// The real program on a pseudo-terminal meeting what real terminals and
// systems do: signals of every kind, a terminal that stops reading, a window
// resized, a late keyboard-protocol reply, TERM=dumb, a closed standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_checks.hpp"
#include "support/pty_terminal.hpp"
#include "support/short_waits.hpp"

namespace {

using namespace rt_test;
using Clock = std::chrono::steady_clock;

std::string signal_name(const testing::TestParamInfo<int>& tp)
{
    return sigabbrev_np(tp.param);
}

// ---------------------------------------------------------------------------
// Every signal whose default action ends a program ends it the same way, with
// the terminal given back first.

class EndingSignal : public testing::TestWithParam<int> {
protected:
    // Some of these dump core by default; no core is left behind.
    static void SetUpTestSuite()
    {
        struct rlimit limit {};
        getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = 1;  // below a page: no core file, and no core piped to a handler
        setrlimit(RLIMIT_CORE, &limit);
    }
};

TEST_P(EndingSignal, RestoresTheTerminalAndDiesOfIt)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    t.pump(past_type_ahead_flush);
    t.kill(GetParam());
    EXPECT_EQ(describe(t.wait_exit(2s)), killed_by(GetParam()));
    expect_restored(t);
    EXPECT_EQ(t.row_text(5), wait_row) << "the screen was not kept";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         testing::Values(SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                         SIGXCPU, SIGXFSZ, SIGPWR, SIGSTKFLT),
                         signal_name);

TEST(IgnoredSignal, SigpipeChangesNothing)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    t.kill(SIGPIPE);
    t.pump(300ms);
    ASSERT_TRUE(t.running()) << describe(t.wait_exit(0ms));
    EXPECT_TRUE(in_raw_mode(t));
}

// ---------------------------------------------------------------------------
// A terminal that has stopped reading (a stalled link, a frozen emulator)
// with a window so large that the first frame cannot be written.

// The process's state once it has ended, or a second on: read from /proc
// alone, so that nothing the terminal holds back is read.
char state_within_a_second(pid_t pid)
{
    const auto start = Clock::now();
    while (process_state(pid) != 'Z' && Clock::now() - start < 1s) {
        std::this_thread::sleep_for(5ms);
    }
    return process_state(pid);
}

// Half a second of nothing read from the program, then the signal, which
// ends it within a second and leaves the terminal's modes as they were.
void expect_signal_ends_it_within_a_second(PtyTerminal& t, int signal_number)
{
    std::this_thread::sleep_for(500ms);  // nothing is read meanwhile
    ASSERT_NE(process_state(t.pid()), 'Z') << describe(t.wait_exit(0ms));

    t.kill(signal_number);
    EXPECT_EQ(state_within_a_second(t.pid()), 'Z') << "still running a second after the signal";
    EXPECT_EQ(describe(t.wait_exit(3s)), killed_by(signal_number));
    EXPECT_TRUE(same_modes(t.initial_modes(), t.slave_modes()));
}

class PausedReader : public testing::TestWithParam<int> {};

TEST_P(PausedReader, SignalEndsTheProgramWithinASecond)
{
    Session s(200, 500);
    ASSERT_NO_FATAL_FAILURE(expect_signal_ends_it_within_a_second(s.terminal, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Signals, PausedReader, testing::Values(SIGTERM, SIGINT, SIGHUP), signal_name);

// Under su or sudo -u the terminal belongs to another user, so its path
// cannot be opened again; the program still writes without blocking.
TEST(PausedReaderOfAnotherUser, SigtermEndsTheProgramWithinASecond)
{
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    }
    constexpr uid_t nobody = 65534;
    Sandbox sandbox;
    PtyTerminal t(as_another_user(nobody, nobody, sandbox));
    ASSERT_NO_FATAL_FAILURE(expect_signal_ends_it_within_a_second(t, SIGTERM));
}

// The summary is printed after the terminal is given back, on the shared
// standard output, which blocks while the terminal takes nothing.
TEST(PausedReaderAtTheSummary, SigtermEndsTheProgramWithinASecond)
{
    Sandbox sandbox;
    PtyTerminal t(
        PtyTerminal::Options{program_under_test(), {"--summary"}, environment_for(sandbox, Waits::shortest)});
    ASSERT_TRUE(reach_tone(t));
    t.pump(200ms);
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t));

    const std::string slave_path = "/proc/" + std::to_string(t.pid()) + "/fd/0";
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << slave_path;
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);  // the terminal takes no more output
    t.send("\x1b");
    std::this_thread::sleep_for(1s);  // past the half second the restore waits
    const char state = process_state(t.pid());

    t.kill(SIGTERM);
    const char state_after = state_within_a_second(t.pid());
    tcflow(slave, TCOON);
    close(slave);
    EXPECT_EQ(state, 'S') << "the summary was not held back by the stopped terminal";
    EXPECT_EQ(state_after, 'Z') << "still running a second after the signal";
    EXPECT_EQ(describe(t.wait_exit(3s)), killed_by(SIGTERM));
}

// ---------------------------------------------------------------------------
// A window resized at the quit prompt is painted again at once.

struct ResizeCase {
    const char* name;
    int rows;
    int columns;
};

void PrintTo(const ResizeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Resizes the window and waits for the program to paint its last row.
testing::AssertionResult resize_and_see_it_painted(PtyTerminal& t, int rows, int columns)
{
    const std::size_t from = t.raw().size();
    t.resize(rows, columns);
    const std::string last_row = "\x1b[" + std::to_string(rows) + ";1H";
    if (!t.wait_until([&] { return t.raw_contains(last_row, from); }, 2s)) {
        return testing::AssertionFailure() << "not painted again at " << rows << 'x' << columns;
    }
    t.pump(100ms);
    return testing::AssertionSuccess();
}

class ResizeAtTheQuitPrompt : public testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeAtTheQuitPrompt, PaintsTheScreenAgainAtTheNewSize)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    t.pump(100ms);
    std::vector<std::string> rows;
    for (int row = 1; row <= t.rows(); ++row) {
        rows.push_back(t.row_text(row));
    }

    ASSERT_TRUE(resize_and_see_it_painted(t, GetParam().rows, GetParam().columns));
    EXPECT_TRUE(every_cell_is(t, green, blue));
    for (int row = 1; row <= t.rows(); ++row) {
        const std::string before = row <= static_cast<int>(rows.size()) ? rows[row - 1] : "";
        EXPECT_EQ(t.row_text(row), before.substr(0, static_cast<std::size_t>(GetParam().columns)))
            << "row " << row;
    }
    EXPECT_EQ(t.cursor(), quit_cursor);
    EXPECT_TRUE(t.running());
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    expect_restored(t);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeAtTheQuitPrompt,
                         testing::Values(ResizeCase{"Larger", 40, 120}, ResizeCase{"Smaller", 12, 60}),
                         [](const testing::TestParamInfo<ResizeCase>& tp) { return tp.param.name; });

// A window shrunk below the texts during the wait and grown again shows them
// whole, and the result is written beside them.

class ShrunkBelowTheTexts : public testing::TestWithParam<ResizeCase> {};

TEST_P(ShrunkBelowTheTexts, GrownAgainShowsThemWholeAndTheResultBesideThem)
{
    Session s(24, 80);
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    ASSERT_TRUE(resize_and_see_it_painted(t, GetParam().rows, GetParam().columns));
    ASSERT_TRUE(t.running()) << describe(t.wait_exit(0ms));
    // Under ThreadSanitizer a signal in the wait may be taken a second late,
    // and the tone may have come by now; nothing is written until the key.
    ASSERT_TRUE(resize_and_see_it_painted(t, 38, 132));
    EXPECT_EQ(t.row_text(4), title_row);
    EXPECT_EQ(t.row_text(5), wait_row);
    EXPECT_EQ(t.cursor(), wait_cursor);
    // Or, with the tone come, once the bell's flash is over.
    EXPECT_TRUE(t.wait_until([&] { return static_cast<bool>(every_cell_is(t, green, blue)); }, 1s))
        << every_cell_is(t, green, blue);

    ASSERT_TRUE(reach_tone(t));
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t));
    t.pump(100ms);
    EXPECT_EQ(t.row_text(4), title_row);
    EXPECT_EQ(t.row_text(5), wait_row);
    EXPECT_TRUE(reported_speed(t)) << t.row_text(7);
    EXPECT_EQ(t.row_text(8), quit_row);
    EXPECT_EQ(t.cursor(), quit_cursor);
    EXPECT_TRUE(every_cell_is(t, green, blue));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShrunkBelowTheTexts,
                         testing::Values(ResizeCase{"Narrow", 6, 24}, ResizeCase{"TwoRows", 2, 80},
                                         ResizeCase{"OneCell", 1, 1}),
                         [](const testing::TestParamInfo<ResizeCase>& tp) { return tp.param.name; });

// SIGSTOP cannot be caught, so nothing is given back at the stop; whatever
// ran meanwhile may have written over the screen, so it is painted again.
TEST(Sigstop, ContinuingPaintsTheScreenAgain)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    t.pump(100ms);
    t.kill(SIGSTOP);
    ASSERT_TRUE(t.wait_stopped(2s));
    const std::size_t from = t.raw().size();
    t.kill(SIGCONT);
    ASSERT_TRUE(t.wait_until([&] { return t.raw_contains("\x1b[25;1H", from); }, 2s)) << "not painted again";
    t.pump(100ms);
    EXPECT_EQ(t.row_text(8), quit_row);
    EXPECT_EQ(t.cursor(), quit_cursor);
    EXPECT_TRUE(every_cell_is(t, green, blue));
}

// ---------------------------------------------------------------------------
// A keyboard-protocol reply long after start-up (typed, pasted, or from a
// slow multiplexer) does not turn the protocol on: Esc still quits.

class LateKittyReply : public testing::TestWithParam<bool> {};

TEST_P(LateKittyReply, IsIgnoredAndEscStillQuits)
{
    const bool at_the_wait = GetParam();
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    t.pump(past_type_ahead_flush);
    if (at_the_wait) {
        t.send("\x1b[?1u");
    }
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    EXPECT_TRUE(reported_speed(t)) << "the reply read as a key: " << t.row_text(7);
    if (!at_the_wait) {
        t.send("\x1b[?1u");
    }
    t.pump(300ms);
    EXPECT_FALSE(t.raw_contains(kitty_push));
    ASSERT_TRUE(t.running()) << "the reply read as a key";
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    expect_restored(t);
}

INSTANTIATE_TEST_SUITE_P(When, LateKittyReply, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& tp) {
                             return tp.param ? "AtTheWait" : "AtTheQuitPrompt";
                         });

// ---------------------------------------------------------------------------
// Where the terminal cannot show what the program writes, it ends at once.

TEST(DumbTerminal, EndsWithOneLineBeforeTouchingTheTerminal)
{
    Session s(25, 80, Waits::shortest, {{"TERM", "dumb"}});
    PtyTerminal& t = s.terminal;
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(1));
    // Standard error is the terminal too: the message is all it shows.
    EXPECT_EQ(t.raw().find('\x1b'), std::string::npos) << printable(t.raw());
    EXPECT_EQ(std::count(t.raw().begin(), t.raw().end(), '\n'), 1) << printable(t.raw());
    EXPECT_TRUE(t.raw().starts_with("reaction-timer: ")) << printable(t.raw());
    EXPECT_TRUE(same_modes(t.initial_modes(), t.slave_modes()));
}

// ---------------------------------------------------------------------------
// Started with standard error closed, in a /dev/shm of its own where the
// audio libraries keep shared files: no library file may become standard
// error and take the libraries' messages.

// A newline-ended run of printable text, as a diagnostic would leave.
bool holds_text(const std::string& bytes)
{
    static const std::regex line("[ -~]{16,}\n");
    return std::regex_search(bytes, line);
}

TEST(ClosedStandardError, StaysOnDevNullAndNoSharedFileGetsText)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private /dev/shm needs a mount namespace (root)";
    }
    // The fake calendar clock is given to the program alone, through env.
    std::vector<std::string> arguments = {"--mount", "--propagation",
                                          "private", "/bin/sh",
                                          "-c",      "mount -t tmpfs rt-shm /dev/shm && exec env \"$@\" 2>&-",
                                          "sh"};
    for (const auto& [name, value] : short_wait_environment(3)) {
        arguments.push_back(name + '=' + value);
    }
    arguments.push_back(program_under_test());
    Sandbox sandbox;
    PtyTerminal t(PtyTerminal::Options{"/usr/bin/unshare", arguments, sandbox.environment(), 25, 80});
    ASSERT_TRUE(reach_wait(t)) << printable(t.raw());
    ASSERT_TRUE(reach_tone(t));  // the audio libraries have been tried by now

    const std::string process = "/proc/" + std::to_string(t.pid());
    EXPECT_EQ(std::filesystem::read_symlink(process + "/fd/2"), "/dev/null");
    const std::filesystem::path shm = process + "/root/dev/shm";
    ASSERT_TRUE(std::filesystem::exists(shm));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shm)) {
        if (entry.is_regular_file()) {
            EXPECT_FALSE(holds_text(read_file(entry.path()))) << entry.path();
        }
    }
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t));
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
}

// ---------------------------------------------------------------------------
// The trial's colours at the depth the terminal declares, and the flash in
// them: green #00aa00 on blue #0000aa where it takes 24-bit colours, the
// 256-colour cube's nearest (34 on 19), the ANSI colours (2 on 4) otherwise.

struct DepthCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    bool direct;  // the colours read as #RRGGBB, else as palette indexes
    long green;
    long blue;
    // A compiled entry from the unit tests' fixtures put in ~/.terminfo
    // under TERM's name, which no system directory has.
    const char* own_entry = nullptr;
};

void PrintTo(const DepthCase& c, std::ostream* out)
{
    *out << c.name;
}

testing::AssertionResult every_cell_in(const PtyTerminal& t, const DepthCase& c, long foreground,
                                       long background)
{
    for (int row = 1; row <= t.rows(); ++row) {
        for (int column = 1; column <= t.columns(); ++column) {
            const rt_test::Cell cell = t.cell(row, column);
            const long shown_foreground = c.direct ? cell.foreground_rgb : cell.foreground;
            const long shown_background = c.direct ? cell.background_rgb : cell.background;
            if (shown_foreground != foreground || shown_background != background) {
                return testing::AssertionFailure()
                       << "cell " << row << ',' << column << " has colours " << std::hex << shown_foreground
                       << " on " << shown_background;
            }
        }
    }
    return testing::AssertionSuccess();
}

class ColourDepths : public testing::TestWithParam<DepthCase> {};

TEST_P(ColourDepths, TheTrialAndItsFlashInTheTerminalsColours)
{
    const DepthCase& c = GetParam();
    Sandbox sandbox;
    if (c.own_entry != nullptr) {
        const std::string term = c.environment.at(0).second;
        const std::filesystem::path folder = sandbox.directory() / ".terminfo" / term.substr(0, 1);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(std::filesystem::path(TERMINFO_FIXTURES) / c.own_entry, folder / term);
    }
    auto environment = environment_for(sandbox, Waits::shortest);
    for (const auto& [name, value] : c.environment) {
        std::erase_if(environment, [&](const auto& variable) { return variable.first == name; });
        environment.emplace_back(name, value);
    }
    PtyTerminal t(PtyTerminal::Options{program_under_test(), {}, environment});
    ASSERT_TRUE(reach_wait(t));
    EXPECT_TRUE(every_cell_in(t, c, c.green, c.blue));
    ASSERT_TRUE(reach_tone(t));
    EXPECT_TRUE(t.wait_until([&] { return static_cast<bool>(every_cell_in(t, c, c.blue, c.green)); }, 1s))
        << "no flash: " << every_cell_in(t, c, c.blue, c.green);
    EXPECT_TRUE(t.wait_until([&] { return static_cast<bool>(every_cell_in(t, c, c.green, c.blue)); }, 1s))
        << "not back from the flash: " << every_cell_in(t, c, c.green, c.blue);
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t));
    t.pump(200ms);
    EXPECT_TRUE(every_cell_in(t, c, c.green, c.blue));
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    expect_restored(t);
}

constexpr long pc_green = 0x00aa00;
constexpr long pc_blue = 0x0000aa;

INSTANTIATE_TEST_SUITE_P(
    Terminals, ColourDepths,
    testing::Values(
        DepthCase{"Truecolor", {{"COLORTERM", "truecolor"}}, true, pc_green, pc_blue},
        DepthCase{"TwentyFourBit", {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, true, pc_green, pc_blue},
        DepthCase{
            "OwnDirectColourEntry", {{"TERM", "rt-test-direct"}}, true, pc_green, pc_blue, "xterm-direct"},
        DepthCase{"TwoFiveSix", {}, false, 34, 19},
        DepthCase{"TmuxInsideATruecolorTerminal",
                  {{"TERM", "tmux-256color"}, {"COLORTERM", "truecolor"}},
                  false,
                  34,
                  19},
        // screen draws the 256 colours at the outer terminal's depth.
        DepthCase{"ScreenInsideATruecolorTerminal",
                  {{"TERM", "screen"}, {"COLORTERM", "truecolor"}},
                  false,
                  34,
                  19},
        DepthCase{"Eight", {{"TERM", "xterm"}}, false, 2, 4},
        DepthCase{"LinuxConsole", {{"TERM", "linux"}}, false, 2, 4},
        DepthCase{"NoEntry", {{"TERM", "no-such-terminal"}}, false, 2, 4}),
    [](const testing::TestParamInfo<DepthCase>& tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// Bracketed paste: on while the program runs, so that a terminal sends pasted
// text between markers instead of warning of it; the text is keys all the same.

TEST(BracketedPaste, IsOnWhileRunningAndAPasteIsAKey)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    EXPECT_TRUE(bracketed_paste_on(t));
    ASSERT_TRUE(reach_tone(t));
    t.send("\x1b[200~pasted\x1b[201~");
    ASSERT_TRUE(reach_quit_prompt(t, 1, 3s)) << "the paste was not a key";
    EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
    t.pump(200ms);
    EXPECT_EQ(t.count_in_raw(wait_text), 1U) << "the rest of the paste started another trial";
    t.send("\x1b[200~n\x1b[201~");
    EXPECT_TRUE(reach_wait(t, 2)) << "a paste at the quit prompt is not a key";
    t.send("\x03");
    t.wait_exit(3s);
    expect_restored(t);
}

}  // namespace
