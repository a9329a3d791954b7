// The real program on a pseudo-terminal, seen through a terminal emulator.
// No sound server is reachable, so every tone falls back to the terminal bell,
// which is how a test hears it.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/e2e_checks.hpp"
#include "support/pty_terminal.hpp"

namespace {

using namespace rt_test;
using Clock = std::chrono::steady_clock;

// Computed once, before main runs, so the child forked in NotATerminal has the path ready and
// needs no work between fork and execl.
const std::string program = program_under_test();

// ---------------------------------------------------------------------------
// The screen of a trial at the usual size and at a large one.

struct Size {
    // Rows come first here, as in the Session arguments, while the printed form puts columns
    // first: Size{25, 80} shows as 80x25.
    int rows;
    int columns;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Size.
void PrintTo(const Size& size, std::ostream* out)
{
    *out << size.columns << 'x' << size.rows;
}

// A parameterized test's name may hold only letters, digits and underscores, which is why the two
// numbers are joined by an x: "80x25".
std::string size_name(const testing::TestParamInfo<Size>& tp)
{
    return std::to_string(tp.param.columns) + "x" + std::to_string(tp.param.rows);
}

class TrialScreen : public testing::TestWithParam<Size> {};

// Checks the screen at two moments of one trial: while waiting, when only rows 4 and 5 hold text,
// and at the quit prompt, when rows 7 and 8 have joined them and nothing painted earlier has
// changed.
TEST_P(TrialScreen, PaintsEveryCellAndPlacesTextsAndCursor)
{
    Session s(GetParam().rows, GetParam().columns);
    PtyTerminal& t = s.terminal;

    ASSERT_TRUE(reach_wait(t));
    EXPECT_TRUE(every_cell_is(t, green, blue));
    for (int row = 1; row <= t.rows(); ++row) {
        // Rows count from 1. The two texts have fixed rows whatever the terminal's size; every
        // other row has to be blank, including those a taller terminal adds.
        const std::string expected = row == 4 ? title_row : row == 5 ? wait_row : "";
        EXPECT_EQ(t.row_text(row), expected) << "row " << row;
    }
    EXPECT_EQ(t.cursor(), wait_cursor);

    ASSERT_TRUE(reach_tone(t));
    EXPECT_EQ(t.row_text(7), "") << "the terminal's answers to the queries read as an early key";
    // The tone must leave the cursor where the wait put it.
    EXPECT_EQ(t.cursor(), wait_cursor);
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t));
    // The helper can return as soon as the prompt is recognized. The checks below want the settled
    // screen, so whatever is still on its way gets a moment to arrive.
    t.pump(100ms);

    EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
    EXPECT_EQ(t.row_text(8), quit_row);
    EXPECT_EQ(t.row_text(4), title_row);
    EXPECT_EQ(t.row_text(5), wait_row);
    EXPECT_EQ(t.row_text(6), "");
    EXPECT_EQ(t.cursor(), quit_cursor);
    EXPECT_TRUE(every_cell_is(t, green, blue));
    // Painting the bottom right cell can make a terminal scroll by a line. A count of zero shows
    // that the whole screen was filled without that.
    EXPECT_EQ(t.scrolled_off(), 0);
    EXPECT_TRUE(t.running());
}

INSTANTIATE_TEST_SUITE_P(Sizes, TrialScreen, testing::Values(Size{25, 80}, Size{60, 200}), size_name);

// A terminal too small for the texts' rows: positions off the screen are not
// moved to its edge, the program just goes on.
TEST(TinyTerminal, CompletesATrialAndQuits)
{
    // Six rows hold the title and the wait text on rows 4 and 5 but not the speed and the prompt,
    // which belong on rows 7 and 8.
    Session s(6, 30);
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    t.pump(100ms);
    EXPECT_TRUE(every_cell_is(t, green, blue));
    // The escape sequence is a cursor move to row 7, column 5. It is looked for in the raw bytes
    // because a terminal may clamp such a move to its last row, and the screen alone would not
    // show that it was sent.
    EXPECT_FALSE(t.raw_contains("\x1b[7;5H")) << "row 7 of 6 was addressed";
    EXPECT_FALSE(t.raw_contains("\x1b[8;5H")) << "row 8 of 6 was addressed";
    // Both texts went where the cursor was, at the start of a line.
    std::vector<std::string> rows;
    // All the rows are gathered because the place of the speed text depends on how far the later
    // output scrolled it.
    for (int row = 1; row <= t.rows(); ++row) {
        rows.push_back(t.row_text(row));
    }
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
        return r.starts_with("Your Speed is ");
    })) << testing::PrintToString(rows);
    // The vector counts from 0, so rows[4] is screen row 5. At 30 columns the prompt breaks after
    // "other to", 29 characters and a blank, and "continue..." lands on row 6, the last one.
    EXPECT_EQ(rows[4], "Press <Esc> to quit, other to");
    EXPECT_EQ(rows[5], "continue...");
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    expect_restored(t);
}

// ---------------------------------------------------------------------------
// The random wait, at the calendar time the other tests start the program at:
// two seconds in each of the first three trials, timed by the real clock.

