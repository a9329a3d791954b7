// The platform functions the program calls, acting on the active sim::Machine.
#include "sim_platform.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/keyboard.hpp"
#include "platform/plain_output.hpp"
#include "platform/system/file_pieces.hpp"
#include "platform/system/log_file.hpp"
#include "platform/terminal/session.hpp"
#include "platform/tone.hpp"

namespace platform {

using sim::Machine;

// Stands in for the clock, console, keyboard, speaker and files by passing calls on to the active
// machine, so the program runs without real waiting or hardware. Virtual time moves where a
// function advances it or take_key() waits, and console calls add their cost at the end. sound()
// and getch() pin an instant, the next gettime() uses it up, and nosound() drops it. Failures of
// the log, file and output functions come back as a text, with an empty optional for success.
void gettime(struct time* t)
{
    Machine& machine = Machine::active();
    machine.count_call();
    *t = time_of_day(machine.take_reading());
}

std::time_t time(std::time_t* out)
{
    Machine& machine = Machine::active();
    machine.count_call();
    const std::time_t now = machine.calendar_now();
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

LocalTime local_time_now()
{
    Machine& machine = Machine::active();
    machine.count_call();
    // Shifted first and then split as UTC, so the fields hold the simulated local time whatever
    // zone the host is in.
    const std::time_t shifted = machine.calendar_now() + machine.utc_offset();
    LocalTime local{};
    gmtime_r(&shifted, &local.calendar);
    local.utc_offset_seconds = machine.utc_offset();
    return local;
}

void sleep(unsigned seconds)
{
    Machine& machine = Machine::active();
    machine.count_call();
    // Logged before the clock moves, because log_pause() stamps the current time: a 1 s sleep
    // begun at 5 s is kept as {5 s, 1 s}.
    machine.log_pause(sim::seconds(seconds));
    machine.advance(sim::seconds(seconds));
}

void delay(unsigned milliseconds)
{
    Machine& machine = Machine::active();
    machine.count_call();
    machine.log_pause(sim::milliseconds(milliseconds));
    machine.advance(sim::milliseconds(milliseconds));
}

void textcolor(int color)
{
    Machine& machine = Machine::active();
    machine.count_call();
    // Replaces the low four bits and keeps the background: 0x17 with colour 4 becomes 0x14.
    machine.set_attribute(static_cast<unsigned char>((machine.current_attribute() & 0xF0) | (color & 0x0F)));
    machine.console_call_done();
}

void textbackground(int color)
{
    Machine& machine = Machine::active();
    machine.count_call();
    // Replaces bits 4 to 6 and keeps the text colour and the top bit: 0x07 with colour 1 becomes
    // 0x17. Colours above 7 wrap, so 9 acts as 1.
    machine.set_attribute(
        static_cast<unsigned char>((machine.current_attribute() & 0x8F) | ((color & 0x07) << 4)));
    machine.console_call_done();
}

void clrscr()
{
    Machine& machine = Machine::active();
    machine.count_call();
    machine.clear_screen();
    machine.console_call_done();
}

void gotoxy(int x, int y)
{
    Machine& machine = Machine::active();
    machine.count_call();
    machine.move_cursor(x, y);
    machine.console_call_done();
}

int cprintf(const char* format, ...)  // NOLINT(cert-dcl50-cpp): printf-style by design
{
    Machine& machine = Machine::active();
    machine.count_call();
    va_list arguments;
    va_start(arguments, format);
    // A first pass with no buffer just measures the text.
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length < 0) {
        // A formatting error leaves the transcript and the clock untouched.
        return length;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    // Drops the terminator that vsnprintf needed room for: a text of 4 characters is formatted
    // into 5 and written as 4.
    text.pop_back();
    machine.write(text);
    machine.console_call_done();
    return length;
}

void show_on_last_line(std::string_view text)
{
    Machine& machine = Machine::active();
    machine.count_call();
    machine.show_on_last_line(std::string(text));
    machine.console_call_done();
}

int kbhit()
{
    Machine& machine = Machine::active();
    machine.count_call();
    if (machine.interrupt_waiting()) {
        // Unwinds the program from inside this call; 130 is the usual 128 plus signal number 2.
        throw sim::ProgramEnded{sim::Ending::interrupted, 130};
    }
    // Goes through look_for_key(), not key_waiting(), because an empty buffer must be noted for
    // first_arrival() to start afresh with the next key.
    return machine.look_for_key() ? 1 : 0;
}

int getch()
{
    Machine& machine = Machine::active();
    machine.count_call();
    const int code = machine.take_key();
    // Must follow take_key(), which may wait and settles the arrival. The second code of a special
    // key pins the same instant as the first.
    machine.pin_reading(machine.first_arrival());
    return code;
}

void sound(unsigned hz)
{
    Machine& machine = Machine::active();
    machine.count_call();
    // The order sets what is measured. Called at 3 s with a lag of 20 ms and a lateness of 5 ms,
    // the tone starts at 3.020 s, that instant is pinned, and the call returns at 3.025 s.
    machine.advance(machine.stimulus_lag());
    machine.start_tone(hz);
    machine.pin_reading(machine.now());
    machine.advance(machine.wake_lateness());
}

void nosound()
{
    Machine& machine = Machine::active();
    machine.count_call();
    // A pin nobody read must not reach a later, unrelated gettime().
    machine.pin_reading(std::nullopt);
    machine.stop_tone();
}

// Virtual instants as the monotonic clock's time points.
MonotonicTime at(sim::Nanoseconds virtual_time)
{
    return instant(virtual_time);
}

Onset last_onset()
{
    Machine& machine = Machine::active();
    machine.count_call();
    // Buzzes count as onsets here too. Before any tone the onset is given as instant 0.
    return {Stimulus::tone, at(machine.tones().empty() ? 0 : machine.tones().back().start)};
}

MonotonicTime last_key_arrival()
{
    Machine& machine = Machine::active();
    machine.count_call();
    // The instant that getch() pins, on the same clock as last_onset(), so the two can be
    // subtracted.
    return at(machine.first_arrival());
}

// The arguments are ignored; the outcome depends on the LogFile given to the machine beforehand.
std::optional<std::string> open_log(const std::string& /*path*/, LogFormat /*format*/, LockPause /*pause*/,
                                    SignalsOnceReady /*once_ready*/)
{
    Machine& machine = Machine::active();
    machine.count_call();
    return machine.open_log();
}

std::optional<std::string> append_to_log(std::string_view row)
{
    Machine& machine = Machine::active();
    machine.count_call();
    return machine.append_to_log(std::string(row));
}

std::optional<std::string> read_in_pieces(const std::string& path,
                                          const std::function<void(std::string_view)>& take)
{
    Machine& machine = Machine::active();
    machine.count_call();
    const auto file = machine.files().find(path);
    if (file == machine.files().end()) {
        // Returned before take is called, so the caller gets no partial data.
        return "No such file or directory";
    }
    // In pieces of a few bytes, so that a record is split across them.
    constexpr std::size_t piece = 7;
    // substr() shortens the last piece: 16 bytes arrive as 7, 7 and 2. An empty file succeeds
    // without a call to take.
    for (std::size_t at = 0; at < file->second.size(); at += piece) {
        take(std::string_view(file->second).substr(at, piece));
    }
    return std::nullopt;
}

std::optional<std::string> print_out(std::string_view text)
{
    return Machine::active().print_out(std::string(text));
}

void print_error(std::string_view text)
{
    Machine::active().print_error(std::string(text));
}

int output_columns()
{
    // Fixed, so that the width of the stats bars does not depend on the host's terminal.
    return 80;
}

const char* why_no_terminal_session()
{
    // Null means there is no objection to a session.
    return nullptr;
}

void end_terminal_session()
{
    Machine::active().end_session();
}

}  // namespace platform
