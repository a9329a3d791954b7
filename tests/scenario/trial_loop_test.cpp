// The whole program run on the simulated machine: what the user sees, hears
// and can do with the keyboard, trial by trial.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "sim_platform.hpp"

namespace sim {

// GoogleTest finds a PrintTo by argument-dependent lookup, so these overloads must sit in
// namespace sim beside the types they print. Without them a failed comparison of tones or pauses
// would show raw bytes, because GoogleTest falls back to those for a type it cannot print.
void PrintTo(const Tone& tone, std::ostream* os)
{
    *os << tone.hz << " Hz from " << tone.start << " ns to ";
    // The stop time is optional. It is dereferenced only after this test, so a tone that was still
    // on when the record was taken can be printed too.
    if (tone.stop) {
        *os << *tone.stop << " ns";
    } else {
        *os << "(still sounding)";
    }
}

void PrintTo(const Pause& pause, std::ostream* os)
{
    *os << pause.length << " ns pause at " << pause.at;
}
void PrintTo(const Read& read, std::ostream* os)
{
    *os << "code " << read.code << " read at " << read.at;
}
void PrintTo(const Cursor& cursor, std::ostream* os)
{
    *os << "(" << cursor.column << ", " << cursor.row << ")";
}

void PrintTo(Ending ending, std::ostream* os)
{
    // There is no default label, so a compiler that checks switches over enums can warn when an
    // enumerator is added without a case here. Such a value would print nothing.
    switch (ending) {
        case Ending::returned:
            *os << "returned";
            return;
        case Ending::interrupted:
            *os << "interrupted";
            return;
        case Ending::input_exhausted:
            *os << "input exhausted";
            return;
        case Ending::runaway:
            *os << "runaway";
            return;
    }
}

}  // namespace sim

namespace {

using sim::Ending;
using sim::Machine;
using sim::milliseconds;
using sim::Nanoseconds;
using sim::Options;
using sim::seconds;
using sim::Tone;

constexpr int esc = 27;
constexpr unsigned char green_on_blue = 0x12;
constexpr unsigned reaction_hz = 3000;
constexpr unsigned buzz_hz = 50;
constexpr Nanoseconds buzz_length = milliseconds(5000);
// Read from a default Options, so that first_wait() and Lcg(default_seed) predict the waits of a
// Machine built without options. If the default in Options changes, the predictions follow it.
constexpr std::time_t default_seed = Options{}.calendar_time;

const std::string title = "Test your speed.";
const std::string instruction = "Press any key when you hear a sound.";
const std::string quit_prompt = "Press <Esc> to quit, other to continue...";

// A row as drawn from column 5.
std::string from_column_5(const std::string& text)
{
    // Four blanks fill columns 1 to 4, so the text starts in column 5. The result is compared with
    // row texts, which begin at column 1 and have their trailing blanks removed.
    return "    " + text;
}

// The program's generator, worked out here from its formula.
class Lcg {
public:
    // Masking to 16 bits makes seeds that differ only in higher bits give the same sequence.
    explicit Lcg(std::time_t seed) : state_(static_cast<std::uint32_t>(seed) & 0xFFFFU) {}

