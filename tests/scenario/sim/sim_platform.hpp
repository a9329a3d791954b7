#pragma once
// A simulated PC for running the whole program in tests. The platform
// functions of src/platform are defined here over one Machine: a virtual
// clock that moves only when the program pauses or waits for a key or a
// tone's onset (or by an optional cost per console call), an 80x25 text
// screen, a keyboard fed from a schedule that stamps each key with its
// arrival, and a log of tones. As on the real platform, sound() and getch()
// pin the next clock reading to the heard onset and to the key's arrival. The
// generator and the reaction helpers are the real ones.
#include <array>
#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/time/monotonic.hpp"

// src/main.cpp, compiled with main renamed.
int reaction_main(int argc, char** argv);

namespace sim {

// Virtual time on the program's monotonic clock, counted from 0.
using platform::Nanoseconds;

constexpr Nanoseconds milliseconds(long long count)
{
    return count * 1'000'000LL;
}
constexpr Nanoseconds seconds(long long count)
{
    return count * 1'000'000'000LL;
}
constexpr Nanoseconds one_day = seconds(86'400);

// A local time of day as nanoseconds since midnight.
constexpr Nanoseconds clock_time(int hour, int minute, int second, int hundredth)
{
    return seconds(hour * 3600LL + minute * 60LL + second) + milliseconds(10LL * hundredth);
}

constexpr int columns = 80;
constexpr int rows = 25;

struct Cell {
    char character = ' ';
    unsigned char attribute = 0x07;
};

// Indexed [row - 1][column - 1].
using Screen = std::array<std::array<Cell, columns>, rows>;

struct Cursor {
    int column;
    int row;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// One cprintf call: when (virtual time since the start), where the cursor was,
// the attribute it wrote in and the formatted text.
struct Output {
    Nanoseconds at;
    Cursor from;
    unsigned char attribute;
    std::string text;
};

struct Tone {
    unsigned hz;
    Nanoseconds start;
    std::optional<Nanoseconds> stop;
    friend bool operator==(const Tone&, const Tone&) = default;
};

// A sleep() or delay() call.
struct Pause {
    Nanoseconds at;
    Nanoseconds length;
    friend bool operator==(const Pause&, const Pause&) = default;
};

// A code getch() returned.
struct Read {
    Nanoseconds at;
    int code;
    friend bool operator==(const Read&, const Read&) = default;
};

// The screen as it was when a tone started.
struct ScreenShot {
    Nanoseconds at;
    Screen screen;
    Cursor cursor;
};

enum class Ending {
    returned,         // reaction_main returned; status is its value
    interrupted,      // Ctrl-C reached the break handling; status 130
    input_exhausted,  // getch() waited for a key the scenario never schedules
    runaway,          // far more platform calls than any scenario needs
};

struct Outcome {
    Ending ending;
    int status;
    Nanoseconds at;
    bool tone_sounding;
};

// Thrown through the program when the machine ends it.
struct ProgramEnded {
    Ending ending;
    int status;
};

struct Options {
    Nanoseconds start_time_of_day = clock_time(12, 0, 0, 0);
    std::time_t calendar_time = 1'000'000'000;  // what time() returns at the start
    long utc_offset_seconds = 0;                // of the local calendar time
    Nanoseconds console_call_cost = 0;          // added after each console call
    // From a sound() call to the heard onset of its tone, where sound()
    // returns, as a device that plays what it holds first.
    Nanoseconds stimulus_lag = 0;
    // How late the program runs again after the onset, or a key, it waited
    // for: a machine with every core busy.
    Nanoseconds wake_lateness = 0;
};

// The results log's file: its contents before the run (nothing: no such
// file), why opening it fails, and the row from which on appending fails (0
// for the first).
struct LogFile {
    std::optional<std::string> before;
    std::optional<std::string> open_failure;
    std::optional<std::size_t> full_from_row;
};

// The one simulated machine the platform functions act on. Constructing one
// gives fresh state; only one may exist at a time.
class Machine {
public:
    explicit Machine(const Options& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform functions use; aborts when there is none.
    static Machine& active();

    // Keys, at virtual times since the start. Codes scheduled for the same
    // time keep the order they were scheduled in.
    void press(Nanoseconds at, int code);
    void press_special(Nanoseconds at, int scan_code);  // 0 then the scan code, together
    void press_ctrl_c(Nanoseconds at);                  // code 3, seen by the break handling

    void set_log_file(LogFile file) { log_file_ = std::move(file); }
    // A file the program can read.
    void add_file(const std::string& path, std::string contents) { files_[path] = std::move(contents); }

    // Runs the program to its end with these command-line arguments.
    Outcome run(const std::vector<std::string>& arguments = {});

    // Screen.
    [[nodiscard]] const Screen& screen() const { return screen_; }
    [[nodiscard]] std::string row_text(int row) const;  // trailing blanks removed
    [[nodiscard]] unsigned char attribute_at(int column, int row) const;
    [[nodiscard]] Cursor cursor() const { return cursor_; }
    [[nodiscard]] unsigned char current_attribute() const { return attribute_; }

    // Logs.
    [[nodiscard]] const std::vector<Output>& transcript() const { return transcript_; }
    [[nodiscard]] const std::vector<Tone>& tones() const { return tones_; }
    [[nodiscard]] const std::vector<Pause>& pauses() const { return pauses_; }
    [[nodiscard]] const std::vector<Read>& reads() const { return reads_; }
    [[nodiscard]] const std::vector<ScreenShot>& screens_at_tones() const { return screens_at_tones_; }
    // Misuse of the tone calls: a tone started over another, or stopped when none sounds.
    [[nodiscard]] const std::vector<std::string>& errors() const { return errors_; }

    // The results log as the run left it (nothing when it was never opened),
    // and the lines shown on the screen's bottom row.
    [[nodiscard]] const std::optional<std::string>& log() const { return log_; }
    [[nodiscard]] const std::vector<std::string>& last_line_messages() const { return last_line_messages_; }
    // Standard output and error, and whether the terminal session was ended
    // before the program returned.
    [[nodiscard]] const std::string& standard_output() const { return standard_output_; }
    [[nodiscard]] const std::string& standard_error() const { return standard_error_; }
    [[nodiscard]] bool session_ended() const { return session_ended_; }

    [[nodiscard]] Nanoseconds now() const { return now_; }
    [[nodiscard]] Nanoseconds time_of_day_now() const;
    [[nodiscard]] std::time_t calendar_now() const;

    // Used by the platform functions.
    void count_call();
    void advance(Nanoseconds length) { now_ += length; }
    void console_call_done() { now_ += options_.console_call_cost; }
    void set_attribute(unsigned char attribute) { attribute_ = attribute; }
    void clear_screen();
    void move_cursor(int column, int row);
    void write(const std::string& text);
    void log_pause(Nanoseconds length) { pauses_.push_back({now_, length}); }
    [[nodiscard]] bool key_waiting() const;
    [[nodiscard]] bool interrupt_waiting() const;
    bool look_for_key();  // key_waiting(), noting an empty buffer
    int take_key();       // waits (in virtual time) for the next key
    // When the first key taken since the buffer was last found empty arrived.
    [[nodiscard]] Nanoseconds first_arrival() const { return first_arrival_; }
    // The time of day gettime() reads: the pinned instant, once, or now.
    void pin_reading(std::optional<Nanoseconds> at) { pinned_ = at; }
    Nanoseconds take_reading();
    [[nodiscard]] Nanoseconds stimulus_lag() const { return options_.stimulus_lag; }
    [[nodiscard]] Nanoseconds wake_lateness() const { return options_.wake_lateness; }
    void start_tone(unsigned hz);
    void stop_tone();
    std::optional<std::string> open_log();
    std::optional<std::string> append_to_log(const std::string& row);
    [[nodiscard]] const std::map<std::string, std::string>& files() const { return files_; }
    void show_on_last_line(const std::string& text);
    // Standard output takes nothing and fails so once this is set.
    void set_output_failure(std::string why) { output_failure_ = std::move(why); }
    std::optional<std::string> print_out(const std::string& text)
    {
        if (!output_failure_) {
            standard_output_ += text;
        }
        return output_failure_;
    }
    void print_error(const std::string& text) { standard_error_ += text; }
    void end_session() { session_ended_ = true; }
    [[nodiscard]] long utc_offset() const { return options_.utc_offset_seconds; }

private:
    struct Key {
        Nanoseconds at;
        int code;
        bool interrupt;
    };

    void schedule(Key key);
    void put(char character);
    void line_feed();

    Options options_;
    Nanoseconds now_ = 0;
    std::size_t calls_ = 0;

    Screen screen_{};
    Cursor cursor_{1, 1};
    unsigned char attribute_ = 0x07;

    std::vector<Key> keys_;  // by time; keys_[next_key_] is the oldest not yet read
    std::size_t next_key_ = 0;
    bool empty_seen_ = true;
    Nanoseconds first_arrival_ = 0;
    std::optional<Nanoseconds> pinned_;

    std::vector<Output> transcript_;
    std::vector<Tone> tones_;
    std::vector<Pause> pauses_;
    std::vector<Read> reads_;
    std::vector<ScreenShot> screens_at_tones_;
    std::vector<std::string> errors_;

    LogFile log_file_;
    std::map<std::string, std::string> files_;
    std::optional<std::string> log_;
    std::size_t log_rows_ = 0;
    std::vector<std::string> last_line_messages_;
    std::string standard_output_;
    std::optional<std::string> output_failure_;
    std::string standard_error_;
    bool session_ended_ = false;
};

}  // namespace sim
