#include "platform/key_decoder.hpp"

#include <algorithm>
#include <array>

namespace platform {
namespace {

constexpr std::uint8_t bel = 0x07;
constexpr std::uint8_t can = 0x18;
constexpr std::uint8_t sub = 0x1a;
constexpr std::uint8_t esc = 0x1b;
constexpr std::uint8_t ctrl_c = 0x03;

namespace scan {
constexpr std::uint8_t alt_escape = 1;
constexpr std::uint8_t ctrl_space = 3;
constexpr std::uint8_t back_tab = 15;
constexpr std::uint8_t f1 = 59;
constexpr std::uint8_t f2 = 60;
constexpr std::uint8_t f3 = 61;
constexpr std::uint8_t f4 = 62;
constexpr std::uint8_t f6 = 64;
constexpr std::uint8_t home = 71;
constexpr std::uint8_t up = 72;
constexpr std::uint8_t page_up = 73;
constexpr std::uint8_t left = 75;
constexpr std::uint8_t center = 76;
constexpr std::uint8_t right = 77;
constexpr std::uint8_t end = 79;
constexpr std::uint8_t down = 80;
constexpr std::uint8_t page_down = 81;
constexpr std::uint8_t insert = 82;
constexpr std::uint8_t del = 83;
constexpr std::uint8_t f11 = 133;
constexpr std::uint8_t f12 = 134;
constexpr std::uint8_t unknown = 255;
}  // namespace scan

void special(std::vector<KeyCode>& out, std::uint8_t scan_code)
{
    out.push_back({0});
    out.push_back({scan_code});
}

// A code of its own; 3 on its own is always a Ctrl-C, however it was encoded.
void plain(std::vector<KeyCode>& out, std::uint8_t code)
{
    out.push_back({code, code == ctrl_c});
}

bool is_parameter(std::uint8_t b)
{
    return b >= 0x30 && b <= 0x3f;
}

bool is_intermediate(std::uint8_t b)
{
    return b >= 0x20 && b <= 0x2f;
}

bool is_final(std::uint8_t b)
{
    return b >= 0x40 && b <= 0x7e;
}

// Numbers beyond Unicode's range name no key; clamping them keeps the
// arithmetic safe and every such number equally unknown.
constexpr std::uint32_t number_limit = 0x110000;

// The fields of "a:a2;b:b2;c": enough for CSI u (code:shifted;mods:event)
// and modifyOtherKeys (27;mods;code).
struct Parameters {
    std::array<std::array<std::uint32_t, 2>, 3> value{};
    std::array<std::array<bool, 2>, 3> given{};

