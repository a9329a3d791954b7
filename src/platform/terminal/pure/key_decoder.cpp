#include "platform/terminal/pure/key_decoder.hpp"

#include <algorithm>
#include <array>
#include <string_view>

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
constexpr std::uint8_t f5 = 63;
constexpr std::uint8_t f6 = 64;
constexpr std::uint8_t f7 = 65;
constexpr std::uint8_t f8 = 66;
constexpr std::uint8_t f9 = 67;
constexpr std::uint8_t f10 = 68;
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

// Where a sequence starts; a table row may stand for several at once.
namespace from {
constexpr std::uint32_t csi = 1;            // ESC [
constexpr std::uint32_t csi_query = 2;      // ESC [ ? (terminal replies)
constexpr std::uint32_t ss3 = 4;            // ESC O
constexpr std::uint32_t linux_console = 8;  // ESC [ [
constexpr std::uint32_t kitty_code = 16;    // a key code of the kitty protocol, in CSI u or CSI 27;m;code ~
}  // namespace from

enum class Meaning : std::uint8_t {
    scan_code,          // 0 and the value
    character,          // the value, as if typed
    none,               // no key
    x10_mouse,          // three raw bytes of a mouse report follow
    kitty_key,          // CSI code[:shifted];modifiers[:event] u
    other_keys,         // xterm's modifyOtherKeys: CSI 27;modifiers;code ~
    kitty_reply,        // CSI ? flags u
    device_attributes,  // CSI ? attributes c
};

struct Action {
    Meaning meaning;
    std::uint8_t value = 0;
};

constexpr Action key(std::uint8_t scan_code)
{
    return {Meaning::scan_code, scan_code};
}

constexpr Action text(char c)
{
    return {Meaning::character, static_cast<std::uint8_t>(c)};
}

// A row's number is the sequence's first parameter (1 when not given), any
// number, or none at all (nothing between the introducer and the final byte).
constexpr std::uint32_t any = 0xffffffff;
constexpr std::uint32_t bare = 0xfffffffe;

struct Row {
    std::uint32_t introducers;
    std::string_view finals;  // empty: any final byte
    std::uint32_t number;
    Action action;
};

using namespace from;

