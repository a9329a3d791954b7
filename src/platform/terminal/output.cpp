// Writing to the terminal and when to paint the screen again: a painting
// asked for by a continue or a resize runs at the next wait, never inside
// what no painting shows. The flash is two paintings written without
// waiting, whose effects on the terminal count only once it takes them.
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/system/descriptor_write.hpp"
#include "platform/terminal/restore.hpp"
#include "platform/terminal/session.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {

using terminal_restore::Effect;

bool TerminalSession::write(std::string_view bytes, IfRepainted if_repainted)
{
    if (has_unwritten()) {
        // A painting asked for meanwhile waits until what was kept is
        // written, so that it cannot land inside it.
        const bool holding_paintings = !painting_;
        painting_ = true;
        while (has_unwritten()) {
            write_unwritten();
            if (has_unwritten()) {
                wait_writable();
            }
        }
        if (holding_paintings) {
            painting_ = false;
            paint_again();
        }
    }
    return write_waiting(bytes, if_repainted);
}

bool TerminalSession::write_waiting(std::string_view bytes, IfRepainted if_repainted)
{
    // A painting asked for meanwhile waits until what no painting shows is
    // written whole, so that it cannot land inside it.
    const bool holding_paintings = if_repainted == IfRepainted::write_it_whole && !painting_;
    painting_ = painting_ || holding_paintings;
    const unsigned paints_before = paints_;
    while (!bytes.empty()) {
        const Written written = write_as_much(terminal_restore::record().output_fd, bytes);
        bytes.remove_prefix(written.count);
        if (written.error == EAGAIN) {
            wait_writable();
            if (if_repainted == IfRepainted::drop_the_rest && (paints_ != paints_before || paint_wanted_)) {
                last_write_whole_ = false;
                return false;
            }
        } else if (written.error != 0) {
            end_hung_up();
        }
    }
    last_write_whole_ = true;
    if (holding_paintings) {
        painting_ = false;
        paint_again();
    }
    return true;
}

void TerminalSession::queue(std::string bytes, Effect on_start, Effect on_end)
{
    unwritten_.push_back({std::move(bytes), 0, on_start, on_end});
    write_unwritten();
}

void TerminalSession::write_without_waiting(std::string_view bytes)
{
    queue(std::string(bytes), Effect::none, Effect::none);
}

bool TerminalSession::has_unwritten() const
{
    return !unwritten_.empty() || terminal_restore::record().cut_rest_length > 0;
}

void TerminalSession::write_unwritten()
{
    if (!terminal_restore::write_cut_rest()) {
        return;
    }
    while (!unwritten_.empty()) {
        Unwritten& first = unwritten_.front();
        const Written written = write_as_much(terminal_restore::record().output_fd,
                                              std::string_view(first.bytes).substr(first.taken));
        if (first.taken == 0 && written.count > 0) {
            terminal_restore::took(first.on_start);
        }
        first.taken += written.count;
        if (first.taken == first.bytes.size()) {
            terminal_restore::took(first.on_end);
            unwritten_.pop_front();
            continue;
        }
        if (written.error == EAGAIN) {
            return;
        }
        if (written.error != 0) {
            end_hung_up();
        }
    }
}

// At a stop: what the terminal has not begun to take is dropped, and the rest
// of what it took part of is left for the restore to write first.
void TerminalSession::keep_cut_rest()
{
    if (!unwritten_.empty() && unwritten_.front().taken > 0 &&
        terminal_restore::record().cut_rest_length == 0) {
        Unwritten& first = unwritten_.front();
        cut_rest_ = first.bytes.substr(first.taken);
        terminal_restore::keep_cut_rest(cut_rest_, first.on_end);
    }
    unwritten_.clear();
}

void TerminalSession::set_colours_swapped(bool swapped)
{
    if (swapped == colours_swapped_) {
        return;
    }
    colours_swapped_ = swapped;
    if (render_screen_ == nullptr) {
        return;  // nothing painted yet
    }
    keep_screen_as_is();
    if (swapped) {
        queue(render_screen_(true), Effect::colours_swapped, Effect::none);
    } else {
        queue(render_screen_(false), Effect::none, Effect::colours_unswapped);
    }
}

void TerminalSession::keep_screen_as_is()
{
    terminal_restore::keep_screen_as_is({});
    screen_as_is_ = render_screen_(false);
    terminal_restore::keep_screen_as_is(screen_as_is_);
}

void TerminalSession::screen_changed()
{
    if (render_screen_ != nullptr && (colours_swapped_ || terminal_restore::record().colours_swapped)) {
        keep_screen_as_is();
    }
}

bool TerminalSession::kitty_push_on_its_way() const
{
    if (terminal_restore::record().cut_rest_length > 0 &&
        terminal_restore::record().cut_effect == Effect::kitty_pushed) {
        return true;
    }
    return std::ranges::any_of(unwritten_,
                               [](const Unwritten& kept) { return kept.on_end == Effect::kitty_pushed; });
}

void TerminalSession::push_kitty_keyboard()
{
    kitty_wanted_ = true;
    if (terminal_restore::record().kitty_pushed || kitty_push_on_its_way()) {
        return;
    }
    queue(std::string(terminal_restore::kitty_push), Effect::none, Effect::kitty_pushed);
}

void TerminalSession::paint_again()
{
    if (painter_ == nullptr || render_screen_ == nullptr) {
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
        // A whole painting unswapped leaves no swapped cell behind it.
        if (last_write_whole_ && !colours_swapped_ && !has_unwritten()) {
            terminal_restore::took(Effect::colours_unswapped);
        }
        screen_changed();
    }
    painting_ = false;
}

}  // namespace platform
