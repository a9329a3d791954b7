#include "platform/terminal/pure/colours.hpp"

#include "platform/terminal/pure/multiplexer.hpp"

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
    const bool multiplexer = names_a_multiplexer(facts.term);
    if (!multiplexer && (facts.colorterm == "truecolor" || facts.colorterm == "24bit")) {
        return ColourDepth::direct;
    }
    if (facts.terminfo && (facts.terminfo->direct_colour || facts.terminfo->colors >= direct_colour_count)) {
        return ColourDepth::direct;
    }
    // A multiplexer takes 256-colour SGR whatever its entry says, and draws
    // it at the outer terminal's depth, the nearest of its colours where it
    // has fewer; its 24-bit colours it may drop, so those only where the
    // entry declares them.
    if (multiplexer || (facts.terminfo && facts.terminfo->colors >= 256)) {
        return ColourDepth::indexed_256;
    }
    return ColourDepth::ansi;
}

}  // namespace platform