    int next()
    {
        // The multiplication relies on unsigned arithmetic wrapping modulo 2^32. From seed 1 the
        // first state is 22695478, and its bits 16 to 30 give 346; the next values are 130 and
        // 10982.
        state_ = state_ * 22695477U + 1U;
        return static_cast<int>((state_ >> 16) & 0x7FFFU);
    }

private:
    std::uint32_t state_;
};

// The one-second pauses before the tone. Before each pause a fresh limit of
// 2..9 is drawn and the wait stops once the count reaches it; a key pressed
// during pause `pressed_in` (from 1) stops the wait after that pause, with no
// draw.
int pauses_before_tone(Lcg& generator, int pressed_in = 0)
{
    int count = 0;
    // The key test comes first and short-circuits, so the pass that sees the key consumes no draw
    // and the generator stays in step for the next trial. With seed 1 and no key the draws 346,
    // 130, 10982, 1090, 11656 give the limits 4, 4, 8, 4, 2. Counts 0 to 3 are below theirs and
    // count 4 is not below 2, so the wait is 4 pauses after 5 draws.
    while (!(pressed_in != 0 && count == pressed_in) && count < generator.next() % 8 + 2) {
        ++count;
    }
    return count;
}

// Builds its own generator, so repeated calls with one seed agree and leave no state behind. A
// test that needs the waits of later trials has to keep a single Lcg and draw from it in trial
// order.
int first_wait(std::time_t seed = default_seed)
{
    Lcg generator(seed);
    return pauses_before_tone(generator);
}

// The text must equal a whole recorded output, line ending included. The title is written without
// one, so it can be counted as it stands, while the instruction is recorded with "\r\n" at its
// end.
long count_output(const Machine& machine, const std::string& text)
{
    return std::count_if(machine.transcript().begin(), machine.transcript().end(),
                         [&](const sim::Output& output) { return output.text == text; });
}

// Returns the earliest match, or null when there is none, so callers assert on the pointer before
// they use it. The pointer refers into the machine's own transcript and must not outlive the
// machine.
const sim::Output* find_output(const Machine& machine, const std::string& text)
{
    const auto& transcript = machine.transcript();
    const auto found = std::find_if(transcript.begin(), transcript.end(),
                                    [&](const sim::Output& output) { return output.text == text; });
    return found == transcript.end() ? nullptr : &*found;
}

// The comparison is strict: a read at the very instant `at` is left out. Tests use this to skip
// the reads that belong to the key or flush handled at that instant and to see what was read
// afterwards.
std::vector<sim::Read> reads_after(const Machine& machine, Nanoseconds at)
{
    std::vector<sim::Read> later;
    for (const sim::Read& read : machine.reads()) {
        if (read.at > at) {
            later.push_back(read);
        }
    }
    return later;
}

// Every cell of the screen in the given attribute.
int cells_not_in(const sim::Screen& screen, unsigned char attribute)
{
    int wrong = 0;
    for (const auto& line : screen) {
        for (const sim::Cell& cell : line) {
            wrong += cell.attribute == attribute ? 0 : 1;
        }
    }
    return wrong;
}

// Rows count from 1 as on the console, while the array counts from 0. Row 0 would turn into a huge
// index after the cast, so callers must pass 1 to sim::rows.
std::string row_of(const sim::Screen& screen, int row)
{
    std::string text;
    for (const sim::Cell& cell : screen[static_cast<std::size_t>(row - 1)]) {
        text += cell.character;
    }
    // For a blank row find_last_not_of returns npos, and adding 1 wraps it to 0, so the whole text
    // is erased and the row compares equal to an empty string.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The screen of a trial waiting for the tone: only the two instruction rows.
void expect_fresh_trial_screen(const sim::Screen& screen)
{
    // Checking the other rows as empty is what catches leftovers of the previous trial, such as
    // its result in row 7 or the quit prompt in row 8.
    for (int row = 1; row <= sim::rows; ++row) {
        const std::string expected = row == 4   ? from_column_5(title)
                                     : row == 5 ? from_column_5(instruction)
                                                : std::string();
        EXPECT_EQ(row_of(screen, row), expected) << "row " << row;
    }
    EXPECT_EQ(cells_not_in(screen, green_on_blue), 0);
}

// Follows one trial from start to end. The tone is due after first_wait() seconds, the key 350 ms
// later ends the measurement, and Esc two seconds after the onset answers the prompt, which fixes
// the moment the program returns.
TEST(TimedTrial, ShowsTheReactionTimeAndEndsOnEsc)
{
    Machine machine;
    const Nanoseconds tone = seconds(first_wait());
    machine.press(tone + milliseconds(350), 'a');
    machine.press(tone + seconds(2), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.at, tone + seconds(2));
    EXPECT_FALSE(outcome.tone_sounding);

    const std::string result = "Your Speed is 0.35 second.";
    for (int row = 1; row <= sim::rows; ++row) {
        std::string expected;
        switch (row) {
            case 4:
                expected = from_column_5(title);
                break;
            case 5:
                expected = from_column_5(instruction);
                break;
            case 7:
                expected = from_column_5(result);
                break;
            case 8:
                expected = from_column_5(quit_prompt);
                break;
            default:
                break;
        }
        EXPECT_EQ(machine.row_text(row), expected) << "row " << row;
    }
    EXPECT_EQ(cells_not_in(machine.screen(), green_on_blue), 0);
    // The prompt is written without a line ending, so the cursor stays right behind it. It is 41
    // characters long and starts in column 5, which leaves the cursor at column 46 of row 8.
    EXPECT_EQ(machine.cursor(), (sim::Cursor{5 + static_cast<int>(quit_prompt.size()), 8}));

    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{reaction_hz, tone, tone + milliseconds(350)}}));
    EXPECT_TRUE(machine.errors().empty());

    const auto& transcript = machine.transcript();
    // This has to be an ASSERT: the loop below indexes texts and times by the transcript's size,
    // and a longer transcript would read past their four entries.
    ASSERT_EQ(transcript.size(), 4U);
    const std::vector<std::string> texts = {title, instruction + "\r\n", result + "\r\n", quit_prompt};
    // Title and instruction are both expected at time 0, and result and prompt at the instant of
    // the key, because drawing takes no simulated time with the default options. TypedAhead covers
    // the case where console calls cost time.
    const std::vector<Nanoseconds> times = {0, 0, tone + milliseconds(350), tone + milliseconds(350)};
    for (std::size_t i = 0; i < transcript.size(); ++i) {
        EXPECT_EQ(transcript[i].text, texts[i]);
        EXPECT_EQ(transcript[i].at, times[i]) << texts[i];
        EXPECT_EQ(transcript[i].attribute, green_on_blue) << texts[i];
    }
    EXPECT_EQ(transcript[0].from, (sim::Cursor{5, 4}));
    EXPECT_EQ(transcript[1].from, (sim::Cursor{5, 5}));
    EXPECT_EQ(transcript[2].from, (sim::Cursor{5, 7}));
    EXPECT_EQ(transcript[3].from, (sim::Cursor{5, 8}));
}

struct ReactionCase {
    const char* name;
    Nanoseconds tone_at;  // time of day when the tone starts
    Nanoseconds reaction;
    const char* shown;
};