TEST(ShortWaits, TheFirstThreeTrialsWaitTwoSeconds)
{
    // One session serves all three trials, since the waits under test are those of successive
    // trials in a single run.
    Session s;
    PtyTerminal& t = s.terminal;
    for (int n = 1; n <= 3; ++n) {
        // The second argument counts how often the text has appeared since the start. Without it,
        // the first trial's text would satisfy the second and third rounds at once.
        ASSERT_TRUE(reach_wait(t, static_cast<std::size_t>(n)));
        // Taken when the test sees the text, which is a little after the program wrote it, so the
        // measured wait can come out slightly short of two seconds.
        const auto shown = Clock::now();
        ASSERT_TRUE(reach_tone(t, n));
        const auto waited = Clock::now() - shown;
        // The lower bound leaves 100 ms for that lag. The upper one leaves 900 ms for a slow
        // machine and still tells a wait of two seconds from one of three.
        EXPECT_GE(waited, 1900ms) << "trial " << n;
        EXPECT_LT(waited, 2900ms) << "trial " << n;
        t.send("x");
        ASSERT_TRUE(reach_quit_prompt(t, static_cast<std::size_t>(n)));
        EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
        // The first two trials end with an ordinary key, which starts the next one; the third ends
        // with Esc, which lets the program exit.
        t.send(n < 3 ? "n" : "\x1b");
    }
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
}

// ---------------------------------------------------------------------------
// The reaction time.

class ReactionTime : public testing::TestWithParam<int> {};

// Plays a person who reacts after a known delay, then compares the speed the program prints with
// that delay.
TEST_P(ReactionTime, IsTheDelayBetweenToneAndKey)
{
    // The parameter is in milliseconds and the printed speed in seconds: 300 becomes 0.3.
    const double delay = GetParam() / 1000.0;
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    ASSERT_TRUE(reach_tone(t));
    // The delay starts when the test notices the tone, not when the program sounded it, so the
    // program's figure tends to be the larger one.
    t.pump(Milliseconds(GetParam()));
    t.send("k");
    ASSERT_TRUE(reach_quit_prompt(t));

    const std::optional<double> speed = reported_speed(t);
    // The value is dereferenced below, so an unreadable row 7 has to end the test here.
    ASSERT_TRUE(speed) << "row 7: '" << t.row_text(7) << "'";
    // Hundredths are truncated at both readings; the rest is scheduling.
    EXPECT_GE(*speed, delay - 0.02);
    // For a delay of 300 ms the accepted range is 0.28 to 0.6 s, for 1250 ms it is 1.23 to 1.55 s,
    // so the two cases cannot pass with the same fixed answer.
    EXPECT_LE(*speed, delay + 0.3);
}

INSTANTIATE_TEST_SUITE_P(Delays, ReactionTime, testing::Values(300, 1250),
                         [](const testing::TestParamInfo<int>& tp) {
                             return std::to_string(tp.param) + "ms";
                         });

// At the reaction the byte 0x03 counts as the awaited key and yields a speed. During the wait the
// same byte ends the program with SIGINT, as the CtrlCInTheWait case of Break expects.
TEST(ReactionKey, CtrlCIsAKeyLikeAnyOther)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    ASSERT_TRUE(reach_tone(t));
    t.send("\x03");
    ASSERT_TRUE(reach_quit_prompt(t, 1, 3s));
    EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
    // A death that follows the prompt with some delay would slip past a check made at once.
    t.pump(300ms);
    // The streamed part is evaluated only when the assertion fails; it then tells how the program
    // ended.
    ASSERT_TRUE(t.running()) << describe(t.wait_exit(0ms));
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
}

// ---------------------------------------------------------------------------
// The flash at the bell: many terminals make no sound for it, so for about a
// tenth of a second as the bell rings the whole screen is painted with each
// cell's two colours swapped, then painted again as it was, leaving the
// cells' contents and the cursor alone.

constexpr std::string_view painting_from_the_top = "\x1b[1;1H";

// Compares texts, then cursor, then colours, and reports the first that differs. Callers use it
// both as a condition to wait for and, streamed after a failed wait, as the explanation of what
// the screen shows instead.
testing::AssertionResult shows_the_wait_screen(const PtyTerminal& t, int foreground, int background)
{
    if (t.row_text(4) != title_row || t.row_text(5) != wait_row) {
        return testing::AssertionFailure()
               << "rows 4, 5: '" << t.row_text(4) << "', '" << t.row_text(5) << "'";
    }
    if (t.cursor() != wait_cursor) {
        return testing::AssertionFailure() << "cursor at " << t.cursor().row << ',' << t.cursor().column;
    }
    return every_cell_is(t, foreground, background);
}

