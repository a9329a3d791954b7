/*
 * Queries the kernel once per call, caching nothing, so callers see resizes.
 */
#include "platform/terminal/window_size.hpp"

#include <sys/ioctl.h>

namespace platform {

std::optional<WindowSize> window_size(int fd)
{
    struct winsize window {};
    if (ioctl(fd, TIOCGWINSZ, &window) != 0) {
        return std::nullopt;
    }
    // The unsigned short fields fit int, so the braces compile without casts.
    return WindowSize{window.ws_row, window.ws_col};
}

}  // namespace platform
