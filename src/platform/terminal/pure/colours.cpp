#include "platform/terminal/pure/colours.hpp"

namespace platform {
namespace {

constexpr std::int64_t direct_colour_count = std::int64_t{1} << 24;

const PaletteColour& colour(int number)
{
    return pc_palette[static_cast<std::size_t>(number & 0x0F)];
}

void add_colour(std::string& out, const PaletteColour& c, bool background, ColourDepth depth)
{
    switch (depth) {
        case ColourDepth::direct:
            out += background ? ";48;2;" : ";38;2;";
            out += std::to_string(c.red) + ';' + std::to_string(c.green) + ';' + std::to_string(c.blue);
            return;
        case ColourDepth::indexed_256:
            out += background ? ";48;5;" : ";38;5;";
            out += std::to_string(c.index_256);
            return;
        case ColourDepth::ansi:
            out += ';';
            out += std::to_string((background ? (c.bright ? 100 : 40) : (c.bright ? 90 : 30)) + c.ansi);
            return;
    }
}

}  // namespace

std::string sgr_for_colours(int foreground, int background, ColourDepth depth)
{
    std::string out = "\x1b[0";
    add_colour(out, colour(foreground), false, depth);
    add_colour(out, colour(background), true, depth);
    out += 'm';
    return out;
}

ColourDepth choose_colour_depth(const ColourFacts& facts)
{
    const bool multiplexer = facts.term.starts_with("screen") || facts.term.starts_with("tmux");
    if (!multiplexer && (facts.colorterm == "truecolor" || facts.colorterm == "24bit")) {
        return ColourDepth::direct;
    }
    if (!facts.terminfo) {
        return ColourDepth::ansi;
    }
    if (facts.terminfo->direct_colour || facts.terminfo->colors >= direct_colour_count) {
        return ColourDepth::direct;
    }
    if (facts.terminfo->colors >= 256) {
        return ColourDepth::indexed_256;
    }
    return ColourDepth::ansi;
}

}  // namespace platform
