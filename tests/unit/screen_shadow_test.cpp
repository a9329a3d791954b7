// The screen's shadow: how text lands on it, and that its rendering, read by
// a real terminal emulator (libvterm) in any state, shows exactly the shadow.
#include "platform/terminal/pure/screen_shadow.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <array>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::ScreenShadow;

// The low four bits of the attribute are the foreground and the next three the background: 0x12 is
// foreground 2 on background 1, green on blue.
struct SgrCase {
    unsigned char attribute;
    // The whole sequence, compared byte for byte, so the order of its parameters counts as well as
    // their values.
    const char* expected;
};

class SgrForAttribute : public testing::TestWithParam<SgrCase> {};

// The PC palette has blue as bit 0 and red as bit 2, and ANSI has them the other way round, so
// colours 1 and 4 trade places, and 3 and 6. A bright foreground uses codes 90 to 97 instead of 30
// to 37: 0x0E is 6 plus 8, which gives 93. The leading 0 drops whatever rendition was set before.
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

// Reads the window through cell(), whose rows and columns count from 1. Trailing blanks are kept,
// so each string is columns() long and the expected rows have to be padded to match.
std::vector<std::string> rows_of(const ScreenShadow& shadow)
{
    std::vector<std::string> rows;
    for (int row = 1; row <= shadow.rows(); ++row) {
        std::string text;
        for (int column = 1; column <= shadow.columns(); ++column) {
            text += shadow.cell(row, column).character;
        }
        rows.push_back(text);
    }
    return rows;
}

// Counted from 1, like the shadow's own positions. The defaulted comparison is what lets EXPECT_EQ
// take two of these.
struct Cursor {
    int row;
    int column;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. With it a failure prints 2,4 and not the raw bytes of the struct.
void PrintTo(const Cursor& c, std::ostream* out)
{
    *out << c.row << ',' << c.column;
}

// A cursor waiting to wrap reports the last column, the same as one merely standing there. To tell
// the two apart a test has to write one more character.
Cursor cursor_of(const ScreenShadow& shadow)
{
    return {shadow.cursor_row(), shadow.cursor_column()};
}

// A change to a screen, and the screen and cursor it leaves.
struct WriteCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and may not repeat within one suite.
    const char* name;
    // Runs on a screen that is already cleared, with the cursor at row 1, column 1 and the pen
    // still at 0x12.
    std::function<void(ScreenShadow&)> act;
    // The window after the change. When the case resizes, the number and length of these strings
    // follow the final size, not the size that was cleared.
    std::vector<std::string> rows;
    Cursor cursor;
};

// The case holds a std::function, which has no readable form, so the name stands for the whole of
// it in failure messages.
void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.name;
}

// A screen of this size cleared in attribute 0x12, changed by the case.
void expect_after(int rows, int columns, const WriteCase& c)
{
    ScreenShadow shadow;
    // Has to come before the clear, which fills the cells with the attribute set at that moment.
    shadow.set_attribute(0x12);
    // The clear also gives the shadow its size; a newly made one has no cells to write on.
    shadow.clear(rows, columns);
    c.act(shadow);
    // Only characters and the cursor are compared here. The attributes of the cells are checked by
    // separate tests below.
    EXPECT_EQ(rows_of(shadow), c.rows);
    EXPECT_EQ(cursor_of(shadow), c.cursor);
}

class ShadowWrite : public testing::TestWithParam<WriteCase> {};

