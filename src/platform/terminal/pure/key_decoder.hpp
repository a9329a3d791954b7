#pragma once
// Turns the bytes a terminal sends into PC key codes. Pure: no I/O, no clock.
//
// A special key becomes 0 followed by its PC scan code; which escape sequence
// is which key is one table in the source. An ESC that ends a burst of input
// is the Esc key (27) at once, unless it may begin the terminator of a string;
// an ESC with more bytes after it in the same burst never is: it starts a
// sequence or, before a key, makes it Alt+key (0 and the key's code; ESC ESC
// is Alt+Esc, 0 and 1). Input that is no key
// (mouse and focus reports, OSC/DCS/APC/PM/SOS strings, paste markers,
// terminal replies, malformed or oversized sequences) yields nothing, and a
// byte that breaks a sequence off is read again on its own. Every other byte,
// UTF-8 included, is a code as it comes. Memory use is bounded whatever the
// input.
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
    // follow, so a trailing ESC stays undecided.
    void feed(std::span<const std::uint8_t> bytes, bool burst_complete, std::vector<KeyCode>& out);

    // A sequence cut off by the end of a burst is still waiting for its rest.
    [[nodiscard]] bool pending() const;

    // The rest of a pending sequence did not come in time: it is dropped; an
    // undecided trailing ESC becomes Esc (or Alt+Esc after ESC ESC).
    void expire(std::vector<KeyCode>& out);

    // Sticky: the terminal has answered the kitty keyboard protocol query
    // (CSI ? flags u), and before any primary device attributes (CSI ? ... c);
    // whether those have come is told apart. Neither reply is a key; a
    // protocol reply after the attributes (typed, pasted, or a multiplexer's
    // late answer) counts for nothing.
    [[nodiscard]] bool kitty_keyboard_reported() const { return kitty_reported_; }
    [[nodiscard]] bool device_attributes_reported() const { return device_attributes_reported_; }

    static constexpr std::size_t max_sequence_length = 64;

private:
    enum class State : std::uint8_t {
        ground,
        escape,          // ESC seen
        csi,             // ESC [ (collecting parameters)
        csi_ignore,      // oversized CSI or SS3: skip to its final byte
        linux_function,  // ESC [ [ (Linux console F1-F5)
        ss3,             // ESC O
        string,          // OSC, DCS, APC, PM, SOS: skip to BEL or ST
        string_escape,   // ESC inside a string (maybe ST)
        x10_mouse,       // CSI M and three raw bytes
    };

    void byte(std::uint8_t b, std::vector<KeyCode>& out);
    void ground_byte(std::uint8_t b, std::vector<KeyCode>& out);
    void escape_byte(std::uint8_t b, std::vector<KeyCode>& out);
    void collect(std::uint8_t b, std::uint32_t introducer, std::vector<KeyCode>& out);
    void abort_sequence(std::uint8_t b, std::vector<KeyCode>& out);
    void finish(std::uint32_t introducer, std::uint8_t final_byte, std::vector<KeyCode>& out);
    void lone_escape(std::vector<KeyCode>& out) const;
    void reset();

    State state_ = State::ground;
    // One ESC came right before the current one: on its own the pair is
    // Alt+Esc; before anything else the first ESC adds nothing.
    bool escape_before_ = false;
    bool kitty_reported_ = false;
    bool device_attributes_reported_ = false;
    std::uint8_t x10_left_ = 0;
    std::size_t length_ = 0;
    std::uint8_t sequence_[max_sequence_length] = {};
};

}  // namespace platform
