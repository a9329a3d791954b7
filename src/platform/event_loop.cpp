// Every wait is one pselect(), which takes the session's signals only while
// it sleeps.
#include "platform/event_loop.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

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

enum class Watch { input, output, nothing };

// When a wait for something else first saw the terminal's input ready; from
// then on waits leave the input alone until the keyboard takes the instant.
std::optional<MonotonicTime> input_noticed;

// Returns true when what `watch` names is ready; false when the deadline
// passed or (except while watching output) a wake-up came.
bool wait_for(Watch watch, std::optional<MonotonicTime> deadline)
{
    auto& session = TerminalSession::instance();
    auto& pipe = wake_pipe();
    const bool watch_wake = watch != Watch::output && pipe.read_end >= 0;
    for (;;) {
        const bool notice_input = watch != Watch::input && !input_noticed;
        session.answer_signals();
        if (watch == Watch::input && session.input_held()) {
            return true;
        }
        struct timespec timeout {};
        struct timespec* timeout_pointer = nullptr;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
            timeout_pointer = &timeout;
        }
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        if (watch == Watch::input || notice_input) {
            FD_SET(TerminalSession::input_fd(), &readable);
            highest = TerminalSession::input_fd();
        }
        if (watch == Watch::output) {
            FD_SET(TerminalSession::output_fd(), &writable);
            highest = TerminalSession::output_fd();
        }
        if (watch_wake) {
            FD_SET(pipe.read_end, &readable);
            highest = std::max(highest, pipe.read_end);
        }
        const int ready = pselect(highest + 1, &readable, &writable, nullptr, timeout_pointer,
                                  &session.mask_while_waiting());
        if (ready > 0) {
            session.answer_signals();
            const bool woken = watch_wake && FD_ISSET(pipe.read_end, &readable);
            if (woken) {
                pipe.drain();
            }
            if (notice_input && FD_ISSET(TerminalSession::input_fd(), &readable)) {
                input_noticed = std::chrono::steady_clock::now();
                if (!woken &&
                    !(watch == Watch::output && FD_ISSET(TerminalSession::output_fd(), &writable))) {
                    continue;
                }
            }
            switch (watch) {
                case Watch::input:
                    return FD_ISSET(TerminalSession::input_fd(), &readable);
                case Watch::output:
                    return FD_ISSET(TerminalSession::output_fd(), &writable);
                case Watch::nothing:
                    return false;
            }
        }
        if (ready < 0 && errno != EINTR) {
            TerminalSession::end_hung_up();
        }
    }
}

}  // namespace

bool wait_until(std::optional<MonotonicTime> deadline, bool watch_input)
{
    return wait_for(watch_input ? Watch::input : Watch::nothing, deadline);
}

void sleep_until(MonotonicTime deadline)
{
    while (std::chrono::steady_clock::now() < deadline) {
        wait_for(Watch::nothing, deadline);
    }
}

void pause_for(std::chrono::steady_clock::duration length)
{
    auto& session = TerminalSession::instance();
    const auto stopped_before = session.time_stopped();
    const auto end = std::chrono::steady_clock::now() + length;
    for (;;) {
        const auto deadline = end + (session.time_stopped() - stopped_before);
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        wait_for(Watch::nothing, deadline);
    }
}

std::optional<MonotonicTime> take_input_noticed()
{
    return std::exchange(input_noticed, std::nullopt);
}

void wait_writable()
{
    while (!wait_for(Watch::output, std::nullopt)) {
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
