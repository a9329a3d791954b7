#pragma once
// The PC text palette's sixteen colours, and how each is asked of a terminal
// at the colour depth it has: the very colour where it takes 24-bit colours,
// the nearest of the 256-colour cube where it has that many, and the ANSI
// colour of the same place otherwise (the Linux console's own palette is the
// PC's). Pure.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal/pure/terminfo.hpp"

namespace platform {

enum class ColourDepth { ansi, indexed_256, direct };

struct PaletteColour {
    std::uint8_t red, green, blue;
    // The nearest of the 256-colour palette's cube (16-231) and grey ramp
    // (232-255), whose values every terminal with 256 colours shares.
    int index_256;
    // The ANSI colour 0-7 of the same place in the palette, bright or not.
    int ansi;
    bool bright;
};

// PC palette order: black, blue, green, cyan, red, magenta, brown, light grey,
// then the bright eight.
inline constexpr std::array<PaletteColour, 16> pc_palette = {{
    {0x00, 0x00, 0x00, 16, 0, false},
    {0x00, 0x00, 0xaa, 19, 4, false},
    {0x00, 0xaa, 0x00, 34, 2, false},
    {0x00, 0xaa, 0xaa, 37, 6, false},
    {0xaa, 0x00, 0x00, 124, 1, false},
    {0xaa, 0x00, 0xaa, 127, 5, false},
    {0xaa, 0x55, 0x00, 130, 3, false},
    {0xaa, 0xaa, 0xaa, 248, 7, false},
    {0x55, 0x55, 0x55, 240, 0, true},
    {0x55, 0x55, 0xff, 63, 4, true},
    {0x55, 0xff, 0x55, 83, 2, true},
    {0x55, 0xff, 0xff, 87, 6, true},
    {0xff, 0x55, 0x55, 203, 1, true},
    {0xff, 0x55, 0xff, 207, 5, true},
    {0xff, 0xff, 0x55, 227, 3, true},
    {0xff, 0xff, 0xff, 231, 7, true},
}};

// The SGR sequence that resets the pen and selects PC colours (0-15 each)
// for text and background.
std::string sgr_for_colours(int foreground, int background, ColourDepth depth);

// What decides the depth: the environment, and TERM's terminfo entry if one
// was found.
struct ColourFacts {
    std::string_view term;
    std::string_view colorterm;
    std::optional<TerminfoColours> terminfo;
};

// COLORTERM=truecolor or 24bit, or an entry with RGB or Tc or 2^24 colours:
// direct; an entry with 256 colours or more: indexed_256; else ansi. Where
// TERM names a multiplexer (screen*, tmux*) COLORTERM is the outer
// terminal's and is ignored: the entry gives direct, or else indexed_256,
// which the multiplexer draws at the outer terminal's depth.
ColourDepth choose_colour_depth(const ColourFacts& facts);

}  // namespace platform
