// Cells row by row; a rendering positions every row itself, so it does not
// depend on where the terminal's cursor was.
#include "platform/terminal/pure/screen_shadow.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform {
namespace {

// Where a cell lies in a row-major vector of `columns` cells a row.
std::size_t index_of(int row, int column, int columns)
{
    // Row and column are 1-based and widened before the product. At 80 columns a row, row 2 column
    // 3 lies at 1 * 80 + 2 = 82.
    return static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(columns) +
           static_cast<std::size_t>(column - 1);
}

std::size_t area(int rows, int columns)
{
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
}

}  // namespace

std::string cursor_to(int row, int column)
{
    return "\x1b[" + std::to_string(row) + ';' + std::to_string(column) + 'H';
}

std::string sgr_for_attribute(unsigned char attribute, Look look)
{
    // Attribute 0x1E gives foreground 14 on background 1. Swapped, it is 1 on 14, so a background
    // can then be above 7, which the attribute's own three bits cannot hold.
    int foreground = attribute & 0x0F;
    int background = (attribute >> 4) & 0x07;
    if (look.colours_swapped) {
        std::swap(foreground, background);
    }
    return sgr_for_colours(foreground, background, look.depth);
}

const ScreenShadow::Cell& ScreenShadow::cell(int row, int column) const
{
    if (row < 1 || column < 1 || row > rows_ || column > columns_) {
        throw std::out_of_range("cell off the window");
    }
    // The stride is the kept width, not the window's: a narrower window leaves the cells where
    // they were.
    return cells_[index_of(row, column, kept_columns_)];
}

ScreenShadow::Cell& ScreenShadow::at(int row, int column)
{
    // Not range-checked: write() settles the cursor into the window first, and resize() loops over
    // the kept cells only.
    return cells_[index_of(row, column, kept_columns_)];
}

int ScreenShadow::cursor_row() const
{
    // The inner max keeps the upper bound at 1 in a window of no rows, as std::clamp is undefined
    // when its bounds cross.
    return std::clamp(cursor_row_, 1, std::max(rows_, 1));
}

int ScreenShadow::cursor_column() const
{
    return std::clamp(cursor_column_, 1, std::max(columns_, 1));
}

// A cursor waiting to wrap waits at the window's last column: in a window of
// another width it is an ordinary cursor.
bool ScreenShadow::wrap_shown_pending() const
{
    // A wait at column 80 does not count in a window narrowed to 60, but counts again if the
    // window is back at 80 before the cursor is used.
    return wrap_pending_ && cursor_column_ == columns_ && cursor_row_ <= rows_;
}

// The cursor as shown becomes the cursor, before it is used.
void ScreenShadow::settle_cursor()
{
    // Must come before the clamping: a wait left at column 80 would, once clamped to 60, look like
    // a wait at the last column of a 60-column window.
    wrap_pending_ = wrap_shown_pending();
    cursor_row_ = cursor_row();
    cursor_column_ = cursor_column();
}

void ScreenShadow::clear(int rows, int columns)
{
    rows_ = std::max(rows, 0);
    columns_ = std::max(columns, 0);
    kept_rows_ = rows_;
    kept_columns_ = columns_;
    // Remembered apart from the pen, so that a later resize blanks new cells in the attribute of
    // this clear even if the pen has changed since.
    frame_ = pen_;
    cells_.assign(area(rows_, columns_), Cell{' ', pen_});
    cursor_row_ = 1;
    cursor_column_ = 1;
    wrap_pending_ = false;
}

void ScreenShadow::move(int row, int column)
{
    if (row < 1 || column < 1 || row > rows_ || column > columns_) {
        return;
    }
    cursor_row_ = row;
    cursor_column_ = column;
    wrap_pending_ = false;
}

// The terminal scrolls its window: the window's rows move up, whole, with
// what is kept beyond its right edge; rows below the window stay.
void ScreenShadow::line_feed()
{
    if (cursor_row_ < rows_) {
        ++cursor_row_;
        return;
    }
    // With a 24-row window and 80 kept columns, cells 80 to 1919 move to 0 to 1839, and 1840 to
    // 1919 become blanks in the current pen. The move goes towards the front, so the overlapping
    // ranges are copied correctly.
    const auto row_length = static_cast<std::ptrdiff_t>(kept_columns_);
    const auto window_end = cells_.begin() + static_cast<std::ptrdiff_t>(rows_) * row_length;
    std::move(cells_.begin() + row_length, window_end, cells_.begin());
    std::fill(window_end - row_length, window_end, Cell{' ', pen_});
}