// Measures the flash from the raw output: finds the bell, the swapped painting behind it and the
// normal painting after that, and takes the time between the arrivals of the two paintings.
TEST(BellFlash, SwapsTheWholeScreensColoursForATenthAtTheBell)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_tone(t));
    // The offset of the first bell is the starting point for the searches below; paintings sent
    // before it belong to the wait screen.
    const std::size_t bell = t.raw().find('\a');
    // The cast makes the predicate return a plain bool instead of an AssertionResult. When the
    // wait fails, the screen is examined anew for the message.
    ASSERT_TRUE(t.wait_until([&] { return static_cast<bool>(shows_the_wait_screen(t, blue, green)); }, 1s))
        << shows_the_wait_screen(t, blue, green);
    const std::size_t on = t.raw().find(painting_from_the_top, bell);
    // The painting must be the very next byte after the bell, with nothing written between the
    // two.
    EXPECT_EQ(on, bell + 1) << "the flash does not start with the bell";
    // Waiting for the normal colours makes sure the second painting has arrived before its offset
    // is looked up.
    ASSERT_TRUE(t.wait_until([&] { return static_cast<bool>(shows_the_wait_screen(t, green, blue)); }, 2s))
        << shows_the_wait_screen(t, green, blue);
    // Starting one byte further on keeps the search from finding the swapped painting again.
    const std::size_t off = t.raw().find(painting_from_the_top, on + 1);
    ASSERT_NE(off, std::string::npos);
    const double length = t.time_of(off) - t.time_of(on);
    std::cout << "colours swapped for " << length * 1e3 << " ms\n";
    // The end is timed from the clock's start, the swapped painting goes out
    // once it is rendered: a slow (sanitized) program's flash is a few
    // milliseconds short of the tenth, and still plainly seen.
    EXPECT_GE(length, 0.08);
    // The upper bound is loose on purpose: a busy machine may stretch the flash, but a screen left
    // swapped for much longer fails.
    EXPECT_LE(length, 0.4);
    EXPECT_FALSE(t.screen_reversed()) << "the flash needs no reverse video";

    t.send("k");
    ASSERT_TRUE(reach_quit_prompt(t));
    const std::optional<double> speed = reported_speed(t);
    ASSERT_TRUE(speed) << "row 7: '" << t.row_text(7) << "'";
    // The key was sent after the flash had ended, so the reaction has to be at least as long as
    // the flash. The 0.02 allows for hundredths cut off at both clock readings.
    EXPECT_GE(*speed, length - 0.02);
    // The search begins behind the second painting, so a single further painting, for instance one
    // set off by the key, is enough to fail.
    EXPECT_EQ(t.count_in_raw(painting_from_the_top, off + 1), 0U) << "painted again after the flash";
    EXPECT_TRUE(every_cell_is(t, green, blue));
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    EXPECT_TRUE(no_cell_swapped(t));
}

// Inside GNU screen the bell would hold the flash back (screen's visual bell
// pads for 100 ms and writes nothing meanwhile): the flash comes alone.
TEST(BellFlashInsideGnuScreen, SwapsTheColoursForATenthWithNoBell)
{
    // GNU screen sets STY in the programs it runs and gives them a TERM that starts with "screen";
    // both are set here to imitate it.
    Session s(25, 80, Waits::shortest, {{"TERM", "screen-256color"}, {"STY", "4242.pts-3.host"}});
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    // With no bell to wait for, the flash itself marks the tone. The limit of 15 s has to cover
    // the trial's whole wait as well.
    ASSERT_TRUE(t.wait_until([&] { return static_cast<bool>(shows_the_wait_screen(t, blue, green)); }, 15s))
        << "no flash: " << shows_the_wait_screen(t, blue, green);
    // There is no bell offset to search from, so the latest painting so far is taken as the
    // swapped one. The lookup must come before the wait for normal colours, after which the latest
    // painting would be the closing one.
    const std::size_t on = t.raw().rfind(painting_from_the_top);
    ASSERT_TRUE(t.wait_until([&] { return static_cast<bool>(shows_the_wait_screen(t, green, blue)); }, 2s))
        << shows_the_wait_screen(t, green, blue);
    const std::size_t off = t.raw().find(painting_from_the_top, on + 1);
    ASSERT_NE(off, std::string::npos);
    const double length = t.time_of(off) - t.time_of(on);
    EXPECT_GE(length, 0.095);
    EXPECT_LE(length, 0.4);

    t.send("k");
    ASSERT_TRUE(reach_quit_prompt(t));
    EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
    EXPECT_EQ(t.bells(), 0);
    // The raw check is stricter than the count of bells: a BEL byte anywhere in the output fails
    // it, whatever the emulator made of that byte.
    EXPECT_FALSE(t.raw_contains("\a"));
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    EXPECT_TRUE(no_cell_swapped(t));
}

// What comes while the colours are swapped: the terminal given back at the
// end is not left swapped, nor is the screen after a continue or a resize.
enum class DuringTheFlash { stop_and_continue, resize, sigterm };

// Each case disturbs the program in the middle of the flash and then checks that the normal
// colours come back.
class BellFlashInterrupted : public testing::TestWithParam<DuringTheFlash> {};

TEST_P(BellFlashInterrupted, LeavesNoColoursSwapped)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_tone(t));
    // The event has to fall inside the flash, so only the colours are checked here and the event
    // follows at once.
    ASSERT_TRUE(t.wait_until([&] { return static_cast<bool>(every_cell_is(t, blue, green)); }, 1s));
    switch (GetParam()) {
        case DuringTheFlash::stop_and_continue:
            // SIGSTOP cannot be caught: the screen stays as it was until the
            // program goes on. (A stop it can see is in the job-control tests.)
            t.kill(SIGSTOP);
            // The pause below counts only once the program has really stopped; before that it
            // could still end the flash in the normal way.
            ASSERT_TRUE(t.wait_stopped(2s));
            t.pump(300ms);  // the flash's end passes while it is stopped
            t.kill(SIGCONT);
            break;
        case DuringTheFlash::resize:
            // The new size adds rows and columns, so the colour check below also covers cells that
            // did not exist when the flash began.
            t.resize(30, 100);
            break;
        case DuringTheFlash::sigterm:
            t.kill(SIGTERM);
            // With the program gone, its last output is all that can undo the swap. This case
            // therefore ends here, as nobody is left to take the key sent below.
            EXPECT_EQ(describe(t.wait_exit(3s)), killed_by(SIGTERM));
            EXPECT_TRUE(no_cell_swapped(t)) << "left swapped at the end";
            EXPECT_EQ(t.row_text(4), title_row);
            return;
    }
    // Half a second is well beyond the tenth the flash lasts, so a late repaint in the wrong
    // colours would be on the screen by then.
    t.pump(500ms);
    EXPECT_EQ(t.row_text(4), title_row);
    EXPECT_TRUE(every_cell_is(t, green, blue));
    t.send("k");
    ASSERT_TRUE(reach_quit_prompt(t));
    EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    EXPECT_TRUE(no_cell_swapped(t));
}