// The first row that matches decides; a sequence no row matches is no key.
constexpr Row rows[] = {
    // Cursor keys, whatever the modifiers; rxvt sends a-d for Shift+arrows
    // after CSI and for Ctrl+arrows after SS3.
    {csi | ss3, "Aa", any, key(scan::up)},
    {csi | ss3, "Bb", any, key(scan::down)},
    {csi | ss3, "Cc", any, key(scan::right)},
    {csi | ss3, "Dd", any, key(scan::left)},
    {csi | ss3, "H", any, key(scan::home)},
    {csi | ss3, "F", any, key(scan::end)},
    {csi | ss3, "E", any, key(scan::center)},
    {csi | ss3, "P", any, key(scan::f1)},
    {csi | ss3, "Q", any, key(scan::f2)},
    {csi, "R", 1, key(scan::f3)},  // with another number, a cursor position report
    {ss3, "R", any, key(scan::f3)},
    {csi | ss3, "S", any, key(scan::f4)},
    {csi, "Z", any, key(scan::back_tab)},
    {csi, "h", 4, key(scan::insert)},  // st
    {csi, "M", bare, {Meaning::x10_mouse}},
    {linux_console, "A", any, key(scan::f1)},
    {linux_console, "B", any, key(scan::f2)},
    {linux_console, "C", any, key(scan::f3)},
    {linux_console, "D", any, key(scan::f4)},
    {linux_console, "E", any, key(scan::f5)},

    // The VT220 numbers before '~'; rxvt sends them before '^' for Ctrl and
    // before '@' for Ctrl-Shift.
    {csi, "~^@", 1, key(scan::home)},
    {csi, "~^@", 2, key(scan::insert)},
    {csi, "~^@", 3, key(scan::del)},
    {csi, "~^@", 4, key(scan::end)},
    {csi, "~^@", 5, key(scan::page_up)},
    {csi, "~^@", 6, key(scan::page_down)},
    {csi, "~^@", 7, key(scan::home)},
    {csi, "~^@", 8, key(scan::end)},
    {csi, "~^@", 11, key(scan::f1)},
    {csi, "~^@", 12, key(scan::f2)},
    {csi, "~^@", 13, key(scan::f3)},
    {csi, "~^@", 14, key(scan::f4)},
    {csi, "~^@", 15, key(scan::f5)},
    {csi, "~^@", 17, key(scan::f6)},
    {csi, "~^@", 18, key(scan::f7)},
    {csi, "~^@", 19, key(scan::f8)},
    {csi, "~^@", 20, key(scan::f9)},
    {csi, "~^@", 21, key(scan::f10)},
    {csi, "~^@", 23, key(scan::f11)},
    {csi, "~^@", 24, key(scan::f12)},
    {csi, "~", 27, {Meaning::other_keys}},
    {csi, "~", 200, {Meaning::none}},  // bracketed paste: what comes between is typed input
    {csi, "~", 201, {Meaning::none}},
    {csi, "~^@", any, key(scan::unknown)},

    {csi, "u", any, {Meaning::kitty_key}},
    {csi_query, "u", any, {Meaning::kitty_reply}},
    {csi_query, "c", any, {Meaning::device_attributes}},

    // The application keypad.
    {ss3, "j", any, text('*')},
    {ss3, "k", any, text('+')},
    {ss3, "l", any, text(',')},
    {ss3, "m", any, text('-')},
    {ss3, "n", any, text('.')},
    {ss3, "o", any, text('/')},
    {ss3, "p", any, text('0')},
    {ss3, "q", any, text('1')},
    {ss3, "r", any, text('2')},
    {ss3, "s", any, text('3')},
    {ss3, "t", any, text('4')},
    {ss3, "u", any, text('5')},
    {ss3, "v", any, text('6')},
    {ss3, "w", any, text('7')},
    {ss3, "x", any, text('8')},
    {ss3, "y", any, text('9')},
    {ss3, "M", any, text('\r')},
    {ss3, "I", any, text('\t')},
    {ss3, "X", any, text('=')},
    {ss3, "", any, key(scan::unknown)},

    // The kitty protocol's keypad keys; a character here still takes Ctrl and Alt.
    {kitty_code, "", 57399, text('0')},
    {kitty_code, "", 57400, text('1')},
    {kitty_code, "", 57401, text('2')},
    {kitty_code, "", 57402, text('3')},
    {kitty_code, "", 57403, text('4')},
    {kitty_code, "", 57404, text('5')},
    {kitty_code, "", 57405, text('6')},
    {kitty_code, "", 57406, text('7')},
    {kitty_code, "", 57407, text('8')},
    {kitty_code, "", 57408, text('9')},
    {kitty_code, "", 57409, text('.')},
    {kitty_code, "", 57410, text('/')},
    {kitty_code, "", 57411, text('*')},
    {kitty_code, "", 57412, text('-')},
    {kitty_code, "", 57413, text('+')},
    {kitty_code, "", 57414, text('\r')},
    {kitty_code, "", 57415, text('=')},
    {kitty_code, "", 57416, text(',')},
    {kitty_code, "", 57417, key(scan::left)},
    {kitty_code, "", 57418, key(scan::right)},
    {kitty_code, "", 57419, key(scan::up)},
    {kitty_code, "", 57420, key(scan::down)},
    {kitty_code, "", 57421, key(scan::page_up)},
    {kitty_code, "", 57422, key(scan::page_down)},
    {kitty_code, "", 57423, key(scan::home)},
    {kitty_code, "", 57424, key(scan::end)},
    {kitty_code, "", 57425, key(scan::insert)},
    {kitty_code, "", 57426, key(scan::del)},
    {kitty_code, "", 57427, key(scan::center)},
};

