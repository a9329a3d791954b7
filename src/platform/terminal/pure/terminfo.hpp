#pragma once
// What the program needs of a terminal's compiled terminfo entry: how many
// colours it has and whether it takes 24-bit colours. Pure: the entry's bytes
// in, the facts out; where the entry lies is found from the environment as
// terminal libraries look for it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TerminfoColours {
    // The `colors` number; 0 when the entry gives none.
    std::int64_t colors = 0;
    // The extended `RGB` or `Tc` capability (of any type) is present: the
    // terminal takes direct 24-bit colours.
    bool direct_colour = false;

    friend bool operator==(const TerminfoColours&, const TerminfoColours&) = default;
};

// Reads a compiled entry, in the legacy format (16-bit numbers) or the one
// with 32-bit numbers, with or without the extended capabilities after it.
// Nothing for bytes that are not a well-formed entry.
std::optional<TerminfoColours> parse_terminfo(std::span<const std::uint8_t> entry);

// Where the environment says to look.
struct TerminfoPlaces {
    std::optional<std::string> terminfo;       // $TERMINFO
    std::optional<std::string> home;           // $HOME
    std::optional<std::string> terminfo_dirs;  // $TERMINFO_DIRS
};

// The files that may hold TERM's entry, in the order they are tried:
// $TERMINFO, ~/.terminfo, each of $TERMINFO_DIRS (an empty one standing for
// the system's directories), then /etc/terminfo, /lib/terminfo and
// /usr/share/terminfo. Each directory is tried with the first letter's
// folder and with its hexadecimal name. Nothing for a name that cannot be a
// file name (empty, or holding a slash).
std::vector<std::string> terminfo_candidates(std::string_view term, const TerminfoPlaces& places);

}  // namespace platform
