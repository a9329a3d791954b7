#pragma once
// What a terminal multiplexer between the program and the person changes.
// Where TERM names one, its terminfo entry describes the multiplexer, and
// the environment it passes on (COLORTERM) is the outer terminal's. Pure.
#include <string_view>

namespace platform {

// TERM names GNU screen or tmux (screen, screen.xterm-256color, tmux-256color).
bool names_a_multiplexer(std::string_view term);

// Whether the bell is written to the terminal. Not inside GNU screen (STY
// set, TERM a multiplexer's): set up as its system-wide configuration has it
// (vbell on), screen answers a bell with the outer terminal's visual bell,
// whose padding (xterm's is 100 ms) holds back everything written after it,
// and makes no sound. The flash would then show late and for a moment only.
bool bell_is_written(std::string_view term, std::string_view screen_session);

}  // namespace platform