void PrintTo(const ReactionCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReactionTime : public testing::TestWithParam<ReactionCase> {};

// The time shown is the difference of two clock readings in hundredths of a second, so it depends
// on where in the day the tone falls. The test therefore steers the tone to a chosen time of day
// and compares the printed number as text.
TEST_P(ReactionTime, IsShownFromTheTwoClockReadings)
{
    const ReactionCase& c = GetParam();
    const Nanoseconds wait = seconds(first_wait());
    Options options;
    // Starts the clock so that it reads tone_at once the wait is over: for 12:00:00 and a wait of
    // 4 s the start is 11:59:56. Adding a day before the remainder keeps the value from going
    // negative when tone_at is shorter than the wait.
    options.start_time_of_day = (c.tone_at - wait + sim::one_day) % sim::one_day;
    Machine machine{options};
    machine.press(wait + c.reaction, 'a');
    machine.press(wait + c.reaction + seconds(1), esc);

    ASSERT_EQ(machine.run().ending, Ending::returned);
    EXPECT_EQ(machine.row_text(7), from_column_5(std::string("Your Speed is ") + c.shown + " second."));
}

INSTANTIATE_TEST_SUITE_P(
    Clock, ReactionTime,
    testing::Values(
        ReactionCase{"whole_hundredths", sim::clock_time(12, 0, 0, 0), milliseconds(350), "0.35"},
        ReactionCase{"hundredths_borrow_a_second", sim::clock_time(12, 34, 56, 78), milliseconds(350),
                     "0.35"},
        // 12:00:00.009 reads .00 and 12:00:00.011 reads .01.
        ReactionCase{"onset_truncated", sim::clock_time(12, 0, 0, 0) + milliseconds(9), milliseconds(2),
                     "0.01"},
        // 12:00:00.001 and 12:00:00.009 both read .00.
        ReactionCase{"key_truncated", sim::clock_time(12, 0, 0, 0) + milliseconds(1), milliseconds(8), "0"},
        ReactionCase{"across_a_minute", sim::clock_time(10, 0, 59, 90), milliseconds(200), "0.2"},
        ReactionCase{"across_an_hour", sim::clock_time(9, 59, 59, 50), milliseconds(1500), "1.5"},
        ReactionCase{"across_midnight", sim::clock_time(23, 59, 59, 90), milliseconds(250), "0.25"},
        ReactionCase{"across_midnight_in_whole_seconds", sim::clock_time(23, 59, 58, 0), seconds(3), "3"},
        // -86399.99 is held in single precision before a day is added back.
        ReactionCase{"last_hundredth_before_midnight", sim::clock_time(23, 59, 59, 99), milliseconds(10),
                     "0.0078125"},
        ReactionCase{"over_a_minute", sim::clock_time(12, 0, 0, 0), seconds(61) + milliseconds(250),
                     "61.25"}),
    [](const testing::TestParamInfo<ReactionCase>& instance) { return instance.param.name; });

// The three keys fall in the second pause, so the early press is answered when that pause ends, at
// 2 s. Had the first Esc survived the flush, it would have answered the prompt when the buzz ended
// at 7 s; the return at 9 s shows that it did not.
TEST(EarlyPress, DropsAllTheKeysAndBuzzesForFiveSeconds)
{
    Machine machine;
    // Typed during the second pause; an Esc among them must not answer the quit prompt.
    machine.press(milliseconds(1500), esc);
    machine.press(milliseconds(1600), 'b');
    machine.press(milliseconds(1700), 'c');
    machine.press(seconds(9), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, seconds(9));
    EXPECT_FALSE(outcome.tone_sounding);
    // The buzz is timed by a pause of its own, so it appears as a third entry. No further
    // one-second pause may follow the early press.
    EXPECT_EQ(machine.pauses(), (std::vector<sim::Pause>{
                                    {0, seconds(1)}, {seconds(1), seconds(1)}, {seconds(2), buzz_length}}));
    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{buzz_hz, seconds(2), seconds(2) + buzz_length}}));
    // Reads at 2 s belong to the early press and its flush and are skipped by the strict
    // comparison. After them the Esc at 9 s must be the sole key read.
    EXPECT_EQ(reads_after(machine, seconds(2)), (std::vector<sim::Read>{{seconds(9), esc}}));
    EXPECT_TRUE(machine.errors().empty());

    const sim::Output* fool = find_output(machine, "Fool!");
    ASSERT_NE(fool, nullptr);
    EXPECT_EQ(fool->at, seconds(2));
    EXPECT_EQ(fool->from, (sim::Cursor{5, 7}));
    EXPECT_EQ(machine.row_text(7), from_column_5("Fool!"));
    EXPECT_EQ(machine.row_text(8), from_column_5(quit_prompt));
    EXPECT_EQ(count_output(machine, title), 1);
}

struct EarlyCase {
    const char* name;
    int pause;  // from 1; 0 is the last pause before the tone
    Nanoseconds into_pause;
};

void PrintTo(const EarlyCase& c, std::ostream* os)
{
    *os << c.name;
}

class EarlyPressTiming : public testing::TestWithParam<EarlyCase> {};

// Keys are looked at between pauses, so the answer comes at the next whole second, however early
// in the pause the key arrived. A key 500 ms into pause 2 arrives at 1.5 s and is answered at 2 s.
TEST_P(EarlyPressTiming, IsAnsweredAtTheEndOfItsPause)
{
    const EarlyCase& c = GetParam();
    // The number of the last pause depends on the generator, so the table holds 0 for it and the
    // test resolves it here.
    const int pause = c.pause == 0 ? first_wait() : c.pause;
    const Nanoseconds answered = seconds(pause);
    Machine machine;
    machine.press(seconds(pause - 1) + c.into_pause, 'a');
    machine.press(answered + buzz_length + seconds(1), esc);

    ASSERT_EQ(machine.run().ending, Ending::returned);
    const sim::Output* fool = find_output(machine, "Fool!");
    ASSERT_NE(fool, nullptr);
    EXPECT_EQ(fool->at, answered);
    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{buzz_hz, answered, answered + buzz_length}}));
}

// The first case presses 1 ns into the trial because a key at time 0 would still be dropped by the
// flush. A key exactly at the end of a pause counts for that pause; in the last one it wins over
// the tone, which then does not sound.
INSTANTIATE_TEST_SUITE_P(Pauses, EarlyPressTiming,
                         testing::Values(EarlyCase{"first_pause_start", 1, 1},
                                         EarlyCase{"first_pause_middle", 1, milliseconds(200)},
                                         EarlyCase{"first_pause_end", 1, seconds(1)},
                                         EarlyCase{"second_pause", 2, milliseconds(500)},
                                         EarlyCase{"last_pause", 0, milliseconds(999)},
                                         // At the very instant the tone is due.
                                         EarlyCase{"last_pause_end", 0, seconds(1)}),
                         [](const testing::TestParamInfo<EarlyCase>& instance) {
                             return instance.param.name;
                         });

// The tone is heard some time after the wait ends (a device plays what it
// holds first; PulseAudio about 160 ms, PipeWire 10-20 ms), and the program
// may run again late after the onset or the key (every core busy). What
// decides is the key's arrival against the heard onset: a key before it is an
// early press, whenever the program gets to read it; a key after it is a
// reaction measured from the onset to the key's arrival.
struct GapCase {
    const char* name;
    Nanoseconds lag;        // from the wait's end to the heard onset
    Nanoseconds lateness;   // the program runs again this late after the onset or a key
    Nanoseconds key;        // after the wait's end
    const char* shown;      // the result shown; nothing for an early press
    const char* logged_ms;  // the log's milliseconds for a reaction
};

