#include "platform/console.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

#include "platform/terminal_session.hpp"

namespace platform {
namespace {

unsigned char attribute = 0x07;

// PC palette order (blue, green, cyan, red, ...) to ANSI order (red, green,
// yellow, blue, ...).
constexpr std::array<int, 8> ansi_of_pc = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

std::string sgr_for_attribute(unsigned char attr)
{
    const int foreground = attr & 0x0F;
    const int background = (attr >> 4) & 0x07;
    const int foreground_code =
        (foreground < 8 ? 30 : 90) + ansi_of_pc[static_cast<std::size_t>(foreground & 7)];
    const int background_code = 40 + ansi_of_pc[static_cast<std::size_t>(background)];
    return "\x1b[0;" + std::to_string(foreground_code) + ';' + std::to_string(background_code) + 'm';
}

std::string clear_frame(unsigned char attr, int rows, int columns)
{
    std::string frame = sgr_for_attribute(attr);
    const std::string blank_row(static_cast<std::size_t>(columns), ' ');
    frame.reserve(frame.size() + static_cast<std::size_t>(rows) * (blank_row.size() + 10) + 4);
    for (int row = 1; row <= rows; ++row) {
        frame += "\x1b[" + std::to_string(row) + ";1H";
        frame += blank_row;
    }
    frame += "\x1b[H";
    return frame;
}

void textcolor(int color)
{
    attribute = static_cast<unsigned char>((attribute & 0xF0) | (color & 0x0F));
}

void textbackground(int color)
{
    attribute = static_cast<unsigned char>((attribute & 0x8F) | ((color & 0x07) << 4));
}

void clrscr()
{
    auto& terminal = TerminalSession::instance();
    const auto size = terminal.size();
    terminal.write(clear_frame(attribute, size.rows, size.columns));
}

void gotoxy(int x, int y)
{
    auto& terminal = TerminalSession::instance();
    const auto size = terminal.size();
    if (x < 1 || y < 1 || x > size.columns || y > size.rows) {
        return;
    }
    terminal.write("\x1b[" + std::to_string(y) + ';' + std::to_string(x) + 'H');
}

void show_on_last_line(std::string_view text)
{
    auto& terminal = TerminalSession::instance();
    const auto size = terminal.size();
    // The last column is left alone: writing there would wrap the cursor.
    text = text.substr(0, static_cast<std::size_t>(std::max(size.columns - 1, 0)));
    constexpr std::string_view save_cursor = "\0337";  // DECSC: the cursor and the attribute
    constexpr std::string_view restore_cursor = "\0338";
    terminal.write(std::string(save_cursor) + "\x1b[" + std::to_string(size.rows) + ";1H" +
                   sgr_for_attribute(attribute) + std::string(text) + std::string(restore_cursor));
}

void ring_bell()
{
    TerminalSession::instance().write("\a");
}

int cprintf(const char* format, ...)  // NOLINT(cert-dcl50-cpp): printf-style by design
{
    std::array<char, 512> text{};
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    if (length < 0) {
        return length;
    }
    // With output processing off the terminal itself moves the cursor as
    // wanted: CR to column 1, LF straight down, wrapping and scrolling.
    std::string output = sgr_for_attribute(attribute);
    output.append(text.data(), std::min(static_cast<std::size_t>(length), text.size() - 1));
    TerminalSession::instance().write(output);
    return length;
}

}  // namespace platform
