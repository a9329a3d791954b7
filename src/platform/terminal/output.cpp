// Writing to the terminal and when to paint the screen again: a painting
// asked for by a continue or a resize runs at the next wait, never inside
// what no painting shows. The flash is two paintings written without
// waiting, whose effects on the terminal count only once it takes them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include "platform/system/descriptor_write.hpp"
#include "platform/terminal/output.hpp"
#include "platform/terminal/restore.hpp"
#include "platform/terminal/signals.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {

using terminal_restore::Effect;

bool TerminalOutput::write(std::string_view bytes, IfRepainted if_repainted)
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

bool TerminalOutput::write_waiting(std::string_view bytes, IfRepainted if_repainted)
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
            terminal_signals::end_by(SIGHUP);  // the terminal has gone away
        }
    }
    last_write_whole_ = true;
    if (holding_paintings) {
        painting_ = false;
        paint_again();
    }
    return true;
}

void TerminalOutput::queue(std::string bytes, Effect on_start, Effect on_end)
{
    unwritten_.push_back({std::move(bytes), 0, on_start, on_end});
    write_unwritten();
}

void TerminalOutput::write_without_waiting(std::string_view bytes)
{
    queue(std::string(bytes), Effect::none, Effect::none);
}

bool TerminalOutput::has_unwritten() const
{
    return !unwritten_.empty() || terminal_restore::record().cut_rest_length > 0;
}

void TerminalOutput::write_unwritten()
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
            terminal_signals::end_by(SIGHUP);  // the terminal has gone away
        }
    }
}

void TerminalOutput::drop_at_stop()
{
    colours_swapped_ = false;
    if (!unwritten_.empty() && unwritten_.front().taken > 0 &&
        terminal_restore::record().cut_rest_length == 0) {
        Unwritten& first = unwritten_.front();
        cut_rest_ = first.bytes.substr(first.taken);
        terminal_restore::keep_cut_rest(cut_rest_, first.on_end);
    }
    unwritten_.clear();
}

void TerminalOutput::take_back_after_continue()
{
    // A sequence the restore could write only part of at the stop is kept
    // here from now on, and finished before anything else is written.
    const auto& terminal = terminal_restore::record();
    if (terminal.cut_rest_length > 0 && terminal.cut_rest != cut_rest_.data()) {
        std::string rest(terminal.cut_rest, terminal.cut_rest_length);
        cut_rest_ = std::move(rest);
        terminal_restore::move_cut_rest(cut_rest_.data());
    }
    // A mode the terminal may still have is set again all the same; the
    // keyboard protocol is pushed only where the pop was taken.
    write_without_waiting(terminal_restore::bracketed_paste_on);
    if (kitty_wanted_) {
        push_kitty_keyboard();
    }
    paint_wanted_ = true;
}

void TerminalOutput::set_colours_swapped(bool swapped)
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

void TerminalOutput::keep_screen_as_is()
{
    terminal_restore::keep_screen_as_is({});
    screen_as_is_ = render_screen_(false);
    terminal_restore::keep_screen_as_is(screen_as_is_);
}

void TerminalOutput::screen_changed()
{
    if (render_screen_ != nullptr && (colours_swapped_ || terminal_restore::record().colours_swapped)) {
        keep_screen_as_is();
    }
}

bool TerminalOutput::kitty_push_on_its_way() const
{
    if (terminal_restore::record().cut_rest_length > 0 &&
        terminal_restore::record().cut_effect == Effect::kitty_pushed) {
        return true;
    }
    return std::ranges::any_of(unwritten_,
                               [](const Unwritten& kept) { return kept.on_end == Effect::kitty_pushed; });
}

void TerminalOutput::push_kitty_keyboard()
{
    kitty_wanted_ = true;
    if (terminal_restore::record().kitty_pushed || kitty_push_on_its_way()) {
        return;
    }
    queue(std::string(terminal_restore::kitty_push), Effect::none, Effect::kitty_pushed);
}

void TerminalOutput::paint_again()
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