void PrintTo(const GapCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fields of the log's first trial row.
std::vector<std::string> first_logged_trial(const Machine& machine)
{
    std::vector<std::string> fields;
    // Without a log the list stays empty, and the caller's check for seven fields fails with a
    // message instead of an empty optional being dereferenced.
    if (!machine.log()) {
        return fields;
    }
    const std::string& log = *machine.log();
    // Skips the header line. Rows end in "\r\n", so cutting at '\r' keeps the line ending out of
    // the last field.
    const std::size_t start = log.find('\n') + 1;
    const std::string row = log.substr(start, log.find('\r', start) - start);
    std::size_t from = 0;
    for (std::size_t comma = row.find(','); comma != std::string::npos; comma = row.find(',', from)) {
        fields.push_back(row.substr(from, comma - from));
        from = comma + 1;
    }
    // The last field has no comma after it and is added here. Empty fields are kept, so positions
    // stay fixed: "2,early,,x" splits into four fields with the third one empty. The checks on
    // logged[2] and logged[6] rely on that.
    fields.push_back(row.substr(from));
    return fields;
}

class KeyAroundTheOnset : public testing::TestWithParam<GapCase> {};

// The key is pressed relative to the end of the wait, whereas the verdict and the time shown are
// relative to the onset, which comes `lag` later. A key 25 ms after the wait with a lag of 15 ms
// is a reaction of 10 ms.
TEST_P(KeyAroundTheOnset, IsEarlyBeforeItAndMeasuredFromItAfter)
{
    const GapCase& c = GetParam();
    Options options;
    options.stimulus_lag = c.lag;
    options.wake_lateness = c.lateness;
    Machine machine{options};
    const Nanoseconds wait_end = seconds(first_wait());
    const Nanoseconds onset = wait_end + c.lag;
    machine.press(wait_end + c.key, 'a');
    machine.press(seconds(20), esc);  // after the buzz, if there is one

    ASSERT_EQ(machine.run({"--log", "results.csv"}).ending, Ending::returned);
    const std::vector<std::string> logged = first_logged_trial(machine);
    ASSERT_EQ(logged.size(), 7U);
    ASSERT_FALSE(machine.tones().empty());
    EXPECT_EQ(machine.tones().front().hz, reaction_hz);
    // Holds for early presses too: the keys in this table arrive when the wait is already over and
    // the tone is on its way, so it is heard even when the answer is "Fool!".
    EXPECT_EQ(machine.tones().front().start, onset);
    if (c.shown == nullptr) {
        EXPECT_EQ(machine.row_text(7), from_column_5("Fool!"));
        EXPECT_EQ(logged[1], "early");
        EXPECT_EQ(logged[2], "");
        // The last column holds the code of the key, and 97 is the code of 'a'.
        EXPECT_EQ(logged[6], "97");
        // The tone stops on the key; the buzz follows "Fool!" for its five seconds.
        const sim::Output* fool = find_output(machine, "Fool!");
        ASSERT_NE(fool, nullptr);
        // The reaction tone lasts just as long as the program is late in running again. With lag
        // 15 ms and lateness 30 ms it sounds from 15 to 45 ms after the wait. The buzz is heard 15
        // ms after "Fool!" is written and lasts 5030 ms, since the program also wakes late from
        // the buzz's pause.
        EXPECT_EQ(
            machine.tones(),
            (std::vector<Tone>{{reaction_hz, onset, onset + c.lateness},
                               {buzz_hz, fool->at + c.lag, fool->at + c.lag + c.lateness + buzz_length}}));
    } else {
        EXPECT_EQ(machine.row_text(7), from_column_5(std::string("Your Speed is ") + c.shown + " second."));
        EXPECT_EQ(count_output(machine, "Fool!"), 0);
        EXPECT_EQ(logged[1], "reaction");
        EXPECT_EQ(logged[2], c.shown);
        EXPECT_EQ(logged[3], c.logged_ms);
        EXPECT_EQ(machine.tones().size(), 1U);
    }
    EXPECT_TRUE(machine.errors().empty());
}

// The boundary belongs to the reaction: a key 1000 ns before the onset is early, while one at the
// same instant is a reaction of 0. Lateness must not change the verdict or the time: with a key at
// 250 ms read at 280 ms the result is still 0.25.
INSTANTIATE_TEST_SUITE_P(
    Gap, KeyAroundTheOnset,
    testing::Values(
        GapCase{"five_ms_after_the_wait_pulseaudio", milliseconds(160), 0, milliseconds(5), nullptr, ""},
        GapCase{"five_ms_after_the_wait_pipewire", milliseconds(15), 0, milliseconds(5), nullptr, ""},
        GapCase{"just_before_the_onset", milliseconds(160), 0, milliseconds(160) - 1000, nullptr, ""},
        GapCase{"before_the_onset_read_late", milliseconds(15), milliseconds(30), milliseconds(5), nullptr,
                ""},
        GapCase{"at_the_onset", milliseconds(160), 0, milliseconds(160), "0", "0.000"},
        GapCase{"after_the_onset", milliseconds(160), 0, milliseconds(410), "0.25", "250.000"},
        // sound() has not returned when the key comes: still a reaction.
        GapCase{"after_the_onset_before_sound_returned", milliseconds(15), milliseconds(30), milliseconds(25),
                "0.01", "10.000"},
        // Read 30 ms late, the key still ends the measurement at its arrival.
        GapCase{"read_late_under_load", 0, milliseconds(30), milliseconds(250), "0.25", "250.000"}),
    [](const testing::TestParamInfo<GapCase>& instance) { return instance.param.name; });

// The flush for the early press runs before the buzz, so keys typed during the buzz stay buffered
// until the prompt asks. The buzz lasts from 1 s to 6 s, and the Esc from 3 s ends the program at
// 6 s; the 'x' behind it has no effect.
TEST(KeysDuringTheBuzz, EscAnswersTheQuitPromptAtOnce)
{
    Machine machine;
    machine.press(milliseconds(500), 'a');
    machine.press(seconds(3), esc);
    machine.press(seconds(4), 'x');

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, seconds(1) + buzz_length);
    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{buzz_hz, seconds(1), seconds(1) + buzz_length}}));
}

