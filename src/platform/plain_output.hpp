#pragma once
// Plain text on standard output and standard error, for what the program
// says outside the screen: before the terminal is taken or after it is given
// back, or with no terminal at all.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes the whole text; returns why it could not (a full disk, a closed or
// broken standard output), nothing when it is written.
[[nodiscard]] std::optional<std::string> print_out(std::string_view text);
void print_error(std::string_view text);

// The width of standard output when it is a terminal; 80 otherwise.
int output_columns();

}  // namespace platform