    [[nodiscard]] std::uint32_t get(std::size_t field, std::size_t part, std::uint32_t fallback) const
    {
        return given[field][part] ? value[field][part] : fallback;
    }
};

// Only digits, ';' and ':' make a key's parameters; anything else (a private
// marker after the start, an intermediate) makes the sequence no key.
bool parse(std::span<const std::uint8_t> bytes, Parameters& p)
{
    std::size_t field = 0;
    std::size_t part = 0;
    for (const std::uint8_t b : bytes) {
        if (b == ';') {
            ++field;
            part = 0;
        } else if (b == ':') {
            ++part;
        } else if (b >= '0' && b <= '9') {
            if (field < p.value.size() && part < p.value[field].size()) {
                std::uint32_t& v = p.value[field][part];
                v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(b - '0'), number_limit);
                p.given[field][part] = true;
            }
        } else {
            return false;
        }
    }
    return true;
}

// The number before '~' in the VT220 scheme (rxvt uses the same numbers
// before '^' and '@' for Ctrl and Ctrl-Shift).
std::uint8_t vt_key(std::uint32_t n)
{
    switch (n) {
        case 1:
        case 7:
            return scan::home;
        case 2:
            return scan::insert;
        case 3:
            return scan::del;
        case 4:
        case 8:
            return scan::end;
        case 5:
            return scan::page_up;
        case 6:
            return scan::page_down;
        case 23:
            return scan::f11;
        case 24:
            return scan::f12;
        default:
            break;
    }
    if (n >= 11 && n <= 15) {
        return static_cast<std::uint8_t>(scan::f1 + (n - 11));
    }
    if (n >= 17 && n <= 21) {
        return static_cast<std::uint8_t>(scan::f6 + (n - 17));
    }
    return scan::unknown;
}

// Kitty's keypad keys, 57399 (KP_0) to 57427 (KP_BEGIN): a character, or a
// scan code when the entry is 0 followed by it.
struct KeypadKey {
    std::uint8_t code;
    std::uint8_t scan_code;
};
constexpr std::uint32_t keypad_first = 57399;
constexpr std::array<KeypadKey, 29> keypad{{
    {'0', 0},          {'1', 0},        {'2', 0},           {'3', 0},
    {'4', 0},          {'5', 0},        {'6', 0},           {'7', 0},
    {'8', 0},          {'9', 0},        {'.', 0},           {'/', 0},
    {'*', 0},          {'-', 0},        {'+', 0},           {'\r', 0},
    {'=', 0},          {',', 0},        {0, scan::left},    {0, scan::right},
    {0, scan::up},     {0, scan::down}, {0, scan::page_up}, {0, scan::page_down},
    {0, scan::home},   {0, scan::end},  {0, scan::insert},  {0, scan::del},
    {0, scan::center},
}};

// The cursor keys that CSI and SS3 share; rxvt sends a-d for Shift+arrows
// after CSI and Ctrl+arrows after SS3. 0 for any other final byte.
std::uint8_t cursor_key(std::uint8_t final_byte)
{
    switch (final_byte) {
        case 'A':
        case 'a':
            return scan::up;
        case 'B':
        case 'b':
            return scan::down;
        case 'C':
        case 'c':
            return scan::right;
        case 'D':
        case 'd':
            return scan::left;
        case 'H':
            return scan::home;
        case 'F':
            return scan::end;
        case 'E':
            return scan::center;
        default:
            return 0;
    }
}

bool has_ctrl_code(std::uint32_t code)
{
    return code == ' ' || (code >= 0x40 && code <= 0x5f) || (code >= 'a' && code <= 'z');
}

// One key of the kitty keyboard protocol: the key's code, its shifted form
// (0 when not reported), the modifiers field (1 + bits) and the event type.
void protocol_key(std::uint32_t code, std::uint32_t shifted, std::uint32_t modifiers, std::uint32_t event,
                  std::vector<KeyCode>& out)
{
    if (event == 3) {
        return;
    }
    const std::uint32_t bits = modifiers > 0 ? modifiers - 1 : 0;
    const bool shift = (bits & 1) != 0;
    const bool alt = (bits & 2) != 0;
    const bool ctrl = (bits & 4) != 0;

    if (code >= keypad_first && code < keypad_first + keypad.size()) {
        const KeypadKey key = keypad[code - keypad_first];
        if (key.scan_code != 0) {
            special(out, key.scan_code);
            return;
        }
        code = key.code;
    } else if (shift && shifted != 0) {
        code = shifted;
    } else if (shift && code >= 'a' && code <= 'z') {
        code -= 'a' - 'A';
    }
    if (ctrl && has_ctrl_code(code)) {
        code &= 0x1f;
    }

    if (code == esc) {
        if (alt) {
            special(out, scan::alt_escape);
        } else {
            plain(out, esc);
        }
    } else if (code == 0) {
        special(out, scan::ctrl_space);
    } else if (alt && code < 0x80) {
        special(out, static_cast<std::uint8_t>(code));
    } else if (code < 0x100) {
        plain(out, static_cast<std::uint8_t>(code));
    } else {
        special(out, scan::unknown);
    }
}

}  // namespace

