/*
 * Runs the program under test in a pseudo-terminal with an environment of its own, and checks what
 * it does there. A Session joins the sandbox's variables, the optional fake clock and the test's
 * extras, then starts the program. The reach_ helpers wait for the stages of a trial in the
 * terminal's output, and run_trial() chains them in that order. The other checks look at the
 * screen, the terminal modes or the process, and those that return an AssertionResult say in it
 * what they found instead.
 */
#include "support/e2e_checks.hpp"

#include "support/short_waits.hpp"

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace rt_test {

std::string program_under_test()
{
    // A variable that is set but empty counts as unset, and the built-in path is used.
    const char* other = std::getenv("REACTION_TIMER_E2E_BINARY");
    return other != nullptr && *other != '\0' ? other : REACTION_TIMER_BINARY;
}

std::vector<std::pair<std::string, std::string>> Sandbox::environment() const
{
    const std::string dir = directory_.path().string();
    // Home, runtime and configuration directories all lie in the sandbox, so the user's own
    // settings are not read or changed. The PulseAudio address is a path in there too, which keeps
    // the program off the user's sound server, and the JACK library is told not to start one.
    return {{"HOME", dir},
            {"XDG_RUNTIME_DIR", dir},
            {"XDG_CONFIG_HOME", dir + "/config"},
            {"PULSE_SERVER", "unix:" + dir + "/no-sound-server"},
            {"JACK_NO_START_SERVER", "1"},
            // A terminal of 256 colours that says nothing of 24-bit ones,
            // whatever the tests themselves run in.
            {"TERM", "xterm-256color"},
            {"COLORTERM", ""},
            {"TERMINFO", ""},
            {"TERMINFO_DIRS", ""},
            // Not inside GNU screen, where the bell is not written.
            {"STY", ""}};
}

std::vector<std::pair<std::string, std::string>> environment_for(const Sandbox& sandbox, Waits waits)
{
    auto environment = sandbox.environment();
    if (waits == Waits::shortest) {
        const auto fake_clock = short_wait_environment(3);
        environment.insert(environment.end(), fake_clock.begin(), fake_clock.end());
    }
    return environment;
}

namespace {

std::vector<std::pair<std::string, std::string>> with(
    std::vector<std::pair<std::string, std::string>> variables,
    const std::vector<std::pair<std::string, std::string>>& extra)
{
    // An extra variable replaces one of the same name instead of standing beside it: TERM=a with
    // the extra TERM=b leaves TERM=b alone. If extra repeats a name, its last value stays.
    for (const auto& variable : extra) {
        std::erase_if(variables, [&](const auto& v) { return v.first == variable.first; });
        variables.push_back(variable);
    }
    return variables;
}

}  // namespace

// The terminal's options are built from sandbox, so that member must be constructed before
// terminal.
Session::Session(int rows, int columns, Waits waits,
                 const std::vector<std::pair<std::string, std::string>>& extra)
    : terminal(PtyTerminal::Options{
          program_under_test(), {}, with(environment_for(sandbox, waits), extra), rows, columns})
{
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 reads as "exited with status
// 1". No status means the process has not ended.
std::string describe(std::optional<int> status)
{
    if (!status) {
        return "still running";
    }
    if (WIFEXITED(*status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(*status));
    }
    if (WIFSIGNALED(*status)) {
        return std::string("killed by ") + sigabbrev_np(WTERMSIG(*status));
    }
    return "wait status " + std::to_string(*status);
}

// Builds the same text as describe(), so that a test can compare the two strings and a failure
// shows both in words.
std::string exited_with(int code)
{
    return "exited with status " + std::to_string(code);
}

// The name comes without its prefix, as in describe(): SIGTERM gives "killed by TERM". The number
// must be that of a real signal, as sigabbrev_np returns null for others.
std::string killed_by(int signal_number)
{
    return std::string("killed by ") + sigabbrev_np(signal_number);
}

// A file that cannot be opened gives an empty string, not an error; process_state() relies on this
// for a process that is gone.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

char process_state(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the name in parentheses, and the name may itself hold spaces or a
    // parenthesis, so the last one is sought: "42 (a) b) S 1" gives S.
    const std::size_t end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '?' : stat[end_of_name + 2];
}

std::string printable(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        // Unsigned, so that bytes from 0x80 up are not taken for negative numbers. Each byte of a
        // multi-byte character is written as its own \x code.
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x1b) {
            out += "\\e";
        } else if (b < 0x20 || b >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// n is a total over the raw output, not a number of new waits: for the third trial of a session
// pass 3. The same holds for the bells and prompts counted below.
testing::AssertionResult reach_wait(PtyTerminal& t, std::size_t n)
{
    if (t.wait_until([&] { return t.count_in_raw(wait_text) >= n; }, 5s)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "trial " << n << " never started; screen row 5: '" << t.row_text(5) << "'";
}

testing::AssertionResult reach_tone(PtyTerminal& t, int n)
{
    // Up to 9 s of wait, and up to 3 s more while the audio device is tried.
    if (t.wait_until([&] { return t.bells() >= n; }, 15s)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no tone " << n << "; row 7: '" << t.row_text(7) << "'";
}

// Success means both that the prompt was written and that the flash is over, so the caller may go
// on to check colours.
testing::AssertionResult reach_quit_prompt(PtyTerminal& t, std::size_t n, Milliseconds timeout)
{
    // As the program writes the prompt, right after selecting its colours: a
    // painting of the whole screen (after the bell's flash, a resize or a
    // continue) has the row's blanks before it, and is not a new prompt.
    const std::string written = "m" + std::string(quit_text);
    if (!t.wait_until([&] { return t.count_in_raw(written) >= n; }, timeout)) {
        return testing::AssertionFailure() << "no quit prompt " << n << "; row 7: '" << t.row_text(7) << "'";
    }
    // A key right at the tone brings the prompt during the bell's flash,
    // which a loaded machine may end late.
    if (!t.wait_until([&] { return static_cast<bool>(no_cell_swapped(t)); }, 1s)) {
        return testing::AssertionFailure() << "the flash never ended: " << no_cell_swapped(t);
    }
    return testing::AssertionSuccess();
}

std::optional<double> reported_speed(const PtyTerminal& t)
{
    static const std::regex line(R"(    Your Speed is ([0-9.]+(E[-+][0-9]+)?) second\.)");
    std::smatch match;
    // Kept in a variable because the match refers to its characters until the number is taken out.
    // The whole row must fit the pattern, so a partly painted line gives no value; "1.5E-2" gives
    // 0.015.
    const std::string row = t.row_text(7);
    if (!std::regex_match(row, match, line)) {
        return std::nullopt;
    }
    return std::stod(match[1].str());
}

// n is the trial's number within the session, counted from 1. A failed ASSERT leaves this function
// only, so a caller that must not go on has to test for a fatal failure itself.
void run_trial(PtyTerminal& t, int n)
{
    ASSERT_TRUE(reach_wait(t, static_cast<std::size_t>(n)));
    ASSERT_TRUE(reach_tone(t, n));
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t, static_cast<std::size_t>(n)));
}

// Rows and columns count from 1. The first cell that differs ends the search and is the one
// reported.
testing::AssertionResult every_cell_is(const PtyTerminal& t, int foreground, int background)
{
    for (int row = 1; row <= t.rows(); ++row) {
        for (int column = 1; column <= t.columns(); ++column) {
            const Cell c = t.cell(row, column);
            if (c.foreground != foreground || c.background != background) {
                return testing::AssertionFailure()
                       << "cell " << row << ',' << column << " ('" << c.text << "') has colours "
                       << c.foreground << " on " << c.background;
            }
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult same_modes(const struct termios& expected, const struct termios& actual)
{
    // Compared field by field. The message lists the four flag words only, so if all its pairs
    // look equal the difference is in the control characters or the speeds.
    if (expected.c_iflag == actual.c_iflag && expected.c_oflag == actual.c_oflag &&
        expected.c_cflag == actual.c_cflag && expected.c_lflag == actual.c_lflag &&
        std::memcmp(expected.c_cc, actual.c_cc, sizeof expected.c_cc) == 0 &&
        cfgetispeed(&expected) == cfgetispeed(&actual) && cfgetospeed(&expected) == cfgetospeed(&actual)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << std::hex << "modes differ: iflag " << expected.c_iflag << '/' << actual.c_iflag << " oflag "
           << expected.c_oflag << '/' << actual.c_oflag << " cflag " << expected.c_cflag << '/'
           << actual.c_cflag << " lflag " << expected.c_lflag << '/' << actual.c_lflag;
}

bool in_raw_mode(const PtyTerminal& t)
{
    const struct termios modes = t.slave_modes();
    // Echo, line editing and signal keys must all be off; any one left on gives false.
    return (modes.c_lflag & (ECHO | ICANON | ISIG)) == 0;
}

// Prepares the program to run under another user's id through setpriv, which needs the right to
// change ids. The other user may be unable to reach the build directory, so the program is copied
// into the sandbox. Call it once per sandbox: a second copy onto the same file throws.
PtyTerminal::Options as_another_user(uid_t user, gid_t group, const Sandbox& sandbox)
{
    namespace fs = std::filesystem;
    constexpr auto readable =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    constexpr auto runnable =
        readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const fs::path bin = sandbox.directory() / "bin";
    fs::create_directory(bin);
    // Set explicitly, so that the umask of the test run cannot shut the other user out.
    fs::permissions(bin, runnable);
    const fs::path program = bin / "reaction-timer";
    fs::copy_file(program_under_test(), program);
    fs::permissions(program, runnable);

    PtyTerminal::Options options{"/usr/bin/setpriv",
                                 {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
                                  "--clear-groups", program.string()},
                                 environment_for(sandbox, Waits::real_clock),
                                 200,
                                 500};
    // Sanitizer options may name a suppressions file the other user cannot read, so it is copied
    // as well. TSAN_OPTIONS=a=1:suppressions=/x/y becomes a=1:suppressions= followed by the path
    // of TSAN_OPTIONS.supp in bin.
    const std::regex sanitizer_options("([A-Z]+SAN_OPTIONS)=(.*)");
    const std::regex suppressions("(^|:)suppressions=([^:]+)");
    for (const std::string& entry : program_environment(options)) {
        std::smatch variable;
        std::smatch file;
        if (!std::regex_match(entry, variable, sanitizer_options)) {
            continue;
        }
        std::string value = variable[2].str();
        if (!std::regex_search(value, file, suppressions)) {
            continue;
        }
        // The copy comes before the replacement below because the match points into value, which
        // that changes. Only the path is replaced; options on either side of it stay.
        const fs::path copy = bin / (variable[1].str() + ".supp");
        fs::copy_file(file[2].str(), copy);
        fs::permissions(copy, readable);
        value.replace(static_cast<std::size_t>(file.position(2)), static_cast<std::size_t>(file.length(2)),
                      copy.string());
        options.environment.emplace_back(variable[1].str(), value);
    }
    // Changes the owner of the directory itself, not of bin and the files in it, which the user
    // reaches through the permissions set above.
    if (chown(sandbox.directory().c_str(), user, group) != 0) {
        throw std::runtime_error("cannot give " + sandbox.directory().string() + " to user " +
                                 std::to_string(user));
    }
    return options;
}

// Uses EXPECT throughout, so one run reports everything that was left unrestored.
void expect_restored(const PtyTerminal& t, bool kitty)
{
    EXPECT_TRUE(same_modes(t.initial_modes(), t.slave_modes()));
    // These sequences must be the very last output, in this order; anything written after them
    // fails the check.
    const std::string tail =
        (kitty ? std::string(kitty_pop) : std::string()) + std::string(paste_off) + std::string(default_look);
    const std::string& raw = t.raw();
    // The size is tested first, since the subtraction would wrap round on output shorter than the
    // tail.
    EXPECT_TRUE(raw.size() >= tail.size() && raw.compare(raw.size() - tail.size(), tail.size(), tail) == 0)
        << "output ends with: " << printable(raw.substr(raw.size() - std::min<std::size_t>(raw.size(), 40)));
    EXPECT_TRUE(t.pen_is_default());
    EXPECT_TRUE(t.cursor_visible());
    EXPECT_FALSE(bracketed_paste_on(t));
    EXPECT_TRUE(no_cell_swapped(t));
}

bool bracketed_paste_on(const PtyTerminal& t, std::size_t from)
{
    const std::size_t on = t.raw().rfind(paste_on);
    const std::size_t off = t.raw().rfind(paste_off);
    // The last switch decides. With on at 10, off at 50 and on at 90 the mode is on, but with from
    // at 100 the answer is false, because nothing switched it on since then.
    return on != std::string::npos && on >= from && (off == std::string::npos || off < on);
}

// Blue on green is how a cell looks during the bell's flash; reach_quit_prompt() polls this to
// learn that the flash has ended.
testing::AssertionResult no_cell_swapped(const PtyTerminal& t)
{
    for (int row = 1; row <= t.rows(); ++row) {
        for (int column = 1; column <= t.columns(); ++column) {
            const Cell c = t.cell(row, column);
            if (c.foreground == blue && c.background == green) {
                return testing::AssertionFailure() << "cell " << row << ',' << column << " is blue on green";
            }
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace rt_test
