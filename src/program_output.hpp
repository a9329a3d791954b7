#pragma once
// What the program writes on standard output and standard error, as GNU
// tools write it: the program's name before a complaint, and what cannot be
// written (a full disk, a closed or broken output) is one line on standard
// error and status 1.
#include <string>
#include <string_view>

#include "platform/plain_output.hpp"

inline const std::string program_name = "reaction-timer";

// Writes `text` on standard output; returns the exit status it leaves.
inline int printed(std::string_view text)
{
    if (const auto problem = platform::print_out(text)) {
        platform::print_error(program_name + ": write error: " + *problem + "\n");
        return 1;
    }
    return 0;
}