void KeyDecoder::feed(std::span<const std::uint8_t> bytes, bool burst_complete, std::vector<KeyCode>& out)
{
    for (const std::uint8_t b : bytes) {
        byte(b, out);
    }
    // Only an ESC that ends a whole burst was typed on its own; with the kitty
    // protocol on, the Esc key never arrives as a bare ESC, so it is the start
    // of a sequence whose rest is late.
    if (burst_complete && state_ == State::escape && !escape_as_csi_u_) {
        lone_escape(out);
        reset();
    }
}

bool KeyDecoder::pending() const
{
    return state_ != State::ground;
}

void KeyDecoder::expire(std::vector<KeyCode>& out)
{
    if (state_ == State::escape && !escape_as_csi_u_) {
        lone_escape(out);
    }
    reset();
}

void KeyDecoder::lone_escape(std::vector<KeyCode>& out) const
{
    if (alt_) {
        special(out, scan::alt_escape);
    } else {
        plain(out, esc);
    }
}

void KeyDecoder::reset()
{
    state_ = State::ground;
    alt_ = false;
    x10_left_ = 0;
    length_ = 0;
}

void KeyDecoder::byte(std::uint8_t b, std::vector<KeyCode>& out)
{
    switch (state_) {
        case State::ground:
            ground_byte(b, out);
            break;
        case State::escape:
            escape_byte(b, out);
            break;
        case State::csi:
            csi_byte(b, out);
            break;
        case State::csi_ignore:
            if (is_final(b)) {
                reset();
            } else if (!is_parameter(b) && !is_intermediate(b)) {
                abort_sequence(b, out);
            }
            break;
        case State::linux_function:
            if (b >= 'A' && b <= 'E') {
                special(out, static_cast<std::uint8_t>(scan::f1 + (b - 'A')));
                reset();
            } else if (is_parameter(b) || is_intermediate(b) || is_final(b)) {
                reset();
            } else {
                abort_sequence(b, out);
            }
            break;
        case State::ss3:
            ss3_byte(b, out);
            break;
        case State::string:
            if (b == bel || b == can || b == sub) {
                reset();
            } else if (b == esc) {
                state_ = State::string_escape;
            }
            break;
        case State::string_escape:
            // ESC \ ends the string. Any other ESC ends it too and starts a new
            // sequence, so keys typed after a broken reply still decode.
            reset();
            if (b != '\\') {
                state_ = State::escape;
                if (b != esc) {
                    escape_byte(b, out);
                }
            }
            break;
        case State::x10_mouse:
            if (--x10_left_ == 0) {
                reset();
            }
            break;
    }
}

void KeyDecoder::ground_byte(std::uint8_t b, std::vector<KeyCode>& out)
{
    if (b == esc) {
        state_ = State::escape;
        alt_ = false;
    } else if (b == 0) {
        special(out, scan::ctrl_space);
    } else {
        plain(out, b);
    }
}

void KeyDecoder::escape_byte(std::uint8_t b, std::vector<KeyCode>& out)
{
    switch (b) {
        case esc:
            if (alt_) {
                // ESC ESC ESC: the first two were Alt+Esc, the third starts afresh.
                special(out, scan::alt_escape);
            }
            alt_ = !alt_;
            return;
        case '[':
            state_ = State::csi;
            length_ = 0;
            return;
        case 'O':
            state_ = State::ss3;
            length_ = 0;
            return;
        case ']':
        case 'P':
        case '_':
        case '^':
        case 'X':
            state_ = State::string;
            return;
        case 0:
            special(out, scan::ctrl_space);
            break;
        default:
            special(out, b);
            break;
    }
    reset();
}

void KeyDecoder::abort_sequence(std::uint8_t b, std::vector<KeyCode>& out)
{
    reset();
    if (b != can && b != sub) {
        ground_byte(b, out);
    }
}

void KeyDecoder::csi_byte(std::uint8_t b, std::vector<KeyCode>& out)
{
    if (length_ == 0 && b == '[') {
        state_ = State::linux_function;
    } else if (is_parameter(b) || is_intermediate(b)) {
        if (length_ == max_sequence_length) {
            state_ = State::csi_ignore;
        } else {
            sequence_[length_++] = b;
        }
    } else if (is_final(b)) {
        finish_csi(b, out);
    } else {
        abort_sequence(b, out);
    }
}