INSTANTIATE_TEST_SUITE_P(Events, BellFlashInterrupted,
                         testing::Values(DuringTheFlash::stop_and_continue, DuringTheFlash::resize,
                                         DuringTheFlash::sigterm),
                         [](const testing::TestParamInfo<DuringTheFlash>& tp) {
                             switch (tp.param) {
                                 case DuringTheFlash::stop_and_continue:
                                     return "SigstopAndContinue";
                                 case DuringTheFlash::resize:
                                     return "Resize";
                                 case DuringTheFlash::sigterm:
                                     return "Sigterm";
                             }
                             return "";
                         });

// ---------------------------------------------------------------------------
// Quitting.

TEST(Quit, EscEndsWithTheScreenKeptAndTheTerminalRestored)
{
    Session s(Waits::real_clock);
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    t.pump(100ms);
    // Everything from this offset on was sent in answer to Esc. The pause before it keeps the tail
    // of the prompt out of that part.
    const std::size_t before_quit = t.raw().size();
    const std::string speed_row = t.row_text(7);

    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));

    // The comparison is exact: between the key and the exit the program may send these two
    // sequences and nothing else, so a clear, a newline or a stray text fails the test.
    EXPECT_EQ(printable(t.raw().substr(before_quit)),
              printable(std::string(paste_off) + std::string(default_look)));
    EXPECT_EQ(t.row_text(4), title_row);
    EXPECT_EQ(t.row_text(5), wait_row);
    // The speed differs from run to run, so the row is compared with the copy taken before
    // quitting.
    EXPECT_EQ(t.row_text(7), speed_row);
    EXPECT_EQ(t.row_text(8), quit_row);
    // Where a shell's prompt would start.
    EXPECT_EQ(t.cursor(), (Position{9, 1}));
    expect_restored(t);
    // A terminal that did not answer the kitty query is not switched.
    EXPECT_FALSE(t.raw_contains(kitty_push));
    EXPECT_FALSE(t.raw_contains(kitty_pop));
}

// Keys other than Esc at the quit prompt start the next trial; the rest of a
// special key must not count as an early key in it.
struct KeyCase {
    // Becomes the last part of the test's name, so it is limited to letters, digits and
    // underscores.
    const char* name;
    // A C string, so a key whose bytes include NUL cannot be given here.
    const char* bytes;
};

void PrintTo(const KeyCase& c, std::ostream* out)
{
    *out << c.name;
}

class OtherKeyAtQuitPrompt : public testing::TestWithParam<KeyCase> {};

// Most of these keys arrive as several bytes starting with ESC. The program has to read such a
// sequence as one key: taking its first byte alone would quit, and leaving its tail would spoil
// the next trial.
TEST_P(OtherKeyAtQuitPrompt, StartsANewTrial)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    t.send(GetParam().bytes);
    // Asks for the second appearance of the wait text, since the first trial's is already in the
    // output.
    ASSERT_TRUE(reach_wait(t, 2)) << describe(t.wait_exit(0ms));
    t.pump(100ms);
    EXPECT_EQ(t.row_text(4), title_row);
    EXPECT_EQ(t.row_text(5), wait_row);
    // The rows of the old speed and prompt are blank again, which shows that a new trial repaints
    // the screen and does not merely write over it.
    EXPECT_EQ(t.row_text(7), "");
    EXPECT_EQ(t.row_text(8), "");
    EXPECT_EQ(t.cursor(), wait_cursor);
    EXPECT_TRUE(every_cell_is(t, green, blue));

    ASSERT_TRUE(reach_tone(t, 2));
    // Checked once more after the whole wait: a leftover byte of the key, such as the "~" of F5,
    // would have put the early-key text here.
    EXPECT_EQ(t.row_text(7), "");
    EXPECT_TRUE(t.running());
}

// UpCsi and UpSs3 are the two forms in which terminals send the Up arrow. AltEsc is two ESC bytes
// in one burst, which has to count as a key other than Esc.
INSTANTIATE_TEST_SUITE_P(Keys, OtherKeyAtQuitPrompt,
                         testing::Values(KeyCase{"Letter", "x"}, KeyCase{"Enter", "\r"},
                                         KeyCase{"UpCsi", "\x1b[A"}, KeyCase{"UpSs3", "\x1bOA"},
                                         KeyCase{"F5", "\x1b[15~"}, KeyCase{"AltEsc", "\x1b\x1b"}),
                         [](const testing::TestParamInfo<KeyCase>& tp) { return tp.param.name; });

// ---------------------------------------------------------------------------
// A key before the tone.

class EarlyKey : public testing::TestWithParam<KeyCase> {};

