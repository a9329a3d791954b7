#pragma once
// The colour text screen: a current attribute in the PC palette, a cursor
// addressed from column 1, row 1, and formatted output at the cursor. Output
// goes to the terminal as ECMA-48 sequences, each call in a single write.
#include <string>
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

// Rings the terminal's bell; the cursor and the screen stay as they are.
void ring_bell();

// SGR sequence that selects a PC text attribute (foreground in the low four
// bits, background in the next three).
std::string sgr_for_attribute(unsigned char attribute);

// A whole-screen clear painted cell by cell, so that terminals that erase
// with the default background still show the attribute's background.
std::string clear_frame(unsigned char attribute, int rows, int columns);

}  // namespace platform