// Of the keys typed during the buzz, 'x' answers the prompt at 6 s and starts a trial. That
// trial's opening flush must drop Esc and 'y', or they would count as an early press in the new
// wait.
TEST(KeysDuringTheBuzz, AnotherKeyStartsTheNextTrialWhoseFlushDropsTheRest)
{
    Lcg generator(default_seed);
    // Called for its effect on the generator; the count is not needed. A wait broken off in its
    // first pause consumes one draw, and skipping it here would predict the wrong tone for the
    // second trial.
    pauses_before_tone(generator, 1);
    const Nanoseconds next_trial = seconds(1) + buzz_length;
    const Nanoseconds tone = next_trial + seconds(pauses_before_tone(generator));

    Machine machine;
    machine.press(milliseconds(500), 'a');
    machine.press(seconds(3), 'x');
    machine.press(seconds(4), esc);
    machine.press(seconds(5), 'y');
    machine.press(tone + milliseconds(300), 'r');
    machine.press(tone + seconds(1), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, tone + seconds(1));
    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{buzz_hz, seconds(1), next_trial},
                                                  {reaction_hz, tone, tone + milliseconds(300)}}));
    ASSERT_EQ(count_output(machine, title), 2);
    // Searches from the end to get the title of the second trial. The assertion that there are two
    // titles guarantees a match before the iterator is dereferenced.
    const auto second_title = std::find_if(machine.transcript().rbegin(), machine.transcript().rend(),
                                           [](const sim::Output& output) { return output.text == title; });
    EXPECT_EQ(second_title->at, next_trial);
    EXPECT_EQ(count_output(machine, "Fool!"), 1);
    EXPECT_EQ(machine.row_text(7), from_column_5("Your Speed is 0.3 second."));
}

// Drawing a trial's screen is seven console calls; at 1 ms each the key flush
// runs 7 ms into the trial.
constexpr Nanoseconds console_call = milliseconds(1);
constexpr Nanoseconds screen_drawn = 7 * console_call;

struct TypedAheadCase {
    const char* name;
    Nanoseconds at;
    bool early;
};

void PrintTo(const TypedAheadCase& c, std::ostream* os)
{
    *os << c.name;
}

class TypedAhead : public testing::TestWithParam<TypedAheadCase> {};

// The wait begins after the seven drawing calls, so the tone comes 7 ms later than the generator
// alone would say. A key dropped by the flush leaves a normal trial; a key that survives it turns
// the trial into an early press.
TEST_P(TypedAhead, KeysBeforeTheFlushAreDropped)
{
    const TypedAheadCase& c = GetParam();
    Options options;
    options.console_call_cost = console_call;
    Machine machine{options};
    const Nanoseconds tone = screen_drawn + seconds(first_wait());
    machine.press(c.at, 'a');
    if (c.early) {
        machine.press(seconds(10), esc);
    } else {
        machine.press(tone + milliseconds(300), 'r');
        machine.press(tone + seconds(1), esc);
    }

    ASSERT_EQ(machine.run().ending, Ending::returned);
    // The buzz is expected after 7 ms of drawing, the first pause of 1 s and two console calls for
    // "Fool!", that is at 1.009 s.
    if (c.early) {
        // Drawing "Fool!" comes before the buzz.
        const Nanoseconds buzz = screen_drawn + seconds(1) + 2 * console_call;
        EXPECT_EQ(count_output(machine, "Fool!"), 1);
        EXPECT_EQ(machine.tones(), (std::vector<Tone>{{buzz_hz, buzz, buzz + buzz_length}}));
    } else {
        EXPECT_EQ(count_output(machine, "Fool!"), 0);
        EXPECT_EQ(machine.tones(), (std::vector<Tone>{{reaction_hz, tone, tone + milliseconds(300)}}));
    }
}

// A key exactly at 7 ms, when the flush runs, is still dropped, and one a nanosecond later is an
// early press. These two cases pin the boundary, and the calls before it must not move without
// screen_drawn being adjusted.
INSTANTIATE_TEST_SUITE_P(
    FirstScreen, TypedAhead,
    testing::Values(TypedAheadCase{"before_the_screen", 0, false},
                    TypedAheadCase{"while_clearing", 2 * console_call + 1, false},
                    TypedAheadCase{"between_the_prompts", 5 * console_call + milliseconds(1) / 2, false},
                    TypedAheadCase{"as_the_flush_runs", screen_drawn, false},
                    TypedAheadCase{"just_after_the_flush", screen_drawn + 1, true}),
    [](const testing::TestParamInfo<TypedAheadCase>& instance) { return instance.param.name; });

// 'y' and 'z' arrive 1 and 3 ms after the answer, while the next screen is still being drawn, and
// the flush comes after 7 ms. Both must vanish without shortening the second wait.
TEST(TypedAheadAtTheQuitPrompt, KeysAfterTheAnswerAreDroppedByTheNextTrial)
{
    Lcg generator(default_seed);
    const Nanoseconds first_tone = screen_drawn + seconds(pauses_before_tone(generator));
    const Nanoseconds answer = first_tone + seconds(1);
    // The waits are drawn in separate statements in trial order, because the second one continues
    // from the state the first one left. The second trial also pays the 7 ms of drawing, counted
    // from the answer.
    const Nanoseconds second_tone = answer + screen_drawn + seconds(pauses_before_tone(generator));

    Options options;
    options.console_call_cost = console_call;
    Machine machine{options};
    machine.press(first_tone + milliseconds(300), 'r');
    machine.press(answer, 'x');
    machine.press(answer + console_call, 'y');
    machine.press(answer + 3 * console_call, 'z');
    machine.press(second_tone + milliseconds(300), 'r');
    machine.press(second_tone + seconds(1), esc);

    ASSERT_EQ(machine.run().ending, Ending::returned);
    EXPECT_EQ(count_output(machine, "Fool!"), 0);
    EXPECT_EQ(machine.tones(),
              (std::vector<Tone>{{reaction_hz, first_tone, first_tone + milliseconds(300)},
                                 {reaction_hz, second_tone, second_tone + milliseconds(300)}}));
}