void ScreenShadow::write(std::string_view text)
{
    if (rows_ == 0 || columns_ == 0) {
        return;
    }
    settle_cursor();
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\r') {
            cursor_column_ = 1;
            wrap_pending_ = false;
        } else if (character == '\n') {
            line_feed();
            wrap_pending_ = false;
        } else if (byte >= 0x20 && byte != 0x7F) {
            // The wrap is put off until another printable character comes, so text that exactly
            // fills the last row does not scroll the window.
            if (wrap_pending_) {
                cursor_column_ = 1;
                line_feed();
                wrap_pending_ = false;
            }
            at(cursor_row_, cursor_column_) = Cell{character, pen_};
            if (cursor_column_ < columns_) {
                ++cursor_column_;
            } else {
                wrap_pending_ = true;
            }
        }
    }
}

void ScreenShadow::write_at(int row, int column, std::string_view text)
{
    // The raw position is saved, not the clamped one. write() settles the cursor into the window,
    // and restoring these values keeps a place beyond a smaller window for when it grows again.
    const int saved_row = cursor_row_;
    const int saved_column = cursor_column_;
    const bool saved_wrap = wrap_pending_;
    move(row, column);
    write(text);
    cursor_row_ = saved_row;
    cursor_column_ = saved_column;
    wrap_pending_ = saved_wrap;
}

void ScreenShadow::resize(int rows, int columns)
{
    rows_ = std::max(rows, 0);
    columns_ = std::max(columns, 0);
    // Within the kept area only the window's two numbers change; no cell moves, which is how
    // hidden cells can come back.
    if (rows_ <= kept_rows_ && columns_ <= kept_columns_) {
        return;
    }
    // Each dimension grows on its own and never shrinks here: with 24 by 80 kept, a window of 30
    // by 60 leads to 30 by 80.
    const int kept_rows = std::max(rows_, kept_rows_);
    const int kept_columns = std::max(columns_, kept_columns_);
    std::vector<Cell> kept(area(kept_rows, kept_columns), Cell{' ', frame_});
    for (int row = 1; row <= kept_rows_; ++row) {
        for (int column = 1; column <= kept_columns_; ++column) {
            // Reads with the old stride and writes with the new one, so kept_columns_ may only be
            // updated after this loop.
            kept[index_of(row, column, kept_columns)] = at(row, column);
        }
    }
    cells_ = std::move(kept);
    kept_rows_ = kept_rows;
    kept_columns_ = kept_columns;
}

std::string ScreenShadow::render(Look look) const
{
    std::string out;
    if (rows_ == 0 || columns_ == 0) {
        return out;
    }
    // A starting size only: a byte a cell, some for each row's positioning and a little over. Many
    // colour changes make the string grow past it.
    out.reserve(area(rows_, columns_) + static_cast<std::size_t>(rows_) * 10 + 64);
    // No attribute equals -1, so the first cell always selects its colours, whatever the terminal
    // was using before.
    int drawn_in = -1;
    const auto select = [&](unsigned char attribute) {
        if (attribute != drawn_in) {
            out += sgr_for_attribute(attribute, look);
            drawn_in = attribute;
        }
    };
    for (int row = 1; row <= rows_; ++row) {
        out += cursor_to(row, 1);
        for (int column = 1; column <= columns_; ++column) {
            const Cell& c = cell(row, column);
            select(c.attribute);
            out += c.character;
        }
    }
    if (wrap_shown_pending()) {
        // Writing the last cell again leaves the terminal waiting to wrap,
        // as it was.
        const Cell& last = cell(cursor_row_, cursor_column_);
        out += cursor_to(cursor_row_, cursor_column_);
        select(last.attribute);
        out += last.character;
    } else {
        out += cursor_to(cursor_row(), cursor_column());
    }
    // Comes last because drawing cells changed the terminal's colours. It adds nothing when the
    // last cell drawn already had the pen's attribute.
    select(pen_);
    return out;
}

}  // namespace platform
