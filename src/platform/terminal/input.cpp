/*
 * Serves input from two sources in a fixed order: the keys kept at a stop first, then the
 * terminal's descriptor. hold_pending() fills the store, read() drains it from the front, and
 * ready() reports input while it holds anything, so keys keep the order they were typed in.
 */
#include "platform/terminal/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/terminal/restore.hpp"
#include "platform/terminal/signals.hpp"

namespace platform {
namespace {

using terminal_restore::record;

// Checked before each read, not after, so the store can pass it by part of a piece: at 65535 bytes
// one more read of 4096 may bring it to 69631.
constexpr std::size_t max_held_input = std::size_t{64} * 1024;

}  // namespace

bool TerminalInput::ready() const
{
    if (held()) {
        return true;
    }
    struct pollfd input {};
    input.fd = record().input_fd;
    input.events = POLLIN;
    const int ready = ::poll(&input, 1, 0);
    if (ready < 0 && errno != EINTR) {
        terminal_signals::end_by(SIGHUP);  // the terminal has gone away
    }
    return ready > 0;
}

std::optional<std::size_t> TerminalInput::read(std::span<std::uint8_t> buffer)
{
    if (held()) {
        const std::size_t count = std::min(buffer.size(), held_input_.size());
        std::memcpy(buffer.data(), held_input_.data(), count);
        held_input_.erase(0, count);
        return count;
    }
    for (;;) {
        const ssize_t count = ::read(record().input_fd, buffer.data(), buffer.size());
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero means nothing to read for now; a read that itself returns 0 is the terminal's end
        // and falls through to SIGHUP.
        if (count < 0 && errno == EAGAIN) {
            return 0;
        }
        if (count < 0 && errno == EIO && !terminal_restore::in_foreground()) {
            return std::nullopt;  // moved to the background
        }
        terminal_signals::end_by(SIGHUP);  // the terminal has gone away
    }
}

void TerminalInput::hold_pending()
{
    std::array<char, 4096> bytes{};
    while (held_input_.size() < max_held_input) {
        struct pollfd input {};
        input.fd = record().input_fd;
        input.events = POLLIN;
        // Polling with no timeout keeps the read below from blocking the stop when no key is
        // waiting.
        if (::poll(&input, 1, 0) <= 0) {
            return;
        }
        const ssize_t count = ::read(record().input_fd, bytes.data(), bytes.size());
        if (count <= 0) {
            return;
        }
        held_input_.append(bytes.data(), static_cast<std::size_t>(count));
    }
}

}  // namespace platform
