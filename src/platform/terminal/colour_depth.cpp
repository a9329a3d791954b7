/*
 * Gathers TERM, COLORTERM and the colours from TERM's terminfo entry, and lets choose_colour_depth
 * decide between them. An entry that cannot be found or parsed is passed on as an empty optional,
 * not as an error.
 */
#include "platform/terminal/colour_depth.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/system/file_pieces.hpp"
#include "platform/terminal/pure/terminfo.hpp"

namespace platform {
namespace {

// Keeps a variable that is unset apart from one set to nothing; the terminfo search is given that
// difference, while TERM and COLORTERM are flattened to an empty string.
std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// The first candidate that reads as an entry decides, as in terminal
// libraries; one that exists but does not parse is passed over.
std::optional<TerminfoColours> terminfo_colours(const std::string& term)
{
    const TerminfoPlaces places{variable("TERMINFO"), variable("HOME"), variable("TERMINFO_DIRS")};
    for (const std::string& path : terminfo_candidates(term, places)) {
        std::string entry;
        // A returned value is the reason for a failure, so true here means unreadable. `entry` is
        // new for each candidate, so bytes of a file that failed midway never reach the next.
        if (read_in_pieces(path, [&entry](std::string_view piece) { entry.append(piece); })) {
            continue;
        }
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(entry.data()),
                                                  entry.size());
        if (auto colours = parse_terminfo(bytes)) {
            return colours;
        }
    }
    return std::nullopt;
}

}  // namespace

ColourDepth terminal_colour_depth()
{
    static const ColourDepth depth = [] {
        const std::string term = variable("TERM").value_or("");
        const std::string colorterm = variable("COLORTERM").value_or("");
        return choose_colour_depth({term, colorterm, terminfo_colours(term)});
    }();
    return depth;
}

}  // namespace platform
