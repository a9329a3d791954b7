// Each call changes the screen's shadow first and then writes the same change
// to the terminal, so that a painting from the shadow always shows at least
// what has been written.
#include "platform/console.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/terminal/colour_depth.hpp"
#include "platform/terminal/pure/screen_shadow.hpp"
#include "platform/terminal/session.hpp"

namespace platform {
namespace {

ScreenShadow shadow;

std::string render_whole_screen(bool colours_swapped);
void paint_whole_screen();

// Takes the terminal (the session, painting the whole screen from the shadow
// after a continue or a resize and for the flash) and fits the shadow to its
// present size.
TerminalSession& session_with_fitted_shadow()
{
    auto& session = TerminalSession::instance();
    static const bool renderer_set = [&] {
        session.set_painter(paint_whole_screen);
        session.set_screen_renderer(render_whole_screen);
        return true;
    }();
    (void)renderer_set;
    const auto size = TerminalSession::size();
    if (size.rows != shadow.rows() || size.columns != shadow.columns()) {
        shadow.resize(size.rows, size.columns);
    }
    return session;
}

// The screen's colours at the terminal's depth, swapped while it flashes.
Look look_of(const TerminalSession& session)
{
    return {terminal_colour_depth(), session.colours_swapped()};
}

std::string render_whole_screen(bool colours_swapped)
{
    session_with_fitted_shadow();
    return shadow.render({terminal_colour_depth(), colours_swapped});
}

void paint_whole_screen()
{
    auto& session = session_with_fitted_shadow();
    session.write(shadow.render(look_of(session)));
}

}  // namespace

void textcolor(int color)
{
    shadow.set_attribute(static_cast<unsigned char>((shadow.attribute() & 0xF0) | (color & 0x0F)));
}

void textbackground(int color)
{
    shadow.set_attribute(static_cast<unsigned char>((shadow.attribute() & 0x8F) | ((color & 0x07) << 4)));
}

void clrscr()
{
    auto& session = session_with_fitted_shadow();
    shadow.clear(shadow.rows(), shadow.columns());
    session.screen_changed();
    session.write(shadow.render(look_of(session)));
}

void gotoxy(int x, int y)
{
    auto& session = session_with_fitted_shadow();
    if (x < 1 || y < 1 || x > shadow.columns() || y > shadow.rows()) {
        return;
    }
    shadow.move(y, x);
    session.screen_changed();
    session.write(cursor_to(y, x));
}

void show_on_last_line(std::string_view text)
{
    auto& session = session_with_fitted_shadow();
    // The last column is left alone: writing there would wrap the cursor.
    text = text.substr(0, static_cast<std::size_t>(std::max(shadow.columns() - 1, 0)));
    shadow.write_at(shadow.rows(), 1, text);
    session.screen_changed();
    constexpr std::string_view save_cursor = "\0337";  // DECSC: the cursor and the attribute
    constexpr std::string_view restore_cursor = "\0338";
    session.write(std::string(save_cursor) + cursor_to(shadow.rows(), 1) +
                  sgr_for_attribute(shadow.attribute(), look_of(session)) + std::string(text) +
                  std::string(restore_cursor));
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
    const std::string_view written(text.data(), std::min(static_cast<std::size_t>(length), text.size() - 1));
    auto& session = session_with_fitted_shadow();
    shadow.write(written);
    session.screen_changed();
    std::string output = sgr_for_attribute(shadow.attribute(), look_of(session));
    output += written;
    session.write(output);
    return length;
}

}  // namespace platform