class SpecialKey : public testing::TestWithParam<int> {};

// A special key delivers two codes for one press. If the second were still buffered when the new
// trial starts waiting, it would look like an early press and bring up "Fool!" instead of the
// second tone.
TEST_P(SpecialKey, AtTheQuitPromptStartsANewTrialWithoutAnEarlyPress)
{
    Lcg generator(default_seed);
    const Nanoseconds first_tone = seconds(pauses_before_tone(generator));
    const Nanoseconds answer = first_tone + seconds(1);
    const Nanoseconds second_tone = answer + seconds(pauses_before_tone(generator));

    Machine machine;
    machine.press(first_tone + milliseconds(300), 'r');
    machine.press_special(answer, GetParam());
    machine.press(second_tone + milliseconds(300), 'r');
    machine.press(second_tone + seconds(1), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, second_tone + seconds(1));
    EXPECT_EQ(count_output(machine, "Fool!"), 0);
    EXPECT_EQ(machine.tones(),
              (std::vector<Tone>{{reaction_hz, first_tone, first_tone + milliseconds(300)},
                                 {reaction_hz, second_tone, second_tone + milliseconds(300)}}));
}

// Both codes have to be consumed with the reaction. A second code left behind would answer the
// quit prompt at once and start another trial; the read list shows that after the key's instant
// just the Esc is read.
TEST_P(SpecialKey, AsTheReactionKeyEndsTheMeasurementAndLeavesNothingForThePrompt)
{
    const Nanoseconds tone = seconds(first_wait());
    Machine machine;
    machine.press_special(tone + milliseconds(250), GetParam());
    machine.press(tone + seconds(2), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, tone + seconds(2));
    EXPECT_EQ(machine.row_text(7), from_column_5("Your Speed is 0.25 second."));
    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{reaction_hz, tone, tone + milliseconds(250)}}));
    EXPECT_EQ(reads_after(machine, tone + milliseconds(250)),
              (std::vector<sim::Read>{{tone + seconds(2), esc}}));
}

// The press is answered at 1 s and the buzz ends at 6 s. A leftover second code would answer the
// prompt then and start a new trial, so the program would not return at 7 s with a single buzz on
// record.
TEST_P(SpecialKey, DuringTheWaitIsOneEarlyPress)
{
    Machine machine;
    machine.press_special(milliseconds(500), GetParam());
    machine.press(seconds(7), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, seconds(7));
    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{buzz_hz, seconds(1), seconds(1) + buzz_length}}));
}

// Up arrow, F1, and a key whose second code is 3 like Ctrl-C.
INSTANTIATE_TEST_SUITE_P(ScanCodes, SpecialKey, testing::Values(72, 59, 3),
                         [](const testing::TestParamInfo<int>& instance) {
                             return "scan_" + std::to_string(instance.param);
                         });

struct BreakCase {
    const char* name;
    int pause;  // from 1; 0 is the last pause before the tone
    Nanoseconds into_pause;
    bool after_another_key;
};

void PrintTo(const BreakCase& c, std::ostream* os)
{
    *os << c.name;
}

class CtrlCDuringTheWait : public testing::TestWithParam<BreakCase> {};

// Ctrl-C takes effect when the program next looks at the keyboard, at the end of the current
// pause, not when it is typed. At 100 ms into pause 2 it is typed at 1.1 s and ends the run at 2
// s. The status 130 is the usual 128 plus SIGINT's number 2.
TEST_P(CtrlCDuringTheWait, EndsTheProgramAtTheNextKeyTest)
{
    const BreakCase& c = GetParam();
    const int pause = c.pause == 0 ? first_wait() : c.pause;
    Machine machine;
    if (c.after_another_key) {
        // Half the offset puts this key before the break: with 600 ms, 'a' comes at 300 ms. Both
        // are waiting when the pause ends, and the break must still win over "Fool!" and the buzz.
        machine.press(seconds(pause - 1) + c.into_pause / 2, 'a');
    }
    machine.press_ctrl_c(seconds(pause - 1) + c.into_pause);
    // A way out for a program that ignores the break: the run would then end with another result,
    // which the checks below report.
    machine.press(seconds(20), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::interrupted);
    EXPECT_EQ(outcome.status, 130);
    EXPECT_EQ(outcome.at, seconds(pause));
    EXPECT_FALSE(outcome.tone_sounding);
    EXPECT_TRUE(machine.tones().empty());
    EXPECT_EQ(count_output(machine, "Fool!"), 0);
}

INSTANTIATE_TEST_SUITE_P(Pauses, CtrlCDuringTheWait,
                         testing::Values(BreakCase{"first_pause", 1, milliseconds(500), false},
                                         BreakCase{"second_pause", 2, milliseconds(100), false},
                                         BreakCase{"last_pause", 0, milliseconds(900), false},
                                         BreakCase{"as_the_tone_is_due", 0, seconds(1), false},
                                         // The early press is seen first; the flush then meets the break.
                                         BreakCase{"after_an_early_press", 1, milliseconds(600), true}),
                         [](const testing::TestParamInfo<BreakCase>& instance) {
                             return instance.param.name;
                         });