// Follows an early key through the text on row 7 and the long buzz to the quit prompt, and checks
// that the same key is not used a second time there. That matters most for Esc, which would
// otherwise quit.
TEST_P(EarlyKey, IsCalledFoolishAndBuzzedAtBeforeTheQuitPrompt)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_TRUE(reach_wait(t));
    // The key is held back for this long so that it counts as typed during the wait.
    t.pump(past_type_ahead_flush);
    t.send(GetParam().bytes);
    ASSERT_TRUE(t.wait_until([&] { return t.row_text(7) == fool_row; }, 3s))
        << "row 7: '" << t.row_text(7) << "'";
    const auto fooled = Clock::now();
    ASSERT_TRUE(reach_quit_prompt(t, 1, 10s)) << describe(t.wait_exit(0ms));
    const auto buzz = Clock::now() - fooled;

    // The buzz is measured from the text on row 7 to the prompt. It has to last about five
    // seconds, with 200 ms allowed for the moment the test noticed the text.
    EXPECT_GE(buzz, 4800ms);
    // Exactly one bell also means that the trial's own tone was not sounded after the early key.
    EXPECT_EQ(t.bells(), 1) << "the buzz stands in as the bell";
    EXPECT_FALSE(t.raw_contains("Your Speed"));
    EXPECT_EQ(t.row_text(8), quit_row);
    EXPECT_EQ(t.cursor(), quit_cursor);
    // The early key was the trial's; it does not answer the prompt.
    t.pump(300ms);
    EXPECT_TRUE(t.running()) << describe(t.wait_exit(0ms));
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
}

INSTANTIATE_TEST_SUITE_P(Keys, EarlyKey,
                         testing::Values(KeyCase{"Letter", "x"}, KeyCase{"Esc", "\x1b"},
                                         KeyCase{"UpCsi", "\x1b[A"}),
                         [](const testing::TestParamInfo<KeyCase>& tp) { return tp.param.name; });

// ---------------------------------------------------------------------------
// Ways the program is stopped from outside.

enum class Phase { wait, reaction, quit_prompt };

// Gives both the test names and the printed parameters, so the strings are kept to letters.
const char* phase_name(Phase phase)
{
    switch (phase) {
        case Phase::wait:
            return "Wait";
        case Phase::reaction:
            return "Reaction";
        case Phase::quit_prompt:
            return "QuitPrompt";
    }
    return "";
}

void PrintTo(Phase phase, std::ostream* out)
{
    *out << phase_name(phase);
}

// Brings a fresh program to the given phase by passing through the earlier ones. It returns void
// because ASSERT macros require that, and a failure in it leaves only this function: callers wrap
// it in ASSERT_NO_FATAL_FAILURE to stop as well.
void reach(PtyTerminal& t, Phase phase)
{
    ASSERT_TRUE(reach_wait(t));
    if (phase == Phase::wait) {
        // Callers send their input straight after this returns, so the delay needed for it to
        // count as part of the wait is spent here.
        t.pump(past_type_ahead_flush);
        return;
    }
    ASSERT_TRUE(reach_tone(t));
    if (phase == Phase::reaction) {
        return;
    }
    // An ordinary key serves as the reaction, which leads to the prompt without the five seconds
    // of buzz that an early key costs.
    t.send("x");
    ASSERT_TRUE(reach_quit_prompt(t));
}

struct BreakCase {
    const char* name;
    Phase phase;
    const char* typed;  // typed at the program; when null, sent_signal is sent
    // Left at 0 in the case that types its break.
    int sent_signal;
    // The signal the exit status has to show. For a typed Ctrl-C it is SIGINT although the test
    // sends no signal itself.
    int ending_signal;
};

void PrintTo(const BreakCase& c, std::ostream* out)
{
    *out << c.name;
}

class Break : public testing::TestWithParam<BreakCase> {};

// The program has to put the terminal back and still die of the signal, not exit with a code, so
// that a parent such as a shell sees the true cause.
TEST_P(Break, DiesOfTheSignalWithTheTerminalRestored)
{
    const BreakCase& c = GetParam();
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(reach(t, c.phase));
    if (c.typed != nullptr) {
        t.send(c.typed);
    } else {
        t.kill(c.sent_signal);
    }
    // The wait looks at the keyboard once a second.
    EXPECT_EQ(describe(t.wait_exit(2500ms)), killed_by(c.ending_signal));
    expect_restored(t);
    // A Ctrl-C typed in the wait must be taken as a break and not as an early key.
    EXPECT_NE(t.row_text(7), fool_row);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Break,
    testing::Values(BreakCase{"CtrlCInTheWait", Phase::wait, "\x03", 0, SIGINT},
                    BreakCase{"SigintInTheWait", Phase::wait, nullptr, SIGINT, SIGINT},
                    BreakCase{"SigtermInTheWait", Phase::wait, nullptr, SIGTERM, SIGTERM},
                    BreakCase{"SigtermAtTheReaction", Phase::reaction, nullptr, SIGTERM, SIGTERM},
                    BreakCase{"SigtermAtTheQuitPrompt", Phase::quit_prompt, nullptr, SIGTERM, SIGTERM}),
    [](const testing::TestParamInfo<BreakCase>& tp) { return tp.param.name; });

class HangUp : public testing::TestWithParam<Phase> {};

// Takes the terminal away in each phase. A read from a terminal that has hung up returns at once
// instead of blocking, so a loop that ignored this would use the processor without pause.
TEST_P(HangUp, EndsBySelfWithoutSpinning)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(reach(t, GetParam()));
    t.hang_up();
    EXPECT_EQ(describe(t.wait_exit(2s)), killed_by(SIGHUP));
    const auto& usage = t.usage();
    // User and system time are added, whole seconds and microseconds apart: 0 s with 250000 and
    // 50000 microseconds gives 0.3.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The run's own work (the audio device opened on a thread of its own) takes
    // up to about 0.6 s under the sanitizers; a program spinning after the
    // hang-up until the deadline would take well over a second.
    EXPECT_LT(cpu, 1.0) << "seconds of processor time over the whole run";
}

