#pragma once
// The texts the program writes on its screen and on leaving it, as the tests
// that run it find them in its output.
#include <string_view>

namespace rt_test {

inline constexpr std::string_view wait_prompt = "Press any key when you hear a sound.";
inline constexpr std::string_view quit_text = "Press <Esc> to quit, other to continue...";
// The default pen, a visible cursor and a new line: the last thing written.
inline constexpr std::string_view default_look = "\x1b[0m\x1b[?25h\r\n";

}  // namespace rt_test
