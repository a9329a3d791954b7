// Writing to the terminal and when to paint the screen again: a painting
// asked for by a continue or a resize runs at the next wait, never inside
// what no painting shows.
#include <cerrno>
#include <string>
#include <utility>

#include "platform/system/descriptor_write.hpp"
#include "platform/terminal/restore.hpp"
#include "platform/terminal/session.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {

void TerminalSession::write(std::string_view bytes, IfRepainted if_repainted)
{
    if (!unwritten_.empty()) {
        const std::string kept = std::exchange(unwritten_, {});
        write_waiting(kept, IfRepainted::write_it_whole);
    }
    write_waiting(bytes, if_repainted);
}

void TerminalSession::write_waiting(std::string_view bytes, IfRepainted if_repainted)
{
    // A painting asked for meanwhile waits until what no painting shows is
    // written whole, so that it cannot land inside it.
    const bool holding_paintings = if_repainted == IfRepainted::write_it_whole && !painting_;
    painting_ = painting_ || holding_paintings;
    const unsigned paints_before = paints_;
    while (!bytes.empty()) {
        const Written written = write_as_much(terminal_restore::terminal.output_fd, bytes);
        bytes.remove_prefix(written.count);
        if (written.error == EAGAIN) {
            wait_writable();
            if (if_repainted == IfRepainted::drop_the_rest && (paints_ != paints_before || paint_wanted_)) {
                return;
            }
        } else if (written.error != 0) {
            end_hung_up();
        }
    }
    if (holding_paintings) {
        painting_ = false;
        paint_again();
    }
}

void TerminalSession::write_without_waiting(std::string_view bytes)
{
    unwritten_ += bytes;
    write_unwritten();
}

void TerminalSession::write_unwritten()
{
    while (!unwritten_.empty()) {
        const Written written = write_as_much(terminal_restore::terminal.output_fd, unwritten_);
        unwritten_.erase(0, written.count);
        if (written.error == EAGAIN) {
            return;
        }
        if (written.error != 0) {
            end_hung_up();
        }
    }
}

void TerminalSession::set_screen_reversed(bool reversed)
{
    if (reversed == (terminal_restore::terminal.screen_reversed != 0)) {
        return;
    }
    terminal_restore::terminal.screen_reversed = reversed ? 1 : 0;
    write_without_waiting(reversed ? terminal_restore::reverse_screen_on
                                   : terminal_restore::reverse_screen_off);
}

void TerminalSession::push_kitty_keyboard()
{
    kitty_wanted_ = true;
    if (terminal_restore::terminal.kitty_pushed) {
        return;
    }
    terminal_restore::terminal.kitty_pushed = 1;
    write(terminal_restore::kitty_push, IfRepainted::write_it_whole);
}

void TerminalSession::paint_again()
{
    if (painter_ == nullptr) {
        paint_wanted_ = false;  // nothing has been painted yet
    }
    if (!paint_wanted_ || painting_) {
        return;
    }
    painting_ = true;
    while (paint_wanted_) {
        paint_wanted_ = false;
        ++paints_;
        painter_();
    }
    painting_ = false;
}

}  // namespace platform