// Once the tone is on, the program waits by reading a key, and there Ctrl-C comes through as an
// ordinary code. It has to stop the measurement at 0.4 s without ending the program, unlike a
// break during the wait.
TEST(CtrlC, AsTheReactionKeyIsJustAKey)
{
    const Nanoseconds tone = seconds(first_wait());
    Machine machine;
    machine.press_ctrl_c(tone + milliseconds(400));
    machine.press(tone + seconds(2), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, tone + seconds(2));
    EXPECT_EQ(machine.row_text(7), from_column_5("Your Speed is 0.4 second."));
    EXPECT_EQ(machine.tones(), (std::vector<Tone>{{reaction_hz, tone, tone + milliseconds(400)}}));
}

class CtrlCAtTheQuitPrompt : public testing::TestWithParam<bool> {};

// At the prompt Ctrl-C counts as a key other than Esc. It is tried both when typed at the waiting
// prompt and when already buffered from the buzz, in which case it is taken at 6 s, when the buzz
// ends.
TEST_P(CtrlCAtTheQuitPrompt, StartsTheNextTrial)
{
    const bool after_early_press = GetParam();
    Lcg generator(default_seed);
    Machine machine;
    Nanoseconds answer = 0;
    if (after_early_press) {
        // Advances the generator by the single draw of the broken-off wait, so that the wait drawn
        // after the branches belongs to the second trial.
        pauses_before_tone(generator, 1);
        machine.press(milliseconds(500), 'a');
        answer = seconds(1) + buzz_length;
        machine.press_ctrl_c(seconds(3));  // during the buzz
    } else {
        const Nanoseconds first_tone = seconds(pauses_before_tone(generator));
        machine.press(first_tone + milliseconds(300), 'r');
        answer = first_tone + seconds(1);
        machine.press_ctrl_c(answer);
    }
    const Nanoseconds tone = answer + seconds(pauses_before_tone(generator));
    machine.press(tone + milliseconds(300), 'r');
    machine.press(tone + seconds(1), esc);

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::returned);
    EXPECT_EQ(outcome.at, tone + seconds(1));
    EXPECT_EQ(count_output(machine, title), 2);
    ASSERT_FALSE(machine.tones().empty());
    // The first tone differs between the two cases, a buzz or a reaction tone, so just the last
    // one is compared here.
    EXPECT_EQ(machine.tones().back(), (Tone{reaction_hz, tone, tone + milliseconds(300)}));
}

INSTANTIATE_TEST_SUITE_P(AfterEitherEnding, CtrlCAtTheQuitPrompt, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& instance) {
                             return instance.param ? "after_the_buzz" : "after_a_result";
                         });

TEST(CtrlC, TypedRightAfterTheReactionKeyEndsTheProgramWithTheToneOn)
{
    // The flush after the reaction key meets the break before nosound(); the
    // platform's way out has to silence the tone.
    const Nanoseconds tone = seconds(first_wait());
    Machine machine;
    machine.press(tone + milliseconds(300), 'r');
    // Same instant as the reaction key, but pressed after it, so the break is already buffered
    // when the flush runs. Typed later, it would reach the quit prompt and count as an answer
    // there.
    machine.press_ctrl_c(tone + milliseconds(300));

    const sim::Outcome outcome = machine.run();

    EXPECT_EQ(outcome.ending, Ending::interrupted);
    EXPECT_EQ(outcome.at, tone + milliseconds(300));
    EXPECT_TRUE(outcome.tone_sounding);
}

class WaitLength : public testing::TestWithParam<std::time_t> {};

// Plays four trials and compares the measured waits with one continuous run of Lcg. Seeding again
// for a later trial, or an extra or missing draw in an earlier one, would shift the waits that
// follow.
TEST_P(WaitLength, FollowsTheGeneratorSeededOnceFromTheCalendarTime)
{
    const std::time_t seed = GetParam();
    constexpr int trials = 4;
    Lcg generator(seed);
    std::vector<int> expected;
    std::vector<Nanoseconds> trial_starts;

    Options options;
    options.calendar_time = seed;
    Machine machine{options};
    Nanoseconds start = 0;
    for (int trial = 0; trial < trials; ++trial) {
        expected.push_back(pauses_before_tone(generator));
        trial_starts.push_back(start);
        const Nanoseconds tone = start + seconds(expected.back());
        machine.press(tone + milliseconds(200), 'r');
        // The answer is typed one second after the tone, and the next trial starts at that
        // instant, since drawing is free here. The last answer is Esc, the others a space.
        start = tone + seconds(1);
        machine.press(start, trial + 1 == trials ? esc : ' ');
    }
    // Waits that all match could not tell a generator reseeded every trial.
    ASSERT_NE(std::count(expected.begin(), expected.end(), expected.front()), trials)
        << "choose another seed";

    ASSERT_EQ(machine.run().ending, Ending::returned);
    ASSERT_EQ(machine.tones().size(), static_cast<std::size_t>(trials));
    std::vector<int> measured;
    for (int trial = 0; trial < trials; ++trial) {
        const Nanoseconds from = trial_starts[static_cast<std::size_t>(trial)];
        const Nanoseconds to = machine.tones()[static_cast<std::size_t>(trial)].start;
        int pauses = 0;
        for (const sim::Pause& pause : machine.pauses()) {
            // Half-open range: a pause that starts with the trial belongs to it, and one that
            // starts at the tone's instant does not.
            if (pause.at >= from && pause.at < to) {
                EXPECT_EQ(pause.length, seconds(1));
                ++pauses;
            }
        }
        // The wait must consist of one-second pauses and nothing else, so its length in seconds
        // equals their number. This would catch time lost between pauses.
        EXPECT_EQ(to - from, seconds(pauses));
        EXPECT_GE(pauses, 2);
        EXPECT_LE(pauses, 9);
        measured.push_back(pauses);
    }
    EXPECT_EQ(measured, expected);
}

