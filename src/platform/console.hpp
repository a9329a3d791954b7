#pragma once
// The colour text screen: a current attribute in the PC palette, a cursor
// addressed from column 1, row 1, and formatted output at the cursor. Output
// goes to the terminal as ECMA-48 sequences, each call in a single write.
// What is on the screen is kept, so that after a stop and continue or a
// change of the window's size the whole screen is painted again as it was,
// at the new size: what a smaller window cut off comes back when it grows.
#include <string_view>

namespace platform {

void textcolor(int color);
void textbackground(int color);
void clrscr();
void gotoxy(int x, int y);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a line of text on the screen's bottom row, cut to the screen's
// width, in the current attribute; the cursor stays where it was.
void show_on_last_line(std::string_view text);

}  // namespace platform
