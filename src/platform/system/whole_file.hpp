#pragma once
// A whole file read at once, for what reads a log back.
#include <optional>
#include <string>

namespace platform {

// The whole of a file, or nothing with `error` set to why it cannot be read
// (no such file, not a regular file, a failed read).
std::optional<std::string> read_whole_file(const std::string& path, std::string& error);

}  // namespace platform