// A line feed moves down and keeps its column, as on a terminal that does not turn it into a
// carriage return and line feed. Text meant to start a new line therefore needs both. Bell, escape
// and tab are dropped: a tab does not even advance the cursor.
TEST_P(ShadowWrite, LandsAsOnATerminalWithoutOutputProcessing)
{
    // Three rows of five columns, small enough for a few characters to reach the right edge and
    // the bottom.
    expect_after(3, 5, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShadowWrite,
                         testing::Values(WriteCase{"TextAtTheCursor",
                                                   [](ScreenShadow& s) {
                                                       s.move(2, 2);
                                                       s.write("ab");
                                                   },
                                                   {"     ", " ab  ", "     "},
                                                   {2, 4}},
                                         WriteCase{"CarriageReturnToColumnOne",
                                                   [](ScreenShadow& s) {
                                                       s.move(2, 3);
                                                       // The a and b take columns 3 and 4, the return goes
                                                       // to column 1 without erasing, and c lands there,
                                                       // leaving the cursor at column 2.
                                                       s.write("ab\rc");
                                                   },
                                                   {"     ", "c ab ", "     "},
                                                   {2, 2}},
                                         WriteCase{"LineFeedStraightDown",
                                                   [](ScreenShadow& s) {
                                                       s.move(1, 3);
                                                       // After a the cursor is at column 4 of row 1. The
                                                       // line feed takes it to column 4 of row 2, where b
                                                       // is put.
                                                       s.write("a\nb");
                                                   },
                                                   {"  a  ", "   b ", "     "},
                                                   {2, 5}},
                                         WriteCase{"LastColumnWaitsToWrap",
                                                   [](ScreenShadow& s) {
                                                       s.move(1, 4);
                                                       // The b fills column 5. The cursor stays on it, and
                                                       // the move to the next row is put off until another
                                                       // character comes.
                                                       s.write("ab");
                                                   },
                                                   {"   ab", "     ", "     "},
                                                   {1, 5}},
                                         WriteCase{"NextCharacterWraps",
                                                   [](ScreenShadow& s) {
                                                       s.move(1, 4);
                                                       // The c finds the wrap pending, so it first goes to
                                                       // row 2, column 1 and then takes that cell.
                                                       s.write("abc");
                                                   },
                                                   {"   ab", "c    ", "     "},
                                                   {2, 2}},
                                         WriteCase{"CarriageReturnCancelsTheWrap",
                                                   [](ScreenShadow& s) {
                                                       s.move(1, 4);
                                                       // The return drops the pending wrap, so c overwrites
                                                       // column 1 of the same row and not of row 2.
                                                       s.write("ab\rc");
                                                   },
                                                   {"c  ab", "     ", "     "},
                                                   {1, 2}},
                                         WriteCase{"LineFeedOnTheLastRowScrolls",
                                                   [](ScreenShadow& s) {
                                                       s.write("top");
                                                       s.move(3, 1);
                                                       // With x at row 3, column 1, the line feed scrolls:
                                                       // the row holding top is lost, x moves up to row 2,
                                                       // and y lands in column 2 of the fresh bottom row
                                                       // because the column was kept.
                                                       s.write("x\ny");
                                                   },
                                                   {"     ", "x    ", " y   "},
                                                   {3, 3}},
                                         WriteCase{"WrapOnTheLastRowScrolls",
                                                   [](ScreenShadow& s) {
                                                       s.move(3, 1);
                                                       // Five letters fill row 3 without scrolling. The
                                                       // sixth performs the pending wrap, which scrolls the
                                                       // full row up to row 2 before f is placed.
                                                       s.write("abcdef");
                                                   },
                                                   {"     ", "abcde", "f    "},
                                                   {3, 2}},
                                         WriteCase{"ControlBytesTakeNoCell",
                                                   [](ScreenShadow& s) { s.write("a\a\x1b\tb"); },
                                                   {"ab   ", "     ", "     "},
                                                   {1, 3}},
                                         WriteCase{"WriteAtPutsTheCursorBack",
                                                   [](ScreenShadow& s) {
                                                       s.move(2, 2);
                                                       // The text goes to row 3, but the cursor is returned
                                                       // to row 2, column 2, which is where the following d
                                                       // lands.
                                                       s.write_at(3, 1, "abc");
                                                       s.write("d");
                                                   },
                                                   {"     ", " d   ", "abc  "},
                                                   {2, 3}},
                                         WriteCase{"MovesOffTheScreenAreIgnored",
                                                   [](ScreenShadow& s) {
                                                       s.move(2, 2);
                                                       // This and the two moves after it each leave the 3
                                                       // by 5 screen in one direction: below, to the right
                                                       // and above. Each is dropped whole, not clamped to
                                                       // the edge, so the a still lands at row 2, column 2.
                                                       s.move(4, 1);
                                                       s.move(1, 6);
                                                       s.move(0, 1);
                                                       s.write("a");
                                                   },
                                                   {"     ", " a   ", "     "},
                                                   {2, 3}}),
                         [](const testing::TestParamInfo<WriteCase>& tp) { return tp.param.name; });

TEST(ShadowWrite, KeepsEachCellsAttributeAndScrollsInThePen)
{
    ScreenShadow shadow;
    shadow.set_attribute(0x12);
    shadow.clear(2, 3);
    // The pen now differs from the attribute of the clear, so the checks below can tell which of
    // the two a cell took.
    shadow.set_attribute(0x4E);
    shadow.write("ab");
    EXPECT_EQ(shadow.cell(1, 1), (ScreenShadow::Cell{'a', 0x4E}));
    // Changing the pen does not recolour cells already there: column 3 was not written and keeps
    // the attribute of the clear.
    EXPECT_EQ(shadow.cell(1, 3), (ScreenShadow::Cell{' ', 0x12}));
    shadow.move(2, 1);
    shadow.write("\n");
    // The line feed on the last row brought in a new blank row. It is filled in the current pen,
    // 0x4E, unlike the rows a resize adds, which take the attribute of the last clear.
    EXPECT_EQ(shadow.cell(2, 1), (ScreenShadow::Cell{' ', 0x4E}));
}

TEST(ShadowResize, KeepsCellsFromTheTopLeftAndFillsWithTheClearsAttribute)
{
    ScreenShadow shadow;
    shadow.set_attribute(0x12);
    shadow.clear(2, 3);
    shadow.write("abc");
    shadow.move(2, 2);
    shadow.write("d");
    // A third value, used by no cell, so that a fill taken from the pen would show up in the check
    // of cell 3,4.
    shadow.set_attribute(0x07);

    // Growing by a row and a column leaves the cells and the cursor where they are; nothing is
    // reflowed or centred.
    shadow.resize(3, 4);
    EXPECT_EQ(rows_of(shadow), (std::vector<std::string>{"abc ", " d  ", "    "}));
    EXPECT_EQ(shadow.cell(3, 4), (ScreenShadow::Cell{' ', 0x12}));
    EXPECT_EQ(cursor_of(shadow), (Cursor{2, 3}));

    shadow.resize(1, 2);
    EXPECT_EQ(rows_of(shadow), (std::vector<std::string>{"ab"}));
    // The cursor was at 2,3, outside a window of one row and two columns, so it is reported at the
    // nearest cell inside, 1,2.
    EXPECT_EQ(cursor_of(shadow), (Cursor{1, 2}));
}

// A 4x8 screen changed through windows of other sizes, seen at the size it
// ends at.
class ShadowKeepsWhatWasWritten : public testing::TestWithParam<WriteCase> {};

// The window is a view on cells that are kept beyond its edges. Shrinking hides cells without
// dropping them, while writes, wraps and scrolls go by the size of the window at that moment.
TEST_P(ShadowKeepsWhatWasWritten, AtTheSizeItWasWrittenClippedToTheWindow)
{
    expect_after(4, 8, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShadowKeepsWhatWasWritten,
                         testing::Values(WriteCase{"ShrunkAndGrownBack",
                                                   [](ScreenShadow& s) {
                                                       s.move(3, 2);
                                                       s.write("abcdef");
                                                       // Hides all of the text and the cursor, which stood
                                                       // at 3,8. Nothing is written while small, so growing
                                                       // back restores both, the cursor included.
                                                       s.resize(2, 3);
                                                       s.resize(4, 8);
                                                   },
                                                   {"        ", "        ", " abcdef ", "        "},
                                                   {3, 8}},
                                         WriteCase{"ShrunkToOneCellAndGrownPastIt",
                                                   [](ScreenShadow& s) {
                                                       s.move(3, 2);
                                                       s.write("abcdef");
                                                       s.resize(1, 1);
                                                       // Even a resize to no rows and no columns must not
                                                       // lose the cells or the cursor. The final size is
                                                       // larger than the first, so the cells beyond the old
                                                       // edges appear as blanks.
                                                       s.resize(0, 0);
                                                       s.resize(5, 10);
                                                   },
                                                   {"          ", "          ", " abcdef   ", "          ",
                                                    "          "},
                                                   {3, 8}},
                                         WriteCase{"NarrowedInOneWayWidenedInTheOther",
                                                   [](ScreenShadow& s) {
                                                       s.move(4, 1);
                                                       s.write("abcdefgh");
                                                       // Each of the next two sizes is smaller in one
                                                       // direction and larger in the other. What is kept
                                                       // has to cover the greatest height and the greatest
                                                       // width separately, or row 4 would lose its end or
                                                       // vanish.
                                                       s.resize(6, 2);
                                                       s.resize(2, 10);
                                                       s.resize(4, 8);
                                                   },
                                                   {"        ", "        ", "        ", "abcdefgh"},
                                                   {4, 8}},
                                         WriteCase{"TextAtTheSmallSizeWrapsThere",
                                                   [](ScreenShadow& s) {
                                                       s.move(2, 1);
                                                       s.write("12345678");
                                                       s.resize(3, 4);
                                                       // The cursor was waiting to wrap at column 8 and is
                                                       // now held to column 4. The a overwrites the 4 there
                                                       // without wrapping first, then b wraps at the narrow
                                                       // width to row 3. Columns 5 to 8 of row 2 are hidden
                                                       // and stay 5678.
                                                       s.write("ab");
                                                       s.resize(4, 8);
                                                   },
                                                   {"        ", "123a5678", "b       ", "        "},
                                                   {3, 2}},
                                         WriteCase{"ScrollAtTheSmallSizeMovesTheWindowsRowsWhole",
                                                   [](ScreenShadow& s) {
                                                       s.write("11111111");
                                                       s.move(2, 1);
                                                       s.write("22222222");
                                                       s.move(4, 1);
                                                       s.write("44444444");
                                                       s.resize(2, 4);
                                                       // The cursor, left at 4,8, is held to 2,4, so the
                                                       // line feed scrolls the two visible rows. They move
                                                       // at their full kept width: all eight 2s reach row
                                                       // 1, and row 2 is blank to its end before x. Rows 3
                                                       // and 4 lie below the window and stay put.
                                                       s.write("\r\nx");
                                                       s.resize(4, 8);
                                                   },
                                                   {"22222222", "x       ", "        ", "44444444"},
                                                   {2, 2}},
                                         WriteCase{"TheLastLineAtTheSmallSizeLeavesTheCursorAlone",
                                                   [](ScreenShadow& s) {
                                                       s.move(4, 6);
                                                       s.resize(2, 5);
                                                       // Unlike write, this does not settle the cursor at
                                                       // its clipped place: the true position, 4,6, is
                                                       // still there when the window grows back.
                                                       s.write_at(2, 1, "abcd");
                                                       s.resize(4, 8);
                                                   },
                                                   {"        ", "abcd    ", "        ", "        "},
                                                   {4, 6}},
                                         WriteCase{"AClearAtTheSmallSizeForgetsEverything",
                                                   [](ScreenShadow& s) {
                                                       s.write("abcdefgh");
                                                       s.move(4, 1);
                                                       s.write("x");
                                                       s.resize(2, 3);
                                                       // The clear covers the hidden cells as well as the
                                                       // six visible ones, and sends the cursor home, so
                                                       // growing back finds only blanks.
                                                       s.clear(2, 3);
                                                       s.resize(4, 8);
                                                   },
                                                   {"        ", "        ", "        ", "        "},
                                                   {1, 1}}),
                         [](const testing::TestParamInfo<WriteCase>& tp) { return tp.param.name; });

TEST(ShadowResize, CellsNeverWrittenAreInTheLastClearsAttribute)
{
    ScreenShadow shadow;
    shadow.set_attribute(0x12);
    shadow.clear(2, 3);
    // Written cells are to keep this value, while blanks uncovered by growing must ignore it and
    // use 0x12.
    shadow.set_attribute(0x4E);
    shadow.write("abc");
    shadow.resize(1, 1);
    shadow.resize(3, 4);
    EXPECT_EQ(shadow.cell(1, 3), (ScreenShadow::Cell{'c', 0x4E}));
    // Row 2 was cleared, hidden by the shrink and uncovered again without having been written.
    EXPECT_EQ(shadow.cell(2, 3), (ScreenShadow::Cell{' ', 0x12}));
    // This cell lies outside the 2 by 3 clear and appears only by growing, yet takes the same
    // attribute as the cleared ones.
    EXPECT_EQ(shadow.cell(3, 4), (ScreenShadow::Cell{' ', 0x12}));
    // Reading is bounded by the window, here 3 rows. The cast discards the value, as only the
    // exception matters.
    EXPECT_THROW((void)shadow.cell(4, 1), std::out_of_range);
    shadow.resize(1, 1);
    // The b written in this cell is kept behind the window, but a kept cell that is not visible
    // may not be read.
    EXPECT_THROW((void)shadow.cell(1, 2), std::out_of_range);
}

// Pins the exact bytes for the simplest screen. Each row starts with an absolute move, so the
// result depends neither on where the terminal's cursor was nor on how it wraps. The colours are
// sent once, because no later cell changes them.
TEST(ShadowRender, AClearedScreenIsEveryCellThenTheCursorHome)
{
    ScreenShadow shadow;
    shadow.set_attribute(0x12);
    shadow.clear(3, 5);
    EXPECT_EQ(shadow.render(),
              "\x1b[1;1H\x1b[0;32;44m     "
              "\x1b[2;1H     "
              "\x1b[3;1H     "
              "\x1b[1;1H");
}

TEST(ShadowRender, AnEmptyShadowPaintsNothing)
{
    // Without cells there is not even a cursor move to send, so rendering before the first clear
    // leaves the terminal untouched.
    EXPECT_EQ(ScreenShadow().render(), "");
}

// A libvterm screen fed bytes as a terminal would be.
class Emulator {
public:
    Emulator(int rows, int columns) : vterm_(vterm_new(rows, columns), vterm_free)
    {
        // Turns UTF-8 decoding off, so each byte is taken by itself.
        vterm_set_utf8(vterm_.get(), 0);
        // The screen belongs to the terminal and is released with it, so it gets no free of its
        // own.
        screen_ = vterm_obtain_screen(vterm_.get());
        // A hard reset, giving the cells, cursor and modes a known start before any bytes arrive.
        vterm_screen_reset(screen_, 1);
    }
    // The parser keeps its state between calls: a sequence cut off at the end of one feed goes on
    // in the next.
    void feed(const std::string& bytes) { vterm_input_write(vterm_.get(), bytes.data(), bytes.size()); }

    // Differences from the shadow, cell by cell, and of the cursor.
    [[nodiscard]] std::vector<std::string> differences(const ScreenShadow& shadow) const
    {
        // Indexed by the three colour bits of a PC attribute. Exchanging the red and blue bits
        // gives the ANSI number: blue, 1, becomes 4, and brown, 6, becomes 3.
        constexpr std::array<int, 8> ansi_of_pc = {0, 4, 2, 6, 1, 5, 3, 7};
        std::vector<std::string> found;
        for (int row = 1; row <= shadow.rows(); ++row) {
            for (int column = 1; column <= shadow.columns(); ++column) {
                VTermScreenCell cell{};
                // libvterm counts rows and columns from 0, the shadow from 1.
                vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
                const ScreenShadow::Cell& want = shadow.cell(row, column);
                // libvterm gives 0 for a cell holding no character, which looks the same as a
                // space on screen.
                const char shown = cell.chars[0] == 0 ? ' ' : static_cast<char>(cell.chars[0]);
                // Bit 3 is brightness and moves the index into the upper eight colours: 0x4E has
                // foreground 6, which maps to 3 and then to 11.
                const int foreground = ansi_of_pc[want.attribute & 7] + ((want.attribute & 8) != 0 ? 8 : 0);
                // Masking with 7 leaves out the blink bit, so 0x92 expects the same background as
                // 0x12.
                const int background = ansi_of_pc[(want.attribute >> 4) & 7];
                // The index is one member of a union and means something only for an indexed
                // colour, so both kinds are checked before either index is read.
                if (shown != want.character || !VTERM_COLOR_IS_INDEXED(&cell.fg) ||
                    !VTERM_COLOR_IS_INDEXED(&cell.bg) || cell.fg.indexed.idx != foreground ||
                    cell.bg.indexed.idx != background) {
                    found.push_back("cell " + std::to_string(row) + ',' + std::to_string(column));
                }
            }
        }
        VTermPos at{};
        vterm_state_get_cursorpos(vterm_obtain_state(vterm_.get()), &at);
        // Compares positions only; a pending wrap is not visible here and shows up when more text
        // is fed.
        if (at.row + 1 != shadow.cursor_row() || at.col + 1 != shadow.cursor_column()) {
            found.push_back("cursor at " + std::to_string(at.row + 1) + ',' + std::to_string(at.col + 1));
        }
        // Empty when the two agree. Returning the list, not a flag, makes a failed comparison name
        // the cells.
        return found;
    }

private:
    // Owns the terminal and frees it with vterm_free, as it comes from a C library. The screen
    // pointer below is valid only as long as this is.
    std::unique_ptr<VTerm, void (*)(VTerm*)> vterm_;
    VTermScreen* screen_ = nullptr;
};

// Whatever the terminal showed and whatever state its parser was in.
std::string garbage()
{
    // The seed is fixed, so the bytes are the same on each run and a failure can be repeated.
    std::mt19937 generator(7);
    // Covers the seven-bit range including escape and the other control bytes, so the noise can
    // form sequences as well as text.
    std::uniform_int_distribution<int> byte(0, 127);
    // Starts from colours and a cursor position that a render must not rely on: red on white, at
    // row 5, column 5.
    std::string bytes = "\x1b[0;31;47m\x1b[5;5H";
    for (int i = 0; i < 600; ++i) {
        bytes += static_cast<char>(byte(generator));
    }
    return bytes + "\x1b[0;3";  // cut inside a sequence
}

// The rows and columns are those of the first clear. The change may resize the shadow, so the
// terminal can end up with another size.
struct RenderCase {
    const char* name;
    int rows;
    int columns;
    std::function<void(ScreenShadow&)> act;
};

void PrintTo(const RenderCase& c, std::ostream* out)
{
    *out << c.name;
}

class ShadowRenderOnATerminal : public testing::TestWithParam<RenderCase> {};

// A render has to carry over more than what is visible: the pen, a pending wrap and the cursor
// too. The first comparison covers the picture, and the second shows whether the hidden state came
// across as well.
TEST_P(ShadowRenderOnATerminal, ShowsTheShadowAndGoesOnLikeIt)
{
    ScreenShadow shadow;
    shadow.set_attribute(0x12);
    shadow.clear(GetParam().rows, GetParam().columns);
    GetParam().act(shadow);

    // Sized after the change has run, since a case may have resized the shadow.
    Emulator terminal(shadow.rows(), shadow.columns());
    // Must come before the render, which then has to overwrite each cell and break out of the
    // unfinished sequence. On a fresh terminal, cells the render skipped could pass as blanks.
    terminal.feed(garbage());
    terminal.feed(shadow.render());
    EXPECT_EQ(terminal.differences(shadow), std::vector<std::string>{});

    // What is written next lands in the same place on both.
    const std::string more = "xyz\r\nw";
    // The same text goes to both sides. It takes the current pen, performs a wrap if one is
    // pending and may scroll, so a difference in any of these turns up as differing cells or a
    // differing cursor.
    shadow.write(more);
    terminal.feed(more);
    EXPECT_EQ(terminal.differences(shadow), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Screens, ShadowRenderOnATerminal,
                         testing::Values(RenderCase{"TrialScreen", 25, 80,
                                                    [](ScreenShadow& s) {
                                                        s.move(4, 5);
                                                        s.write("Test your speed.");
                                                        s.move(5, 5);
                                                        s.write("Press any key when you hear a sound.\r\n");
                                                    }},
                                         RenderCase{"MixedAttributes", 4, 10,
                                                    [](ScreenShadow& s) {
                                                        s.set_attribute(0x4E);
                                                        s.write("ab");
                                                        s.set_attribute(0x7F);
                                                        s.write("cd");
                                                        // No cell is written in this last pen, so painting
                                                        // the cells is not enough: the render has to leave
                                                        // 0x07 set for the xyz that follows.
                                                        s.set_attribute(0x07);
                                                    }},
                                         RenderCase{"WaitingToWrap", 3, 6,
                                                    [](ScreenShadow& s) {
                                                        s.move(2, 3);
                                                        // Fills columns 3 to 6 and leaves the wrap pending.
                                                        // If the render only moved the cursor to column 6,
                                                        // the next x would cover the d; it has to land at
                                                        // row 3, column 1.
                                                        s.write("abcd");
                                                    }},
                                         RenderCase{"WaitingToWrapOnTheLastRow", 3, 6,
                                                    [](ScreenShadow& s) {
                                                        s.move(3, 1);
                                                        // The full bottom row has to be painted without
                                                        // scrolling the terminal, yet the next character
                                                        // must scroll it.
                                                        s.write("abcdef");
                                                    }},
                                         RenderCase{
                                             "Scrolled", 3, 6,
                                             [](ScreenShadow& s) { s.write("one\r\ntwo\r\nthree\r\nfour"); }},
                                         RenderCase{"Grown", 4, 8,
                                                    [](ScreenShadow& s) {
                                                        s.write("abc");
                                                        s.resize(6, 12);
                                                    }},
                                         RenderCase{"Shrunk", 6, 12,
                                                    [](ScreenShadow& s) {
                                                        s.move(5, 10);
                                                        s.write("ab");
                                                        // The cursor was at 5,12 and is held to 3,5, and the
                                                        // text lies outside the window, so the render has to
                                                        // use the clipped position.
                                                        s.resize(3, 5);
                                                    }},
                                         RenderCase{"ShrunkAndGrownAgain", 6, 12,
                                                    [](ScreenShadow& s) {
                                                        s.move(5, 10);
                                                        s.write("ab");
                                                        s.resize(3, 5);
                                                        // The text and the cursor's true place, 5,12, come
                                                        // back into view, and the render must show both.
                                                        s.resize(8, 14);
                                                    }},
                                         RenderCase{"NarrowedWhileWaitingToWrap", 3, 6,
                                                    [](ScreenShadow& s) {
                                                        s.move(2, 3);
                                                        s.write("abcd");
                                                        // The wrap was pending at column 6, which no longer
                                                        // exists. The terminal has to agree with the shadow
                                                        // on where the next character goes from column 4.
                                                        s.resize(3, 4);
                                                    }},
                                         RenderCase{"NarrowedAndWidenedBackWaitingToWrap", 3, 6,
                                                    [](ScreenShadow& s) {
                                                        s.move(2, 3);
                                                        s.write("abcd");
                                                        s.resize(3, 4);
                                                        // Back at the old width, the case asks only that
                                                        // both sides treat the next character alike.
                                                        s.resize(3, 6);
                                                    }}),
                         [](const testing::TestParamInfo<RenderCase>& tp) { return tp.param.name; });

// The same screen rendered in each look, read back cell by cell: at every
// depth each cell shows its own PC colours, or the two swapped, and the
// cells' contents and the cursor are the same in all of them.
struct LookCase {
    const char* name;
    // The colour depth, then whether foreground and background change places.
    platform::Look look;
};

class ShadowLookOnATerminal : public testing::TestWithParam<LookCase> {};

// What each depth should show for a PC colour, written out independently of
// the palette table: #RRGGBB for direct colour, else a palette index.
long expected_colour(int pc_colour, platform::ColourDepth depth)
{
    // Indexed by PC colour number, not ANSI order, so blue comes at 1 and red at 4. Colour 6 is
    // brown, 0xaa5500, with half the green a plain dark yellow would have.
    constexpr std::array<long, 16> rgb = {0x000000, 0x0000aa, 0x00aa00, 0x00aaaa, 0xaa0000, 0xaa00aa,
                                          0xaa5500, 0xaaaaaa, 0x555555, 0x5555ff, 0x55ff55, 0x55ffff,
                                          0xff5555, 0xff55ff, 0xffff55, 0xffffff};
    // The entries start at 16 because the first sixteen of the 256 colours are the ones terminals
    // commonly let users change. Those from 16 up are the colour cube and, for 240 and 248, the
    // grey ramp.
    constexpr std::array<long, 16> xterm_256 = {16,  19, 34, 37, 124, 127, 130, 248,
                                                240, 63, 83, 87, 203, 207, 227, 231};
    // The ANSI numbers with red and blue exchanged, and the same order again plus 8 for the bright
    // half.
    constexpr std::array<long, 16> ansi = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    // The tables are indexed without a bounds check, so the colour must be from 0 to 15. The
    // callers mask it to four bits or three.
    const auto i = static_cast<std::size_t>(pc_colour);
    switch (depth) {
        case platform::ColourDepth::direct:
            return rgb[i];
        case platform::ColourDepth::indexed_256:
            return xterm_256[i];
        case platform::ColourDepth::ansi:
            return ansi[i];
    }
    return -1;
}

// Brings both kinds of libvterm colour to the form expected_colour returns: red 0xaa, green 0x55
// and blue 0 pack to 0xaa5500, while an indexed colour is simply its index.
long shown_colour(const VTermColor& colour)
{
    if (VTERM_COLOR_IS_RGB(&colour)) {
        return (static_cast<long>(colour.rgb.red) << 16) | (static_cast<long>(colour.rgb.green) << 8) |
               colour.rgb.blue;
    }
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        return colour.indexed.idx;
    }
    return -1;
}

TEST_P(ShadowLookOnATerminal, ShowsEachCellsColoursAtTheDepthSwappedOrNot)
{
    const platform::Look look = GetParam().look;
    ScreenShadow shadow;
    shadow.set_attribute(0x12);
    shadow.clear(3, 8);
    shadow.write("ab");
    shadow.set_attribute(0x4E);  // yellow on red
    shadow.write("cd");
    // A pen that no cell has, so a cell painted in the pen instead of its own attribute would be
    // noticed.
    shadow.set_attribute(0x07);
    // Away from the end of the text, so the cursor's place has to come from the render's last move
    // and not from where the painting stopped.
    shadow.move(2, 3);

    VTerm* vterm = vterm_new(3, 8);
    vterm_set_utf8(vterm, 0);
    VTermScreen* screen = vterm_obtain_screen(vterm);
    vterm_screen_reset(screen, 1);
    const std::string rendered = shadow.render(look);
    vterm_input_write(vterm, rendered.data(), rendered.size());
    for (int row = 1; row <= 3; ++row) {
        for (int column = 1; column <= 8; ++column) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &cell);
            const auto attribute = shadow.cell(row, column).attribute;
            int foreground = attribute & 0x0F;
            // Only three bits, so before a swap the background is at most 7.
            int background = (attribute >> 4) & 0x07;
            if (look.colours_swapped) {
                // The colour numbers change places before the lookup, so a bright foreground can
                // become a bright background: 0x4E then expects colour 4 on 14, which at ANSI
                // depth is 1 on 11.
                std::swap(foreground, background);
            }
            EXPECT_EQ(shown_colour(cell.fg), expected_colour(foreground, look.depth)) << row << ',' << column;
            EXPECT_EQ(shown_colour(cell.bg), expected_colour(background, look.depth)) << row << ',' << column;
            // The characters must not depend on the look, so they are compared with the shadow
            // directly.
            EXPECT_EQ(cell.chars[0] == 0 ? ' ' : static_cast<char>(cell.chars[0]),
                      shadow.cell(row, column).character);
        }
    }
    VTermPos at{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm), &at);
    // Row 2, column 3 of the shadow, counted from 0 by libvterm.
    EXPECT_EQ(at.row, 1);
    EXPECT_EQ(at.col, 2);
    // The terminal is held by a plain pointer here. The checks above are EXPECT and not ASSERT, so
    // a failed one does not return early and skip this.
    vterm_free(vterm);
}

// Each of the three depths with and without the swap, as the swap has to work on whatever form of
// colour the depth uses.
INSTANTIATE_TEST_SUITE_P(
    Looks, ShadowLookOnATerminal,
    testing::Values(LookCase{"Ansi", {platform::ColourDepth::ansi, false}},
                    LookCase{"AnsiSwapped", {platform::ColourDepth::ansi, true}},
                    LookCase{"TwoFiveSix", {platform::ColourDepth::indexed_256, false}},
                    LookCase{"TwoFiveSixSwapped", {platform::ColourDepth::indexed_256, true}},
                    LookCase{"Direct", {platform::ColourDepth::direct, false}},
                    LookCase{"DirectSwapped", {platform::ColourDepth::direct, true}}),
    [](const testing::TestParamInfo<LookCase>& tp) { return std::string(tp.param.name); });

}  // namespace