const Row* find_row(std::uint32_t introducer, std::uint8_t final_byte, std::uint32_t number, bool is_bare)
{
    const auto matches = [&](const Row& row) {
        return (row.introducers & introducer) != 0 &&
               (row.finals.empty() ||
                row.finals.find(static_cast<char>(final_byte)) != std::string_view::npos) &&
               (row.number == any || (row.number == bare ? is_bare : row.number == number));
    };
    const auto* row = std::find_if(std::begin(rows), std::end(rows), matches);
    return row == std::end(rows) ? nullptr : row;
}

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
// arithmetic safe, every such number equally unknown and clear of the
// table's `any` and `bare`.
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
        return;  // a release
    }
    const std::uint32_t bits = modifiers > 0 ? modifiers - 1 : 0;
    const bool shift = (bits & 1) != 0;
    const bool alt = (bits & 2) != 0;
    const bool ctrl = (bits & 4) != 0;

    if (const Row* row = find_row(kitty_code, 0, code, false); row != nullptr) {
        if (row->action.meaning == Meaning::scan_code) {
            special(out, row->action.value);
            return;
        }
        code = row->action.value;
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
    // Only an ESC that ends a whole burst was typed on its own.
    if (burst_complete && state_ == State::escape) {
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
    if (state_ == State::escape) {
        lone_escape(out);
    }
    reset();
}

void KeyDecoder::lone_escape(std::vector<KeyCode>& out) const
{
    if (escape_before_) {
        special(out, scan::alt_escape);
    } else {
        plain(out, esc);
    }
}

void KeyDecoder::reset()
{
    state_ = State::ground;
    escape_before_ = false;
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
            collect(b, from::csi, out);
            break;
        case State::ss3:
            collect(b, from::ss3, out);
            break;
        case State::csi_ignore:
            if (is_final(b)) {
                reset();
            } else if (!is_parameter(b) && !is_intermediate(b)) {
                abort_sequence(b, out);
            }
            break;
        case State::linux_function:
            if (is_final(b)) {
                finish(from::linux_console, b, out);
            } else if (is_parameter(b) || is_intermediate(b)) {
                reset();
            } else {
                abort_sequence(b, out);
            }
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
            // No report byte is an ESC: one here is typed input after a report cut short.
            if (b == esc) {
                abort_sequence(b, out);
            } else if (--x10_left_ == 0) {
                reset();
            }
            break;
    }
}

void KeyDecoder::ground_byte(std::uint8_t b, std::vector<KeyCode>& out)
{
    if (b == esc) {
        state_ = State::escape;
        escape_before_ = false;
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
            if (escape_before_) {
                // ESC ESC ESC: the first two were Alt+Esc, the third starts afresh.
                special(out, scan::alt_escape);
            }
            escape_before_ = !escape_before_;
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

// Parameter bytes (and for CSI, intermediates) up to the final byte; the
// Linux console's F1-F5 are CSI [ and a letter.
void KeyDecoder::collect(std::uint8_t b, std::uint32_t introducer, std::vector<KeyCode>& out)
{
    const bool is_csi = introducer == from::csi;
    if (is_csi && length_ == 0 && b == '[') {
        state_ = State::linux_function;
    } else if (is_parameter(b) || (is_csi && is_intermediate(b))) {
        if (length_ == max_sequence_length) {
            state_ = State::csi_ignore;
        } else {
            sequence_[length_++] = b;
        }
    } else if (is_final(b)) {
        finish(introducer, b, out);
    } else {
        abort_sequence(b, out);
    }
}

void KeyDecoder::finish(std::uint32_t introducer, std::uint8_t final_byte, std::vector<KeyCode>& out)
{
    std::span<const std::uint8_t> bytes(sequence_, length_);
    reset();
    if (introducer == from::csi && !bytes.empty() && bytes[0] >= '<' && bytes[0] <= '?') {
        if (bytes[0] != '?') {
            return;  // SGR mouse reports, secondary device attributes and other replies
        }
        introducer = from::csi_query;
        bytes = bytes.subspan(1);
    }
    Parameters p;
    if (!parse(bytes, p)) {
        return;
    }
    const Row* row = find_row(introducer, final_byte, p.get(0, 0, 1), bytes.empty());
    if (row == nullptr) {
        return;
    }
    switch (row->action.meaning) {
        case Meaning::scan_code:
            special(out, row->action.value);
            break;
        case Meaning::character:
            plain(out, row->action.value);
            break;
        case Meaning::none:
            break;
        case Meaning::x10_mouse:
            state_ = State::x10_mouse;
            x10_left_ = 3;
            break;
        case Meaning::kitty_key:
            if (p.given[0][0]) {
                protocol_key(p.value[0][0], p.get(0, 1, 0), p.get(1, 0, 1), p.get(1, 1, 1), out);
            } else {
                special(out, scan::unknown);
            }
            break;
        case Meaning::other_keys:
            if (p.given[2][0]) {
                protocol_key(p.value[2][0], 0, p.get(1, 0, 1), p.get(1, 1, 1), out);
            } else {
                special(out, scan::unknown);
            }
            break;
        case Meaning::kitty_reply:
            // Terminals answer the queries in order: a reply after the
            // device attributes answers no query of ours.
            kitty_reported_ = kitty_reported_ || !device_attributes_reported_;
            break;
        case Meaning::device_attributes:
            device_attributes_reported_ = true;
            break;
    }
}

}  // namespace platform
