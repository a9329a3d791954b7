#pragma once
// The one write loop: every writer of the program (the terminal, its restore,
// plain output, the log) writes through these. Async-signal-safe.
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace platform {

// One write(2), made again when a signal interrupted it. Returns what write
// returned, errno set when that is -1.
ssize_t write_uninterrupted(int fd, std::string_view bytes);

// Writes as much of `bytes` as the descriptor takes: writes until all is
// written or one write takes nothing.
struct Written {
    std::size_t count;  // bytes written
    int error;  // 0 when all was written; else errno (EAGAIN: no room now), EIO for a write that took 0
};
Written write_as_much(int fd, std::string_view bytes);

}  // namespace platform
