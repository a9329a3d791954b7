#pragma once
// Inside the terminal session: what it writes to the terminal, and when the
// screen is painted again. Of the restore's record it writes the screen as it
// is and the rest of a cut sequence; it reads the rest.
#include <deque>
#include <string>
#include <string_view>

#include "platform/terminal/restore.hpp"

namespace platform {

class TerminalOutput {
public:
    TerminalOutput() = default;
    TerminalOutput(const TerminalOutput&) = delete;
    TerminalOutput& operator=(const TerminalOutput&) = delete;

    // As TerminalSession's members of the same names.
    enum class IfRepainted { drop_the_rest, write_it_whole };
    bool write(std::string_view bytes, IfRepainted if_repainted);
    void write_without_waiting(std::string_view bytes);
    [[nodiscard]] bool has_unwritten() const;
    void write_unwritten();
    void set_colours_swapped(bool swapped);
    [[nodiscard]] bool colours_swapped() const { return colours_swapped_; }
    void push_kitty_keyboard();
    void set_painter(void (*paint)()) { painter_ = paint; }
    void set_screen_renderer(std::string (*render)(bool colours_swapped)) { render_screen_ = render; }
    void screen_changed();

    // Asks for the whole screen to be painted again, at the next
    // paint_again().
    void ask_for_painting() { paint_wanted_ = true; }
    // Paints the screen again if asked for, unless inside what no painting
    // shows; the event loop's waits call it through the session.
    void paint_again();

    // At a stop, before the terminal is given back: the flash is over, what
    // the terminal has not begun to take is dropped, and the rest of what it
    // took part of is left for the restore to write first.
    void drop_at_stop();
    // After a continue, once raw mode is back: what the restore left of a cut
    // sequence is kept here, bracketed paste and the keyboard protocol come
    // back, and the screen is to be painted again.
    void take_back_after_continue();

private:
    bool write_waiting(std::string_view bytes, IfRepainted if_repainted);  // write() after what was kept
    void keep_screen_as_is();
    void queue(std::string bytes, terminal_restore::Effect on_start, terminal_restore::Effect on_end);
    [[nodiscard]] bool kitty_push_on_its_way() const;

    bool kitty_wanted_ = false;
    void (*painter_)() = nullptr;
    std::string (*render_screen_)(bool colours_swapped) = nullptr;
    bool last_write_whole_ = false;
    bool colours_swapped_ = false;
    bool paint_wanted_ = false;
    bool painting_ = false;
    unsigned paints_ = 0;
    // Written without waiting, in order; `taken` bytes of the first have
    // reached the terminal. Each has its effect on the terminal as it begins
    // to take it and once it has taken it whole.
    struct Unwritten {
        std::string bytes;
        std::size_t taken = 0;
        terminal_restore::Effect on_start = terminal_restore::Effect::none;
        terminal_restore::Effect on_end = terminal_restore::Effect::none;
    };
    std::deque<Unwritten> unwritten_;
    // The rest of a cut sequence, once it is no longer where the restore
    // left it; and the screen a way out paints while the flash may show.
    std::string cut_rest_;
    std::string screen_as_is_;
};

}  // namespace platform
