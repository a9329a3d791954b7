#include "platform/terminal/bell.hpp"

#include <chrono>

#include "platform/terminal/session.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {
namespace {

// How long the screen shows its colours swapped at a bell.
constexpr auto flash_length = std::chrono::milliseconds(100);

}  // namespace

// A bell and a flash change no cell's contents. Neither waits for room, so a
// terminal that has stopped reading cannot hold the program at the stimulus.
void ring_bell()
{
    auto& session = TerminalSession::instance();
    session.write_without_waiting("\a");
    session.set_colours_swapped(true);
    run_at(MonotonicClock::now() + flash_length,
           [] { TerminalSession::instance().set_colours_swapped(false); });
}

}  // namespace platform
