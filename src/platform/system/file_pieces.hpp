#pragma once
// A file read piece by piece, for what reads a log back without holding it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Gives the bytes of a regular file to `take`, in order, a piece at a time.
// Returns why the file cannot be read (no such file, not a regular file, a
// failed read), or nothing once all of it has been given.
std::optional<std::string> read_in_pieces(const std::string& path,
                                          const std::function<void(std::string_view)>& take);

}  // namespace platform
