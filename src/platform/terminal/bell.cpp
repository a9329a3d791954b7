#include "platform/terminal/bell.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "platform/terminal/pure/multiplexer.hpp"
#include "platform/terminal/session.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {
namespace {

// How long the screen shows its colours swapped at a bell.
constexpr auto flash_length = std::chrono::milliseconds(100);

std::string_view variable(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

bool writes_the_bell()
{
    static const bool written = bell_is_written(variable("TERM"), variable("STY"));
    return written;
}

}  // namespace

// A bell and a flash change no cell's contents. Neither waits for room, so a
// terminal that has stopped reading cannot hold the program at the stimulus.
void ring_bell()
{
    auto& session = TerminalSession::instance();
    if (writes_the_bell()) {
        session.write_without_waiting("\a");
    }
    session.set_colours_swapped(true);
    run_at(MonotonicClock::now() + flash_length,
           [] { TerminalSession::instance().set_colours_swapped(false); });
}

}  // namespace platform
