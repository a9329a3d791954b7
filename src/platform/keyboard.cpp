// A ring of decoded codes fed by the terminal session's input, read when a
// code is asked for. Each code keeps when its bytes arrived: the read's
// instant, or the earlier one at which a wait for something else first saw
// them ready.
#include "platform/keyboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/terminal/pure/key_decoder.hpp"
#include "platform/terminal/session.hpp"
#include "platform/time/day_clock.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {
namespace {

// How long the rest of a sequence cut off by the end of a read may take.
constexpr auto sequence_patience = std::chrono::milliseconds(100);
// How long after the start-up queries a keyboard-protocol reply is taken as
// theirs when the terminal does not answer the device attributes. Replies are
// read with the first key check after they came, which may be a second after
// the queries.
constexpr auto start_up_replies_window = std::chrono::seconds(2);

class Keyboard {
public:
    Keyboard() { decoded_.reserve(2 * input_.size() + 8); }

    bool has_code()
    {
        pump();
        was_empty_ = was_empty_ || head_ == tail_;
        return head_ != tail_;
    }

    [[nodiscard]] const KeyCode& front() const { return codes_[head_]; }
    [[nodiscard]] MonotonicTime first_arrival_after_empty() const { return first_arrival_after_empty_; }

    KeyCode pop()
    {
        const KeyCode code = codes_[head_];
        if (was_empty_) {
            first_arrival_after_empty_ = arrivals_[head_];
            was_empty_ = false;
        }
        head_ = (head_ + 1) % codes_.size();
        return code;
    }

    // Sleeps until the terminal sends something, or until a cut-off sequence
    // has waited long enough for its rest.
    void wait()
    {
        std::optional<MonotonicTime> deadline;
        if (decoder_.pending()) {
            deadline = last_input_ + sequence_patience;
        }
        wait_until(deadline, Wake::on_input);
    }

private:
    // Reads whatever the terminal has sent, without waiting.
    void pump()
    {
        auto& terminal = TerminalSession::instance();
        for (int reads = 0; reads < 16 && terminal.input_ready(); ++reads) {
            const std::size_t count = terminal.read_input(input_);
            if (count == 0) {
                continue;
            }
            // A full buffer may have cut the burst short: the rest is read next.
            last_input_ = MonotonicClock::now();
            arrival_ = std::min(last_input_, take_input_noticed().value_or(last_input_));
            burst_open_ = count == input_.size();
            decoder_.feed({input_.data(), count}, !burst_open_, decoded_);
            store_decoded();
            if (!burst_open_) {
                break;
            }
        }
        if (burst_open_ && !terminal.input_ready()) {
            burst_open_ = false;
            decoder_.feed({}, true, decoded_);
            store_decoded();
        }
        if (decoder_.pending() && MonotonicClock::now() - last_input_ >= sequence_patience) {
            decoder_.expire(decoded_);
            store_decoded();
        }
        settle_kitty_keyboard(terminal);
    }

    // The protocol's reply counts only as the answer to the start-up query:
    // the decoder takes none after the device attributes' answer, and where
    // that answer never comes none after a while, so that one typed or pasted
    // later cannot change how Esc is read.
    void settle_kitty_keyboard(TerminalSession& terminal)
    {
        if (kitty_settled_ || !decoder_.kitty_keyboard_reported()) {
            return;
        }
        kitty_settled_ = true;
        if (last_input_ - terminal.queried_at() <= start_up_replies_window) {
            terminal.push_kitty_keyboard();
        }
    }

    // Keys beyond the buffer's room are lost, as on a full keyboard buffer.
    void store_decoded()
    {
        for (const KeyCode& code : decoded_) {
            const std::size_t next = (tail_ + 1) % codes_.size();
            if (next == head_) {
                break;
            }
            codes_[tail_] = code;
            arrivals_[tail_] = arrival_;
            tail_ = next;
        }
        decoded_.clear();
    }

    KeyDecoder decoder_;
    std::array<std::uint8_t, 4096> input_{};
    std::vector<KeyCode> decoded_;
    std::array<KeyCode, 4096> codes_{};
    std::array<MonotonicTime, 4096> arrivals_{};
    // The key a wait ends with is the first code taken after the buffer was
    // last found empty; the flush that follows takes the rest without moving
    // it, even a key that came after the reaction key was taken.
    MonotonicTime first_arrival_after_empty_{};
    bool was_empty_ = true;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    MonotonicTime last_input_{};
    MonotonicTime arrival_{};
    bool burst_open_ = false;
    bool kitty_settled_ = false;
};

Keyboard& keyboard()
{
    static Keyboard instance;
    return instance;
}

}  // namespace

int kbhit()
{
    auto& keys = keyboard();
    if (!keys.has_code()) {
        return 0;
    }
    if (keys.front().is_interrupt) {
        TerminalSession::end_interrupted();
    }
    return 1;
}

MonotonicTime last_key_arrival()
{
    return keyboard().first_arrival_after_empty();
}

int getch()
{
    auto& keys = keyboard();
    while (!keys.has_code()) {
        keys.wait();
    }
    const int code = keys.pop().value;
    pin_next_reading(keys.first_arrival_after_empty());
    return code;
}

}  // namespace platform
