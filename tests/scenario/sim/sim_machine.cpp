/*
 * Holds the state of the simulated PC and runs the program against it. run() calls reaction_main
 * directly, and the platform functions that the program calls reach back to this object through
 * active(), so a Machine must exist before any of them is used. Those calls change the virtual
 * clock, screen, key queue and logs, which tests can examine afterwards. The program ends either
 * by returning or by a ProgramEnded exception that unwinds through it to run().
 */
#include "sim_platform.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "trial_log.hpp"

namespace sim {
namespace {

// Not an owner: the constructor sets it and the destructor clears it, so machines can follow one
// another but not overlap.
Machine* current = nullptr;

// Far beyond any scenario; a program stuck in a loop that neither pauses nor
// reads a key ends here instead of hanging the test run.
constexpr std::size_t call_limit = 1'000'000;

}  // namespace

Machine::Machine(const Options& options) : options_(options)
{
    if (current != nullptr) {
        std::fputs("sim::Machine: only one machine may exist at a time\n", stderr);
        std::abort();
    }
    current = this;
}

Machine::~Machine()
{
    current = nullptr;
}

Machine& Machine::active()
{
    if (current == nullptr) {
        std::fputs("sim: a platform function was called with no sim::Machine\n", stderr);
        std::abort();
    }
    return *current;
}

void Machine::schedule(Key key)
{
    // The search starts at the first unread key, so keys already taken keep their places and
    // next_key_ stays right. upper_bound puts a key after those with the same time: with unread
    // keys at 5, 5 and 9, a new one at 5 lands just before the 9.
    const auto later = std::upper_bound(keys_.begin() + static_cast<std::ptrdiff_t>(next_key_), keys_.end(),
                                        key, [](const Key& a, const Key& b) { return a.at < b.at; });
    keys_.insert(later, key);
}

void Machine::press(Nanoseconds at, int code)
{
    schedule({at, code, false});
}

void Machine::press_special(Nanoseconds at, int scan_code)
{
    // Both entries share one time, so the 0 must be scheduled first to be read first.
    schedule({at, 0, false});
    schedule({at, scan_code, false});
}

void Machine::press_ctrl_c(Nanoseconds at)
{
    // Only kbhit() acts on the interrupt flag; a getch() that reaches this key returns 3 like any
    // other code.
    schedule({at, 3, true});
}

Outcome Machine::run(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{"reaction-timer"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once words is complete, because growing the vector could move the
    // strings.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // argv ends in a null pointer that argc does not count.
    argv.push_back(nullptr);
    Outcome outcome{};
    try {
        outcome.status = reaction_main(static_cast<int>(words.size()), argv.data());
        outcome.ending = Ending::returned;
    } catch (const ProgramEnded& ended) {
        outcome.ending = ended.ending;
        outcome.status = ended.status;
    }
    outcome.at = now_;
    outcome.tone_sounding = !tones_.empty() && !tones_.back().stop.has_value();
    return outcome;
}

std::string Machine::row_text(int row) const
{
    std::string text;
    for (const Cell& cell : screen_.at(static_cast<std::size_t>(row - 1))) {
        text += cell.character;
    }
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

unsigned char Machine::attribute_at(int column, int row) const
{
    return screen_.at(static_cast<std::size_t>(row - 1)).at(static_cast<std::size_t>(column - 1)).attribute;
}

Nanoseconds Machine::time_of_day_now() const
{
    // Wraps at midnight: a start at 23:59:59 plus 2 s gives 00:00:01.
    return (options_.start_time_of_day + now_) % one_day;
}

std::time_t Machine::calendar_now() const
{
    // Whole seconds only: 1.9 s into the run adds 1.
    return options_.calendar_time + static_cast<std::time_t>(now_ / seconds(1));
}

void Machine::count_call()
{
    // Call 1,000,001 is the first to throw. The count belongs to the machine and is not reset by
    // run().
    if (++calls_ > call_limit) {
        throw ProgramEnded{Ending::runaway, -1};
    }
}

void Machine::clear_screen()
{
    for (auto& line : screen_) {
        line.fill(Cell{' ', attribute_});
    }
    cursor_ = {1, 1};
}

void Machine::move_cursor(int column, int row)
{
    // A position off the screen leaves the cursor where it was, which keeps the unchecked indexing
    // in put() within bounds.
    if (column < 1 || column > columns || row < 1 || row > rows) {
        return;
    }
    cursor_ = {column, row};
}

void Machine::write(const std::string& text)
{
    // Recorded before put() moves the cursor, so the entry holds where the text began.
    transcript_.push_back({now_, cursor_, attribute_, text});
    for (const char character : text) {
        put(character);
    }
}

void Machine::put(char character)
{
    if (character == '\r') {
        cursor_.column = 1;
        return;
    }
    if (character == '\n') {
        // A line feed keeps the column; only '\r' returns to column 1.
        line_feed();
        return;
    }
    screen_[static_cast<std::size_t>(cursor_.row - 1)][static_cast<std::size_t>(cursor_.column - 1)] =
        Cell{character, attribute_};
    // Wraps as soon as column 80 is filled, so a character written at column 80 of row 25 scrolls
    // the screen at once.
    if (++cursor_.column > columns) {
        cursor_.column = 1;
        line_feed();
    }
}

void Machine::line_feed()
{
    if (cursor_.row < rows) {
        ++cursor_.row;
        return;
    }
    std::move(screen_.begin() + 1, screen_.end(), screen_.begin());
    screen_.back().fill(Cell{' ', attribute_});
}

bool Machine::key_waiting() const
{
    // Unread keys are in time order, so if the front one has not arrived, none has. A key due
    // exactly now counts as waiting.
    return next_key_ < keys_.size() && keys_[next_key_].at <= now_;
}

bool Machine::interrupt_waiting() const
{
    return key_waiting() && keys_[next_key_].interrupt;
}

bool Machine::look_for_key()
{
    const bool waiting = key_waiting();
    // Stays set until take_key() clears it, so one empty look is remembered however many polls
    // follow.
    empty_seen_ = empty_seen_ || !waiting;
    return waiting;
}

int Machine::take_key()
{
    // Checked before anything changes, since with no key left the wait would never end.
    if (next_key_ == keys_.size()) {
        throw ProgramEnded{Ending::input_exhausted, -1};
    }
    const bool waited = !look_for_key();
    const Key& key = keys_[next_key_++];
    // Only the first key after an empty buffer sets the arrival. If keys at 100 and 150 ms are
    // both read at 200 ms after an earlier empty look, first_arrival() stays 100 for both.
    if (empty_seen_) {
        first_arrival_ = key.at;
        empty_seen_ = false;
    }
    // Jumps forward to a key still to come but never back for one already waiting. The read is
    // logged before any lateness: waiting from 50 for a key at 100 with lateness 5 logs 100 and
    // resumes at 105.
    now_ = std::max(now_, key.at);
    reads_.push_back({now_, key.code});
    if (waited) {
        now_ += options_.wake_lateness;
    }
    return key.code;
}

Nanoseconds Machine::take_reading()
{
    const Nanoseconds at = pinned_.value_or(now_);
    // A pin serves one reading; the next one uses the clock again.
    pinned_.reset();
    return (options_.start_time_of_day + at) % one_day;
}

void Machine::start_tone(unsigned hz)
{
    // The old tone is closed here, so at most the last entry in tones_ lacks a stop time.
    if (!tones_.empty() && !tones_.back().stop.has_value()) {
        errors_.push_back("sound(" + std::to_string(hz) + ") while " + std::to_string(tones_.back().hz) +
                          " Hz sounds");
        tones_.back().stop = now_;
    }
    tones_.push_back({hz, now_, std::nullopt});
    screens_at_tones_.push_back({now_, screen_, cursor_});
}

void Machine::stop_tone()
{
    if (tones_.empty() || tones_.back().stop.has_value()) {
        errors_.emplace_back("nosound() with no tone sounding");
        return;
    }
    tones_.back().stop = now_;
}

std::optional<std::string> Machine::open_log()
{
    if (log_file_.open_failure) {
        return log_file_.open_failure;
    }
    log_ = log_file_.before.value_or("");
    switch (classify_log_start(std::string_view(*log_).substr(0, log_start_bytes))) {
        case LogStart::empty:
            *log_ += log_header();
            break;
        case LogStart::foreign:
            // Dropping the contents makes log() read as if the log had never been opened.
            log_.reset();
            return "not a reaction-timer log (its first line is not the header)";
        case LogStart::ours:
        case LogStart::blank:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> Machine::append_to_log(const std::string& row)
{
    // With full_from_row at 2, two rows are stored and the third is refused. A refused row is not
    // counted, so later ones fail too. A successful open_log() must come first, as log_ is
    // dereferenced unchecked.
    if (log_file_.full_from_row && log_rows_ >= *log_file_.full_from_row) {
        return "No space left on device";
    }
    ++log_rows_;
    *log_ += row;
    return std::nullopt;
}

void Machine::show_on_last_line(const std::string& text)
{
    last_line_messages_.push_back(text);
    auto& row = screen_.back();
    // Stops one cell short of the right edge, so at most 79 characters are shown, and leaves the
    // cursor alone.
    for (std::size_t i = 0; i < text.size() && i + 1 < row.size(); ++i) {
        row[i] = Cell{text[i], attribute_};
    }
}

}  // namespace sim
