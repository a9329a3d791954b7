#pragma once
// What the end-to-end tests look for in the real program run on a
// PtyTerminal: the texts and colours of its screen, the stages of a trial
// found in its output, how it ended, and the terminal as it left it. The
// program runs with a home and sound server address of its own, so that no
// sound server is found (every tone is the terminal bell) and nothing of the
// user's is touched.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pty_terminal.hpp"
#include "support/screen_texts.hpp"
#include "support/temporary_directory.hpp"

namespace rt_test {

using namespace std::chrono_literals;

inline const std::string title_row = "    Test your speed.";
inline const std::string wait_row = "    " + std::string(wait_prompt);
inline const std::string quit_row = "    " + std::string(quit_text);
inline const std::string fool_row = "    Fool!";
inline const std::string wait_text = std::string(wait_prompt) + "\r\n";
inline constexpr std::string_view kitty_push = "\x1b[>1u";
inline constexpr std::string_view kitty_pop = "\x1b[<u";
inline constexpr std::string_view paste_on = "\x1b[?2004h";
inline constexpr std::string_view paste_off = "\x1b[?2004l";
// The trial's colours as a terminal of 256 colours (TERM=xterm-256color, the
// tests' own) is asked for them: the cube's nearest to #00aa00 and #0000aa.
inline constexpr int green = 34;
inline constexpr int blue = 19;
inline constexpr Position wait_cursor{6, 1};
inline constexpr Position quit_cursor{8, 5 + static_cast<int>(quit_text.size())};
// Keys typed before a trial's wait has begun are thrown away just after its
// prompt is shown; a key meant for the wait is typed this long after it.
inline constexpr Milliseconds past_type_ahead_flush{300};

// The program the tests run: the one built here, unless
// REACTION_TIMER_E2E_BINARY names another.
std::string program_under_test();

// A private directory for the program's home and runtime files, removed
// with it.
class Sandbox {
public:
    [[nodiscard]] const std::filesystem::path& directory() const { return directory_.path(); }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const;

private:
    TemporaryDirectory directory_{"rt-e2e"};
};

// Whether the program starts at a calendar time whose first trials wait two
// seconds each, or at the real time with its real random waits.
enum class Waits { shortest, real_clock };

// The sandbox's environment, with the fake calendar clock for short waits.
std::vector<std::pair<std::string, std::string>> environment_for(const Sandbox& sandbox, Waits waits);

// The program on a terminal of its own, ended with the test. `extra`
// variables are added to its environment, or replace those of the same name.
struct Session {
    explicit Session(int rows = 25, int columns = 80, Waits waits = Waits::shortest,
                     const std::vector<std::pair<std::string, std::string>>& extra = {});
    explicit Session(Waits waits) : Session(25, 80, waits) {}

    Sandbox sandbox;
    PtyTerminal terminal;
};

// The program run as another user, wherever the build tree stands (a clone
// in root's home, mode 0700, is out of every other user's reach): a copy of
// it in the sandbox, which that user is given, beside copies of the files the
// sanitizers' options name.
PtyTerminal::Options as_another_user(uid_t user, gid_t group, const Sandbox& sandbox);

// A wait status in words: "exited with status 0", "killed by TERM".
std::string describe(std::optional<int> status);
std::string exited_with(int code);
std::string killed_by(int signal_number);
// The whole of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The state letter of /proc/PID/stat: R, S, T (stopped), Z (ended, not yet
// waited for); '?' when there is no such process.
char process_state(pid_t pid);

// Control bytes spelt out.
std::string printable(std::string_view bytes);

// The program's own stages, found in what it has written: the n-th trial's
// wait, the n-th tone (the bell), the n-th quit prompt (with the bell's flash
// over).
testing::AssertionResult reach_wait(PtyTerminal& t, std::size_t n = 1);
testing::AssertionResult reach_tone(PtyTerminal& t, int n = 1);
testing::AssertionResult reach_quit_prompt(PtyTerminal& t, std::size_t n = 1, Milliseconds timeout = 15s);

// The number on the result line (row 7), if it shows one.
std::optional<double> reported_speed(const PtyTerminal& t);

// A whole timed trial up to the quit prompt: a key right after the tone.
void run_trial(PtyTerminal& t, int n = 1);

testing::AssertionResult every_cell_is(const PtyTerminal& t, int foreground, int background);
// No cell in the flash's colours (blue on green).
testing::AssertionResult no_cell_swapped(const PtyTerminal& t);
// Bracketed paste switched on, at or after offset `from` of the output, and
// not off since.
bool bracketed_paste_on(const PtyTerminal& t, std::size_t from = 0);
testing::AssertionResult same_modes(const struct termios& expected, const struct termios& actual);
bool in_raw_mode(const PtyTerminal& t);

// The terminal as it was before the program: its modes, the default pen, a
// visible cursor, bracketed paste off, no cell left in the flash's colours,
// and the look reset as the very last thing written.
void expect_restored(const PtyTerminal& t, bool kitty = false);

}  // namespace rt_test
