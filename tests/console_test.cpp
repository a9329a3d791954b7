#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SgrCase {
    unsigned char attribute;
    const char* expected;
};

class SgrForAttribute : public testing::TestWithParam<SgrCase> {};

TEST_P(SgrForAttribute, MapsThePcPaletteToAnsi)
{
    EXPECT_EQ(platform::sgr_for_attribute(GetParam().attribute), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Palette, SgrForAttribute,
                         testing::Values(SgrCase{0x12, "\x1b[0;32;44m"},    // green on blue
                                         SgrCase{0x07, "\x1b[0;37;40m"},    // light grey on black
                                         SgrCase{0x41, "\x1b[0;34;41m"},    // blue on red
                                         SgrCase{0x36, "\x1b[0;33;46m"},    // brown on cyan
                                         SgrCase{0x0E, "\x1b[0;93;40m"},    // yellow is bright brown
                                         SgrCase{0x7F, "\x1b[0;97;47m"},    // white on light grey
                                         SgrCase{0x58, "\x1b[0;90;45m"},    // dark grey on magenta
                                         SgrCase{0x92, "\x1b[0;32;44m"}));  // the blink bit is not shown

TEST(ClearFrame, PaintsEveryCellOfTheGivenSize)
{
    const std::string frame = platform::clear_frame(0x12, 3, 5);
    EXPECT_EQ(frame,
              "\x1b[0;32;44m"
              "\x1b[1;1H     "
              "\x1b[2;1H     "
              "\x1b[3;1H     "
              "\x1b[H");
}

TEST(ClearFrame, LargeScreensAreOneFrame)
{
    const std::string frame = platform::clear_frame(0x12, 60, 200);
    std::size_t blanks = 0;
    for (char c : frame) {
        blanks += c == ' ' ? 1 : 0;
    }
    EXPECT_EQ(blanks, 60U * 200U);
    EXPECT_EQ(frame.substr(frame.size() - 3), "\x1b[H");
}

}  // namespace