INSTANTIATE_TEST_SUITE_P(Phases, HangUp, testing::Values(Phase::wait, Phase::reaction, Phase::quit_prompt),
                         [](const testing::TestParamInfo<Phase>& tp) { return phase_name(tp.param); });

class StopAndContinue : public testing::TestWithParam<Phase> {};

// Plays the part of a shell's job control: stops the program, puts the terminal back into the
// modes it had at first, and continues it. The program must notice this and set raw mode again by
// itself.
TEST_P(StopAndContinue, TakesRawModeBackAndGoesOn)
{
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(reach(t, GetParam()));
    ASSERT_TRUE(in_raw_mode(t));
    t.kill(SIGSTOP);
    ASSERT_TRUE(t.wait_stopped(2s));
    // What a shell does with the terminal while the program is stopped.
    t.set_slave_modes(t.initial_modes());
    // Proves that raw mode is really gone. Otherwise the wait after SIGCONT would succeed at once
    // and show nothing.
    ASSERT_FALSE(in_raw_mode(t));
    t.kill(SIGCONT);
    ASSERT_TRUE(t.wait_until([&] { return in_raw_mode(t); }, 2s));

    // From the wait the trial is still to be played before Esc can quit; from the quit prompt the
    // Esc below is enough.
    if (GetParam() == Phase::wait) {
        ASSERT_TRUE(reach_tone(t));
        t.send("x");  // unread until a newline if the terminal were still in line mode
        ASSERT_TRUE(reach_quit_prompt(t, 1, 3s));
        EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
    }
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    expect_restored(t);
}

INSTANTIATE_TEST_SUITE_P(Phases, StopAndContinue, testing::Values(Phase::wait, Phase::quit_prompt),
                         [](const testing::TestParamInfo<Phase>& tp) { return phase_name(tp.param); });

// ---------------------------------------------------------------------------
// Standard streams that are not the terminal.

struct StreamCase {
    const char* name;
    // When false, standard input is /dev/null.
    bool input_is_terminal;
    // When false, standard output is a pipe the test reads.
    bool output_is_terminal;
};

void PrintTo(const StreamCase& c, std::ostream* out)
{
    *out << c.name;
}

// Reads until the end of the file or an error. On a pipe the end comes once every write end is
// closed; on a non-blocking descriptor the loop stops when nothing more is waiting.
std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

class NotATerminal : public testing::TestWithParam<StreamCase> {};

// Starts the program without a Session, since its standard streams must differ from each other. It
// has to exit with 1 and one line on standard error, leaving the terminal's contents and modes
// alone.
TEST_P(NotATerminal, RefusesWithOneLineOnStandardError)
{
    const StreamCase& c = GetParam();
    int master = -1;
    int slave = -1;
    // The test keeps both ends open: the slave to compare its modes before and after, the master
    // to see whether anything was written to the terminal.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    int output_pipe[2];
    int error_pipe[2];
    ASSERT_EQ(pipe(output_pipe), 0);
    ASSERT_EQ(pipe(error_pipe), 0);
    const int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // From here to execl the child only rearranges its descriptors. Standard error is a pipe
        // in every case, so the message can be read apart from the other output.
        dup2(c.input_is_terminal ? slave : null_fd, STDIN_FILENO);
        dup2(c.output_is_terminal ? slave : output_pipe[1], STDOUT_FILENO);
        dup2(error_pipe[1], STDERR_FILENO);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 differs from the expected status of 1.
        _exit(127);
    }
    // The parent has to give up its own write ends, or read_all would wait for an end of file that
    // never comes.
    close(output_pipe[1]);
    close(error_pipe[1]);
    close(null_fd);

    int status = 0;
    const auto give_up = Clock::now() + 5s;
    pid_t waited = 0;
    // waitpid with WNOHANG returns 0 while the child runs, so the loop ends at its exit, on an
    // error or after five seconds.
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    if (waited != pid) {
        kill(pid, SIGKILL);
        // The killed child is collected here, so it does not remain as a zombie for the rest of
        // the test run.
        waitpid(pid, &status, 0);
        FAIL() << "still running after 5 s";
    }
    const std::string output = read_all(output_pipe[0]);
    const std::string error = read_all(error_pipe[0]);
    // The slave is still open in this process, so a read from the empty master would block for
    // good. Non-blocking, it fails instead and ends read_all.
    fcntl(master, F_SETFL, O_NONBLOCK);
    const std::string on_terminal = read_all(master);
    struct termios after {};
    // The modes have to be read before the slave is closed below.
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(output_pipe[0]);
    close(error_pipe[0]);
    close(slave);
    close(master);

    EXPECT_EQ(describe(status), exited_with(1));
    EXPECT_GT(error.size(), 1U);
    // One newline in total, together with the check that it is the last character, makes the
    // message exactly one line.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_EQ(error.back(), '\n') << error;
    EXPECT_EQ(output, "");
    // Even when one of its streams is the terminal, the program may write nothing to it, control
    // sequences included.
    EXPECT_EQ(printable(on_terminal), "");
    EXPECT_TRUE(same_modes(before, after));
}

