#include "platform/event_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/terminal_session.hpp"

namespace platform {
namespace {

// A self-pipe: wake() writes a byte, a wait sees the read end readable.
struct WakePipe {
    int read_end = -1;
    int write_end = -1;
    WakePipe()
    {
        std::array<int, 2> ends{};
        if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end = ends[0];
            write_end = ends[1];
        }
    }
    void drain() const
    {
        std::array<char, 64> bytes{};
        while (read_end >= 0 && ::read(read_end, bytes.data(), bytes.size()) > 0) {
        }
    }
};

WakePipe& wake_pipe()
{
    static WakePipe instance;
    return instance;
}

}  // namespace

bool wait_until(std::optional<MonotonicTime> deadline, bool watch_input)
{
    auto& pipe = wake_pipe();
    const auto result = TerminalSession::instance().wait(deadline, watch_input, pipe.read_end);
    pipe.drain();
    return result;
}

void sleep_until(MonotonicTime deadline)
{
    while (std::chrono::steady_clock::now() < deadline) {
        wait_until(deadline, false);
    }
}

void wake()
{
    const int fd = wake_pipe().write_end;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
}

}  // namespace platform
