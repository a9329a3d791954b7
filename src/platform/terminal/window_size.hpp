#pragma once
// The one read of a terminal's window size.
#include <optional>

namespace platform {

struct WindowSize {
    int rows;
    int columns;
};

// What the terminal on `fd` reports, zeros included (a terminal that knows
// no size reports 0 by 0); nothing when `fd` is no terminal.
std::optional<WindowSize> window_size(int fd);

}  // namespace platform