INSTANTIATE_TEST_SUITE_P(Streams, NotATerminal,
                         testing::Values(StreamCase{"InputFromNull", false, true},
                                         StreamCase{"OutputToPipe", true, false},
                                         StreamCase{"Neither", false, false}),
                         [](const testing::TestParamInfo<StreamCase>& tp) { return tp.param.name; });

// ---------------------------------------------------------------------------
// Input that is no key, or keys that are not Esc, however it comes.

std::string oversized_csi()
{
    std::string sequence = "\x1b[";
    // Starting from 2 bytes, 5119 rounds of two bytes reach 10240; with the closing "1m" the whole
    // is one sequence of 10242 bytes.
    while (sequence.size() < 10 * 1024) {
        sequence += "1;";
    }
    return sequence + "1m";
}

// Bytes of every value but Ctrl-C, which is a break wherever it is read, and
// not ending in ESC, which ends a burst as the Esc key by design.
std::string random_bytes()
{
    // The fixed seed gives the same bytes on every run of a given build, so a failure can be
    // repeated.
    std::mt19937 generator(20240613);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes;
    while (bytes.size() < 512) {
        const int b = byte(generator);
        // A skipped byte is not counted, so the result still has 512 bytes.
        if (b != 0x03) {
            bytes += static_cast<char>(b);
        }
    }
    bytes.back() = 'z';
    return bytes;
}

struct HostileInput {
    const char* name;
    // A std::string and not a C string, because the random bytes may include NUL.
    std::string bytes;
    // Whether the program should take the input for a key press. It chooses the expected outcome
    // in each phase of the Hostile test.
    bool has_keys;
};

// Built on first use, which happens while the tests are being registered. Cases refer to the
// entries by index, so names, messages and test bodies all look into this one list.
const std::vector<HostileInput>& hostile_inputs()
{
    static const std::vector<HostileInput> inputs = {
        {"OversizedCsi", oversized_csi(), false},
        {"SgrMouse", "\x1b[<0;12;5M\x1b[<0;12;5m\x1b[<35;80;25M\x1b[<64;1;1M", false},
        {"X10Mouse", "\x1b[M !!\x1b[M#!!\x1b[M`\xff\xff", false},
        {"Focus", "\x1b[I\x1b[O", false},
        {"Osc52Bel", "\x1b]52;c;aGVsbG8gd29ybGQ=\x07", false},
        {"Osc52St", "\x1b]52;c;aGVsbG8gd29ybGQ=\x1b\\", false},
        {"BracketedPaste", "\x1b[200~pasted \x1b text\x1b[201~", true},
        {"RandomBytes", random_bytes(), true},
        {"Utf8", "\xc3\xa9\xe2\x82\xac\xe6\xbc\xa2\xf0\x9f\x98\x80", true},
    };
    return inputs;
}

// Holds an index into hostile_inputs() and not the bytes, which keeps the parameter small and lets
// it print as a phase and a name.
struct HostileCase {
    Phase phase;
    std::size_t input;
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << phase_name(c.phase) << ' ' << hostile_inputs()[c.input].name;
}

class Hostile : public testing::TestWithParam<HostileCase> {};

// Sends one input in one phase. Input with keys has to act as an ordinary key there; input without
// any has to leave the phase as it was, with a real key still working afterwards. Neither may
// quit.
TEST_P(Hostile, NeverCrashesNorReadsAsEsc)
{
    const HostileInput& input = hostile_inputs()[GetParam().input];
    Session s;
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(reach(t, GetParam().phase));
    t.send(input.bytes);

    switch (GetParam().phase) {
        case Phase::wait:
            // A key during the wait is an early one, so row 7 shows the text for it. Without keys
            // the trial must run on to its tone with that row blank.
            if (input.has_keys) {
                EXPECT_TRUE(t.wait_until([&] { return t.row_text(7) == fool_row; }, 3s)) << t.row_text(7);
            } else {
                ASSERT_TRUE(reach_tone(t)) << describe(t.wait_exit(0ms));
                EXPECT_EQ(t.row_text(7), "") << "read as a key";
                t.send("x");
                ASSERT_TRUE(reach_quit_prompt(t, 1, 3s));
                EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
            }
            break;
        case Phase::reaction:
            if (input.has_keys) {
                // The input itself served as the reaction, so the prompt has to appear without any
                // further key.
                ASSERT_TRUE(reach_quit_prompt(t, 1, 3s)) << describe(t.wait_exit(0ms));
                EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";
            } else {
                // Gives a wrongly recognized key time to bring up the prompt before its absence is
                // checked.
                t.pump(400ms);
                EXPECT_EQ(t.count_in_raw(quit_text), 0U) << "read as a key";
                t.send("x");
                ASSERT_TRUE(reach_quit_prompt(t, 1, 3s)) << describe(t.wait_exit(0ms));
            }
            break;
        case Phase::quit_prompt:
            if (input.has_keys) {
                // A second wait text means the input continued to a new trial; had any part of it
                // been read as Esc, the program would have quit.
                EXPECT_TRUE(reach_wait(t, 2));
            } else {
                t.pump(400ms);
                // One appearance is the first trial's own, so a second would mean the input had
                // started another trial.
                EXPECT_EQ(t.count_in_raw(wait_text), 1U) << "read as a key";
                ASSERT_TRUE(t.running()) << describe(t.wait_exit(0ms));
                // Nothing of it is left half-read: Esc still quits.
                t.send("\x1b");
                EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
                // The program has just exited as expected, so the check that it is still running
                // does not apply.
                return;
            }
            break;
    }
    // The other paths end here with the program alive; the pause leaves time for a crash that
    // comes a little later than the expected text.
    t.pump(300ms);
    EXPECT_TRUE(t.running()) << describe(t.wait_exit(0ms));
}

