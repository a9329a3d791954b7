#pragma once
// What the program has put on the terminal's screen, kept so that the whole
// screen can be painted again after the terminal was lent to another program
// (a stop and continue) or changed its size. Pure: it only keeps cells and
// renders them as ECMA-48 text.
//
// The screen follows a terminal with output processing off: CR goes to column
// 1, LF straight down, writing in the last column leaves the cursor there
// until the next character wraps it to the next row, and a line feed on the
// last row scrolls the screen up. Text is one byte per cell (ASCII); other
// control bytes take no cell.
//
// Text wraps and scrolls at the window's size when it is written, and what
// is written is kept whole: a window made smaller hides the cells beyond it,
// and made larger again shows them once more. A scroll moves the window's
// rows, whole, and leaves the rows below it. The cursor too keeps the place
// the program put it until it is used at the smaller size. Only a clear
// forgets what lay beyond the window.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/pure/colours.hpp"

namespace platform {

// How the screen is drawn: at the terminal's colour depth, and with each
// cell's two colours swapped while the screen flashes.
struct Look {
    ColourDepth depth = ColourDepth::ansi;
    bool colours_swapped = false;
};

// SGR sequence that selects a PC text attribute (foreground in the low four
// bits, background in the next three; the blink bit is not shown). Swapped,
// the foreground colour becomes the background, bright or not.
std::string sgr_for_attribute(unsigned char attribute, Look look = {});

// CUP sequence that moves the cursor to a 1-based row and column.
std::string cursor_to(int row, int column);

class ScreenShadow {
public:
    struct Cell {
        char character = ' ';
        unsigned char attribute = 0x07;
        friend bool operator==(const Cell&, const Cell&) = default;
    };

    // The window's size.
    [[nodiscard]] int rows() const { return rows_; }
    [[nodiscard]] int columns() const { return columns_; }
    // 1-based, as the program addresses the screen; a cell in the window.
    [[nodiscard]] const Cell& cell(int row, int column) const;
    // Where the cursor is shown in the window.
    [[nodiscard]] int cursor_row() const;
    [[nodiscard]] int cursor_column() const;

    // The attribute text is written in from now on.
    void set_attribute(unsigned char attribute) { pen_ = attribute; }
    [[nodiscard]] unsigned char attribute() const { return pen_; }

    // Blanks every cell in the current attribute at this size, and forgets
    // every cell beyond it; cursor home.
    void clear(int rows, int columns);
    // A position off the window is ignored.
    void move(int row, int column);
    void write(std::string_view text);
    // Writes `text` from a position on, then puts the cursor back where it
    // was, as a terminal's cursor save and restore do.
    void write_at(int row, int column, std::string_view text);
    // The window's new size. The cells keep their place from the top left;
    // cells never written since the last clear are blank in its attribute.
    void resize(int rows, int columns);

    // Paints every cell of the window, then puts the cursor and the attribute
    // back, so a terminal showing anything at all shows this screen after it.
    [[nodiscard]] std::string render(Look look = {}) const;

private:
    Cell& at(int row, int column);
    [[nodiscard]] bool wrap_shown_pending() const;
    void settle_cursor();
    void line_feed();

    // The window, and the cells kept: every cell written since the last
    // clear, at least as large as the window.
    int rows_ = 0;
    int columns_ = 0;
    int kept_rows_ = 0;
    int kept_columns_ = 0;
    std::vector<Cell> cells_;
    // May lie beyond a window made smaller, until the cursor is used.
    int cursor_row_ = 1;
    int cursor_column_ = 1;
    bool wrap_pending_ = false;
    unsigned char pen_ = 0x07;
    unsigned char frame_ = 0x07;
};

}  // namespace platform