// Only the low 16 bits of the calendar time seed the generator.
INSTANTIATE_TEST_SUITE_P(Seeds, WaitLength,
                         testing::Values(std::time_t{1}, std::time_t{2}, std::time_t{4242},
                                         std::time_t{0x10000 + 4242}, std::time_t{1'700'000'000},
                                         std::time_t{0xFFFFFFFF}));

class NextTrial : public testing::TestWithParam<bool> {};

// Fills row 7 in the first trial, by a result or by "Fool!", and then looks at the screen as it
// was when the last tone began. A shot at that moment is needed because the second trial's own
// result overwrites row 7 later.
TEST_P(NextTrial, StartsOnAClearedScreen)
{
    const bool after_early_press = GetParam();
    Lcg generator(default_seed);
    Machine machine;
    Nanoseconds answer = 0;
    std::string left_on_row_7;
    if (after_early_press) {
        pauses_before_tone(generator, 1);
        machine.press(milliseconds(500), 'a');
        answer = seconds(1) + buzz_length + milliseconds(500);
        left_on_row_7 = "Fool!";
    } else {
        const Nanoseconds first_tone = seconds(pauses_before_tone(generator));
        machine.press(first_tone + milliseconds(300), 'r');
        answer = first_tone + seconds(1);
        // The result is recorded with its line ending and "Fool!" without one. find_output
        // compares whole outputs, so the strings here must match that exactly.
        left_on_row_7 = "Your Speed is 0.3 second.\r\n";
    }
    machine.press(answer, 'x');
    const Nanoseconds tone = answer + seconds(pauses_before_tone(generator));
    machine.press(tone + milliseconds(300), 'r');
    machine.press(tone + seconds(1), esc);

    ASSERT_EQ(machine.run().ending, Ending::returned);
    // Proves that row 7 really was written in the first trial; otherwise an empty row 7 at the
    // second tone would say nothing about clearing.
    ASSERT_NE(find_output(machine, left_on_row_7), nullptr);
    ASSERT_FALSE(machine.screens_at_tones().empty());
    const sim::ScreenShot& shot = machine.screens_at_tones().back();
    EXPECT_EQ(shot.at, tone);
    expect_fresh_trial_screen(shot.screen);
    // The instruction in row 5 ends with "\r\n", which leaves the cursor at the start of row 6
    // during the wait.
    EXPECT_EQ(shot.cursor, (sim::Cursor{1, 6}));
}

INSTANTIATE_TEST_SUITE_P(AfterEitherEnding, NextTrial, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& instance) {
                             return instance.param ? "after_the_buzz" : "after_a_result";
                         });

// The simulated screen itself, where the program's own output does not reach.
TEST(SimulatedScreen, WrapsScrollsAndIgnoresOffScreenPositions)
{
    Machine machine;
    platform::textcolor(14);
    platform::textbackground(4);
    // The attribute holds the background in the upper four bits and the text colour in the lower
    // four: 4 and 14 give 0x4E. Setting one must leave the other alone, as 0x41 shows next.
    EXPECT_EQ(machine.current_attribute(), 0x4E);
    platform::textcolor(1);
    EXPECT_EQ(machine.current_attribute(), 0x41);
    platform::textbackground(15);  // three bits of background
    // 15 cut to three bits is 7, which with text colour 1 gives 0x71.
    EXPECT_EQ(machine.current_attribute(), 0x71);

    // Moves the cursor away first, so that finding it at (1, 1) afterwards shows that clrscr() put
    // it there.
    platform::gotoxy(9, 9);
    platform::clrscr();
    EXPECT_EQ(machine.cursor(), (sim::Cursor{1, 1}));
    EXPECT_EQ(cells_not_in(machine.screen(), 0x71), 0);

    // Three characters fit in columns 78 to 80; "de" wraps to row 3 and leaves the cursor in
    // column 3. The return value still counts all five.
    platform::gotoxy(78, 2);
    EXPECT_EQ(platform::cprintf("%s", "abcde"), 5);
    EXPECT_EQ(machine.row_text(2), std::string(77, ' ') + "abc");
    EXPECT_EQ(machine.row_text(3), "de");
    EXPECT_EQ(machine.cursor(), (sim::Cursor{3, 3}));

    // One step beyond the screen on each side. Such a call must leave the cursor where it was
    // instead of moving it to the nearest edge.
    for (const sim::Cursor off :
         {sim::Cursor{0, 5}, sim::Cursor{81, 5}, sim::Cursor{5, 0}, sim::Cursor{5, 26}}) {
        platform::gotoxy(off.column, off.row);
        EXPECT_EQ(machine.cursor(), (sim::Cursor{3, 3}));
    }

    platform::gotoxy(10, 24);
    platform::textcolor(2);
    // The first line ending moves from row 24 to row 25, where 'x' is written; the second comes on
    // the bottom row and scrolls the screen. Everything moves up one row, so "up" ends in row 23
    // and "x" in row 24.
    platform::cprintf("up\r\nx\n");
    EXPECT_EQ(machine.row_text(1), std::string(77, ' ') + "abc");  // row 2 moved up
    EXPECT_EQ(machine.row_text(23), std::string(9, ' ') + "up");
    EXPECT_EQ(machine.row_text(24), "x");
    EXPECT_EQ(machine.row_text(25), "");
    // The row that scrolling brings in takes the attribute in force at that moment, 0x72, not the
    // 0x71 with which the screen was cleared.
    EXPECT_EQ(machine.attribute_at(1, 25), 0x72);
    // The last "\n" has no "\r" with it, so the cursor keeps column 2, the place after 'x', while
    // the text scrolls.
    EXPECT_EQ(machine.cursor(), (sim::Cursor{2, 25}));

    platform::gotoxy(3, 4);
    platform::cprintf("a\nb");
    // 'a' is written in column 3 and leaves the cursor in column 4; the line feed goes down
    // without going back, so 'b' has three blanks before it.
    EXPECT_EQ(machine.row_text(5), "   b");  // line feed keeps the column
}

}  // namespace