void KeyDecoder::ss3_byte(std::uint8_t b, std::vector<KeyCode>& out)
{
    if (is_parameter(b)) {
        if (length_ == max_sequence_length) {
            state_ = State::csi_ignore;
        } else {
            sequence_[length_++] = b;
        }
    } else if (is_final(b)) {
        finish_ss3(b, out);
    } else {
        abort_sequence(b, out);
    }
}

void KeyDecoder::finish_csi(std::uint8_t final_byte, std::vector<KeyCode>& out)
{
    const std::span<const std::uint8_t> bytes(sequence_, length_);
    reset();

    if (!bytes.empty() && bytes[0] >= '<' && bytes[0] <= '?') {
        // Terminal replies and SGR mouse reports. "CSI ? flags u" answers the
        // kitty keyboard query.
        if (bytes[0] == '?' && final_byte == 'u' && std::all_of(bytes.begin(), bytes.end(), is_parameter)) {
            kitty_reported_ = true;
        }
        return;
    }
    Parameters p;
    if (!parse(bytes, p)) {
        return;
    }
    const std::uint32_t first = p.get(0, 0, 1);
    if (const std::uint8_t key = cursor_key(final_byte); key != 0) {
        special(out, key);
        return;
    }
    switch (final_byte) {
        case 'Z':
            special(out, scan::back_tab);
            break;
        case 'P':
            special(out, scan::f1);
            break;
        case 'Q':
            special(out, scan::f2);
            break;
        case 'R':
            // Otherwise a cursor position report, which CSI 1;col R can't be told from.
            if (first == 1) {
                special(out, scan::f3);
            }
            break;
        case 'S':
            special(out, scan::f4);
            break;
        case 'M':
            if (bytes.empty()) {
                state_ = State::x10_mouse;
                x10_left_ = 3;
            }
            break;
        case '~':
            if (first == 200 || first == 201) {
                break;  // bracketed paste: what comes between is typed input
            }
            if (first == 27) {
                // xterm modifyOtherKeys: 27;mods;code~
                if (p.given[2][0]) {
                    protocol_key(p.value[2][0], 0, p.get(1, 0, 1), p.get(1, 1, 1), out);
                } else {
                    special(out, scan::unknown);
                }
                break;
            }
            special(out, vt_key(first));
            break;
        case '^':  // rxvt Ctrl and Ctrl-Shift forms of the '~' keys
        case '@':
            special(out, vt_key(first));
            break;
        case 'u':
            if (p.given[0][0]) {
                protocol_key(p.value[0][0], p.get(0, 1, 0), p.get(1, 0, 1), p.get(1, 1, 1), out);
            } else {
                special(out, scan::unknown);
            }
            break;
        default:
            break;  // focus reports (I, O), other replies
    }
}

void KeyDecoder::finish_ss3(std::uint8_t final_byte, std::vector<KeyCode>& out)
{
    reset();
    // Application keypad: ESC O j is '*' up to ESC O y, '9'.
    static constexpr char keypad_chars[] = "*+,-./0123456789";
    if (final_byte >= 'j' && final_byte <= 'y') {
        plain(out, static_cast<std::uint8_t>(keypad_chars[final_byte - 'j']));
        return;
    }
    if (const std::uint8_t key = cursor_key(final_byte); key != 0) {
        special(out, key);
        return;
    }
    switch (final_byte) {
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            special(out, static_cast<std::uint8_t>(scan::f1 + (final_byte - 'P')));
            break;
        case 'M':
            plain(out, '\r');
            break;
        case 'I':
            plain(out, '\t');
            break;
        case 'X':
            plain(out, '=');
            break;
        default:
            special(out, scan::unknown);
            break;
    }
}

}  // namespace platform
