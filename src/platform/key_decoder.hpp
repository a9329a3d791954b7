#pragma once
// Turns the bytes a terminal sends into PC key codes. Pure: no I/O, no clock.
//
// A special key becomes 0 followed by its PC scan code. A lone Esc becomes 27
// only when nothing follows it in the same burst of input, so an escape
// sequence never reads as Esc. Input that is no key (mouse and focus reports,
// OSC/DCS/APC strings, paste markers, terminal replies, malformed or oversized
// sequences) yields nothing. Every other byte, UTF-8 included, is a code as it
// comes. Memory use is bounded whatever the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

struct KeyCode {
    std::uint8_t value;
    // True only for a Ctrl-C typed as such: the break handling looks at this,
    // never at the second code of a special key that happens to be 3.
    bool is_interrupt = false;

    friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

class KeyDecoder {
public:
    // Decodes one read's worth of bytes, appending codes to `out`. When
    // `burst_complete` is false more bytes of the same burst are known to
    // follow, so a trailing Esc stays undecided.
    void feed(std::span<const std::uint8_t> bytes, bool burst_complete, std::vector<KeyCode>& out);

    // A sequence cut off by the end of a burst is still waiting for its rest.
    [[nodiscard]] bool pending() const;

    // The rest of a pending sequence did not come in time: it is dropped
    // (a pending lone Esc becomes the Esc key unless Esc is known to arrive
    // as a CSI u sequence).
    void expire(std::vector<KeyCode>& out);

    // Set once the terminal has answered the kitty keyboard protocol query.
    [[nodiscard]] bool kitty_keyboard_reported() const { return kitty_reported_; }

    // With the kitty protocol on, the Esc key arrives as CSI 27 u, so a lone
    // ESC byte at the end of a burst is the start of a split sequence.
    void set_escape_arrives_as_csi_u(bool on) { escape_as_csi_u_ = on; }

    static constexpr std::size_t max_sequence_length = 64;

private:
    enum class State : std::uint8_t {
        ground,
        escape,          // ESC seen
        csi,             // ESC [ (collecting parameters)
        csi_ignore,      // oversized or unwanted CSI: skip to its final byte
        linux_function,  // ESC [ [ (Linux console F1-F5)
        ss3,             // ESC O
        string,          // OSC, DCS, APC, PM, SOS: skip to BEL or ST
        string_escape,   // ESC inside a string (maybe ST)
        x10_mouse,       // CSI M and three raw bytes
    };

    void byte(std::uint8_t b, std::vector<KeyCode>& out);
    void ground_byte(std::uint8_t b, std::vector<KeyCode>& out);
    void escape_byte(std::uint8_t b, std::vector<KeyCode>& out);
    void csi_byte(std::uint8_t b, std::vector<KeyCode>& out);
    void ss3_byte(std::uint8_t b, std::vector<KeyCode>& out);
    void abort_sequence(std::uint8_t b, std::vector<KeyCode>& out);
    void finish_csi(std::uint8_t final_byte, std::vector<KeyCode>& out);
    void finish_ss3(std::uint8_t final_byte, std::vector<KeyCode>& out);
    void lone_escape(std::vector<KeyCode>& out) const;
    void reset();

    State state_ = State::ground;
    bool alt_ = false;  // ESC ESC: the first one is an Alt prefix
    bool kitty_reported_ = false;
    bool escape_as_csi_u_ = false;
    std::uint8_t x10_left_ = 0;
    std::size_t length_ = 0;
    std::uint8_t sequence_[max_sequence_length] = {};
};

}  // namespace platform
