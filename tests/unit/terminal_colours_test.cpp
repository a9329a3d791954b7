// The terminal's colours: what a compiled terminfo entry says of them, where
// the entry is looked for, which depth the environment and the entry choose,
// and how the PC palette is asked for at each depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/terminal/pure/colours.hpp"
#include "platform/terminal/pure/terminfo.hpp"

namespace {

using platform::ColourDepth;
using platform::TerminfoColours;

// Reads a whole fixture as raw bytes. A file that cannot be opened gives an empty vector rather
// than an error, so the first test below checks for emptiness before it judges the parser.
std::vector<std::uint8_t> entry_bytes(const std::string& name)
{
    std::ifstream file(std::string(TERMINFO_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct EntryCase {
    const char* name;
    std::int64_t colors;
    bool direct;
};

class CompiledEntry : public testing::TestWithParam<EntryCase> {};

// Real entries as tic compiles them, in both formats; the expected values
// are what infocmp prints for them.
TEST_P(CompiledEntry, GivesItsColoursAndWhetherItTakesDirectColour)
{
    const auto bytes = entry_bytes(GetParam().name);
    ASSERT_FALSE(bytes.empty()) << GetParam().name;
    EXPECT_EQ(platform::parse_terminfo(bytes), (TerminfoColours{GetParam().colors, GetParam().direct}));
}

// Cut anywhere, an entry never reads past its end nor claims what only its
// end says.
TEST_P(CompiledEntry, CutShortIsMalformedOrWithoutItsExtendedPart)
{
    const auto bytes = entry_bytes(GetParam().name);
    // Goes from no bytes at all to one byte short of the whole. The whole entry is left out, since
    // several fixtures rightly report direct colour when complete.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const auto colours = platform::parse_terminfo(std::span(bytes.data(), length));
        // Both outcomes are right for a cut entry: refused, or parsed from its standard part
        // alone. The flag stands for the extended part only, so a cut xterm-direct may still give
        // its 16777216 colours but must leave the flag false.
        if (colours) {
            EXPECT_FALSE(colours->direct_colour) << "cut at " << length;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Terminals, CompiledEntry,
                         testing::Values(EntryCase{"xterm", 8, false},  // 16-bit numbers
                                         EntryCase{"screen", 8, false}, EntryCase{"linux", 8, false},
                                         EntryCase{"xterm-kitty", 256, true},      // Tc, 16-bit numbers
                                         EntryCase{"xterm-256color", 256, false},  // 32-bit numbers
                                         EntryCase{"tmux-256color", 256, false},
                                         EntryCase{"foot", 256, true},                // Tc
                                         EntryCase{"xterm-direct", 16777216, true}),  // RGB
                         [](const testing::TestParamInfo<EntryCase>& tp) {
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter's name, so the hyphens go: xterm-256color becomes
                             // xterm256color. Names must still differ once stripped, or
                             // registering the suite fails.
                             std::string name = tp.param.name;
                             std::erase(name, '-');
                             return name;
                         });

TEST(CompiledEntry, OtherBytesAreNoEntry)
{
    // Twelve bytes, as long as the fixed header of a compiled entry, so it is the content that
    // must be refused and not the length.
    const std::vector<std::uint8_t> text = {'x', 't', 'e', 'r', 'm', '\n', 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(platform::parse_terminfo(text));
    auto wrong_magic = entry_bytes("xterm");
    // The magic number is the first two bytes, low byte first. Changing the high byte leaves one
    // that belongs to neither the 16-bit nor the 32-bit format, while the rest of the entry stays
    // good.
    wrong_magic[1] = 0x03;
    EXPECT_FALSE(platform::parse_terminfo(wrong_magic));
    // An extended part whose name offsets point off its table.
    auto bad_names = entry_bytes("xterm-kitty");
    // Without its NUL the last name would run on past the end of the data. Damage of this kind
    // makes the parser refuse the whole entry, not just drop the extended part.
    bad_names[bad_names.size() - 1] = 'x';  // the last name loses its NUL
    EXPECT_FALSE(platform::parse_terminfo(bad_names));
}

struct CandidatesCase {
    const char* name;
    platform::TerminfoPlaces places;
    const char* term;
    std::vector<std::string> first;  // the first candidates, in order
    // The full number of candidates, which may be more than `first` lists but must not be less,
    // since the test indexes the result by the positions in `first`.
    std::size_t count;
};

class TerminfoCandidates : public testing::TestWithParam<CandidatesCase> {};

TEST_P(TerminfoCandidates, FollowTheEnvironmentThenTheSystem)
{
    const auto& c = GetParam();
    const auto found = platform::terminfo_candidates(c.term, c.places);
    // Stops the test on a wrong count, so that the loop below cannot index past the end of what
    // was found.
    ASSERT_EQ(found.size(), c.count);
    for (std::size_t i = 0; i < c.first.size(); ++i) {
        EXPECT_EQ(found[i], c.first[i]) << i;
    }
}

// A directory gives two candidates, one under the name's first letter and one under that letter's
// hexadecimal code, 78 for x, so the three system directories give 6. In AllOfThem the empty
// element of "/a::/b" stands for the system directories at that point: 2 + 2 for the first two
// places, 2 + 6 + 2 for the list and 6 for the system at the end make 20. A name that is empty or
// holds a slash gives no candidates.
INSTANTIATE_TEST_SUITE_P(
    Places, TerminfoCandidates,
    testing::Values(
        CandidatesCase{
            "SystemOnly",
            {},
            "xterm",
            {"/etc/terminfo/x/xterm", "/etc/terminfo/78/xterm", "/lib/terminfo/x/xterm",
             "/lib/terminfo/78/xterm", "/usr/share/terminfo/x/xterm", "/usr/share/terminfo/78/xterm"},
            6},
        CandidatesCase{
            "AllOfThem",
            {"/ti", "/home/u", "/a::/b"},
            "xterm",
            {"/ti/x/xterm", "/ti/78/xterm", "/home/u/.terminfo/x/xterm", "/home/u/.terminfo/78/xterm",
             "/a/x/xterm", "/a/78/xterm", "/etc/terminfo/x/xterm", "/etc/terminfo/78/xterm",
             "/lib/terminfo/x/xterm", "/lib/terminfo/78/xterm", "/usr/share/terminfo/x/xterm",
             "/usr/share/terminfo/78/xterm", "/b/x/xterm", "/b/78/xterm", "/etc/terminfo/x/xterm"},
            20},
        CandidatesCase{"EmptyVariablesAreNone", {"", "", ""}, "linux", {"/etc/terminfo/l/linux"}, 12},
        CandidatesCase{"NoName", {}, "", {}, 0}, CandidatesCase{"ASlashInTheName", {}, "../x", {}, 0}),
    [](const testing::TestParamInfo<CandidatesCase>& tp) { return std::string(tp.param.name); });

struct DepthCase {
    const char* name;
    const char* term;
    const char* colorterm;
    // Empty when there is no entry to go by, which is not the same as an entry with few colours.
    std::optional<TerminfoColours> terminfo;
    ColourDepth expected;
};

class ColourDepthChoice : public testing::TestWithParam<DepthCase> {};

TEST_P(ColourDepthChoice, FromTheEnvironmentAndTheEntry)
{
    const auto& c = GetParam();
    EXPECT_EQ(platform::choose_colour_depth({c.term, c.colorterm, c.terminfo}), c.expected);
}

// Neither of these claims direct colour, so where a row using one expects it, COLORTERM alone is
// the reason.
constexpr TerminfoColours eight{8, false};
constexpr TerminfoColours two_five_six{256, false};

// A name beginning with screen or tmux is settled first: COLORTERM is ignored there, and only the
// entry's own direct flag lifts it above 256 colours, as TmuxWithRgb shows. For the others
// COLORTERM must be exactly truecolor or 24bit to count; after it come the direct flag or a count
// of at least 16777216, then 256 colours, then ansi. xscreen shows that the match is at the start
// of the name.
INSTANTIATE_TEST_SUITE_P(
    Terminals, ColourDepthChoice,
    testing::Values(
        DepthCase{"Truecolor", "xterm-256color", "truecolor", two_five_six, ColourDepth::direct},
        DepthCase{"TwentyFourBit", "xterm", "24bit", eight, ColourDepth::direct},
        DepthCase{"OtherColorterm", "xterm-256color", "yes", two_five_six, ColourDepth::indexed_256},
        DepthCase{"TwoFiveSix", "xterm-256color", "", two_five_six, ColourDepth::indexed_256},
        DepthCase{"Eight", "xterm", "", eight, ColourDepth::ansi},
        DepthCase{"LinuxConsole", "linux", "", eight, ColourDepth::ansi},
        DepthCase{"NoEntry", "weird", "", std::nullopt, ColourDepth::ansi},
        DepthCase{"NoEntryButTruecolor", "weird", "truecolor", std::nullopt, ColourDepth::direct},
        DepthCase{"TcCapability", "xterm-kitty", "", TerminfoColours{256, true}, ColourDepth::direct},
        DepthCase{"DirectColourCount", "xterm-direct", "", TerminfoColours{16777216, false},
                  ColourDepth::direct},
        DepthCase{"JustBelowDirect", "odd", "", TerminfoColours{16777215, false}, ColourDepth::indexed_256},
        // A multiplexer takes the 256 colours whatever its entry says.
        DepthCase{"ScreenInsideATruecolorTerminal", "screen", "truecolor", eight, ColourDepth::indexed_256},
        DepthCase{"TmuxWithAnEightColourEntry", "tmux", "", eight, ColourDepth::indexed_256},
        DepthCase{"Screen256", "screen-256color", "truecolor", two_five_six, ColourDepth::indexed_256},
        DepthCase{"TmuxInsideATruecolorTerminal", "tmux-256color", "truecolor", two_five_six,
                  ColourDepth::indexed_256},
        DepthCase{"TmuxWithRgb", "tmux-direct", "", TerminfoColours{256, true}, ColourDepth::direct},
        DepthCase{"ScreenWithNoEntry", "screen.xterm", "truecolor", std::nullopt, ColourDepth::indexed_256},
        DepthCase{"NotAMultiplexer", "xscreen", "", eight, ColourDepth::ansi}),
    [](const testing::TestParamInfo<DepthCase>& tp) { return std::string(tp.param.name); });

// The 256-colour palette as xterm defines it: a 6x6x6 cube from 16 and a grey
// ramp from 232.
long squared_distance(int index, const platform::PaletteColour& c)
{
    // The six steps are uneven, the first being 95 and the others 40, so a nearest colour can't be
    // found by plain division.
    constexpr std::array<int, 6> levels = {0, 95, 135, 175, 215, 255};
    int red = 0;
    int green = 0;
    int blue = 0;
    if (index >= 232) {
        red = green = blue = 8 + 10 * (index - 232);
    } else {
        // Red is the most significant base-6 digit. Index 34 gives cube 18, digits 0, 3, 0 and so
        // the colour 0, 175, 0. An index below 16 would make this negative and the array index
        // huge, so callers must pass 16 to 255.
        const int cube = index - 16;
        red = levels[static_cast<std::size_t>(cube / 36)];
        green = levels[static_cast<std::size_t>(cube / 6 % 6)];
        blue = levels[static_cast<std::size_t>(cube % 6)];
    }
    const auto square = [](int d) { return static_cast<long>(d) * d; };
    // The root is not taken, since squares order the distances the same way.
    return square(red - c.red) + square(green - c.green) + square(blue - c.blue);
}

TEST(PcPalette, EachColoursIndexIsTheNearestOfThe256Palette)
{
    for (std::size_t number = 0; number < platform::pc_palette.size(); ++number) {
        const auto& colour = platform::pc_palette[number];
        long best = std::numeric_limits<long>::max();
        // The search skips the first 16 indexes, whose colours users and terminals set as they
        // like, so no distance to them would mean anything.
        for (int index = 16; index < 256; ++index) {
            best = std::min(best, squared_distance(index, colour));
        }
        // Distances are compared and not indexes, so a table entry passes if it is one of several
        // equally near colours.
        EXPECT_EQ(squared_distance(colour.index_256, colour), best) << "colour " << number;
    }
}

struct SgrCase {
    int foreground;
    int background;
    ColourDepth depth;
    const char* expected;
};

class SgrForColours : public testing::TestWithParam<SgrCase> {};

TEST_P(SgrForColours, AsksForThePaletteColourAtEachDepth)
{
    const auto& c = GetParam();
    EXPECT_EQ(platform::sgr_for_colours(c.foreground, c.background, c.depth), c.expected);
}

// The PC numbers have blue in bit 0 and red in bit 2, ANSI the other way round, so at the ansi
// depth those bits swap: foreground 2 stays 32, but background 1 becomes 44. Bit 3 picks the
// bright codes: 14 is 8 + 6, 6 swaps to 3, and the result is 93. The leading 0 clears earlier
// attributes. Colour 7 goes to the grey 248, which is 168 in each channel and so nearer to 170
// than the cube's 175.
INSTANTIATE_TEST_SUITE_P(
    Palette, SgrForColours,
    testing::Values(SgrCase{2, 1, ColourDepth::direct, "\x1b[0;38;2;0;170;0;48;2;0;0;170m"},
                    SgrCase{1, 2, ColourDepth::direct, "\x1b[0;38;2;0;0;170;48;2;0;170;0m"},
                    SgrCase{6, 14, ColourDepth::direct, "\x1b[0;38;2;170;85;0;48;2;255;255;85m"},
                    SgrCase{2, 1, ColourDepth::indexed_256, "\x1b[0;38;5;34;48;5;19m"},
                    SgrCase{7, 8, ColourDepth::indexed_256, "\x1b[0;38;5;248;48;5;240m"},
                    SgrCase{15, 0, ColourDepth::indexed_256, "\x1b[0;38;5;231;48;5;16m"},
                    SgrCase{2, 1, ColourDepth::ansi, "\x1b[0;32;44m"},
                    SgrCase{1, 2, ColourDepth::ansi, "\x1b[0;34;42m"},
                    SgrCase{14, 3, ColourDepth::ansi, "\x1b[0;93;46m"},         // yellow is bright brown
                    SgrCase{4, 12, ColourDepth::ansi, "\x1b[0;31;101m"},        // a bright background
                    SgrCase{0x12, 0x31, ColourDepth::ansi, "\x1b[0;32;44m"}));  // only the low four bits

}  // namespace