// Pairs each of the three phases with each of the nine inputs, which makes 27 tests.
std::vector<HostileCase> hostile_cases()
{
    std::vector<HostileCase> cases;
    for (const Phase phase : {Phase::wait, Phase::reaction, Phase::quit_prompt}) {
        for (std::size_t i = 0; i < hostile_inputs().size(); ++i) {
            cases.push_back({phase, i});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<HostileCase>& tp) {
                             // The first name is turned into a std::string so that + joins the
                             // two: "Wait" and "Focus" give "WaitFocus".
                             return std::string(phase_name(tp.param.phase)) +
                                    hostile_inputs()[tp.param.input].name;
                         });

// ---------------------------------------------------------------------------
// A window resized between trials: the next trial paints the new size.

struct ResizeCase {
    Size from;
    Size to;
};

void PrintTo(const ResizeCase& c, std::ostream* out)
{
    // Reuses the form of Size, so a case prints as "80x25 to 120x40".
    PrintTo(c.from, out);
    *out << " to ";
    PrintTo(c.to, out);
}

class Resize : public testing::TestWithParam<ResizeCase> {};

// Changes the size while the quit prompt is up, then continues. The next trial has to fill the new
// size exactly, with no cell left in other colours and no line too many.
TEST_P(Resize, NextTrialPaintsTheNewSize)
{
    const ResizeCase& c = GetParam();
    Session s(c.from.rows, c.from.columns);
    PtyTerminal& t = s.terminal;
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    t.resize(c.to.rows, c.to.columns);
    t.pump(100ms);
    // The resize itself may push lines off the screen, so the count is taken after it and only a
    // change during the new trial fails.
    const int scrolled = t.scrolled_off();
    t.send("x");
    ASSERT_TRUE(reach_wait(t, 2));
    t.pump(100ms);

    EXPECT_EQ(t.scrolled_off(), scrolled) << "the clear wrote past the end of the screen";

    EXPECT_TRUE(every_cell_is(t, green, blue));
    for (int row = 1; row <= t.rows(); ++row) {
        const std::string expected = row == 4 ? title_row : row == 5 ? wait_row : "";
        EXPECT_EQ(t.row_text(row), expected) << "row " << row;
    }
    EXPECT_EQ(t.cursor(), wait_cursor);
}

// One case grows the window and one shrinks it. Using an old size would leave cells unpainted in
// the first and write past the end in the second.
INSTANTIATE_TEST_SUITE_P(Sizes, Resize,
                         testing::Values(ResizeCase{{25, 80}, {40, 120}}, ResizeCase{{40, 120}, {20, 60}}),
                         [](const testing::TestParamInfo<ResizeCase>& tp) {
                             return std::to_string(tp.param.from.columns) + "x" +
                                    std::to_string(tp.param.from.rows) + "To" +
                                    std::to_string(tp.param.to.columns) + "x" +
                                    std::to_string(tp.param.to.rows);
                         });

// ---------------------------------------------------------------------------
// A terminal with the kitty keyboard protocol, where Esc arrives as CSI 27 u.

struct EscCase {
    const char* name;
    // More than one piece imitates a sequence that arrives in separate reads.
    std::vector<std::string> pieces;  // written 30 ms apart
};

void PrintTo(const EscCase& c, std::ostream* out)
{
    *out << c.name;
}

class KittyTerminal : public testing::TestWithParam<EscCase> {};

// Plays a terminal that supports the protocol: it answers the query, expects to be switched once,
// and then sends Esc in the protocol's longer form. The Quit test covers a terminal that gives no
// answer.
TEST_P(KittyTerminal, IsSwitchedOnAndEscQuits)
{
    Session s;
    PtyTerminal& t = s.terminal;
    // Registered before anything else is awaited, so the reply is ready when the program sends its
    // query.
    t.answer("\x1b[?u", "\x1b[?0u");
    ASSERT_TRUE(reach_wait(t));
    ASSERT_TRUE(t.wait_until([&] { return t.raw_contains(kitty_push); }, 3s));
    ASSERT_NO_FATAL_FAILURE(run_trial(t));
    EXPECT_TRUE(reported_speed(t)) << "row 7: '" << t.row_text(7) << "'";

    for (std::size_t i = 0; i < GetParam().pieces.size(); ++i) {
        // The pause goes between pieces and not before the first, so the whole sequence is sent
        // without any delay.
        if (i > 0) {
            t.pump(30ms);
        }
        t.send(GetParam().pieces[i]);
    }
    EXPECT_EQ(describe(t.wait_exit(3s)), exited_with(0));
    // A trial has been played in between, so the count also shows that the protocol is not
    // switched on a second time.
    EXPECT_EQ(t.count_in_raw(kitty_push), 1U);
    expect_restored(t, true);
}

// A lone ESC byte is Esc at once, so the sequence is split after its ESC [27.
INSTANTIATE_TEST_SUITE_P(Esc, KittyTerminal,
                         testing::Values(EscCase{"Whole", {"\x1b[27u"}}, EscCase{"Split", {"\x1b[27", "u"}}),
                         [](const testing::TestParamInfo<EscCase>& tp) { return tp.param.name; });

}  // namespace
