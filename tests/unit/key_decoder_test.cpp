/*
 * Feeds terminal input to the key decoder as byte strings and compares the key codes that come
 * out: a single byte for a character, or a 0 and a scan code for a special key. A burst is what
 * arrives together, and the flag passed to feed says whether it ended there, which decides whether
 * a trailing ESC is the Esc key or still open. The WholeSequence tables run three ways: in one
 * piece, split inside a burst and split across bursts. Further tests follow the state a decoder
 * carries between calls, through pending(), expire() and the terminal replies.
 */
#include "platform/terminal/pure/key_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Found by gtest through the argument's namespace.
static void PrintTo(const KeyCode& code, std::ostream* os)
{
    *os << int{code.value} << (code.is_interrupt ? "!" : "");
}

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Codes = std::vector<KeyCode>;

constexpr std::uint8_t esc = 0x1b;

// Plain codes; a Ctrl-C is written out as KeyCode{3, true}.
Codes codes(std::initializer_list<int> values)
{
    Codes out;
    for (const int v : values) {
        out.push_back({static_cast<std::uint8_t>(v)});
    }
    return out;
}

// A key without a character comes as two codes, so special(72) is {0, 72}. The tables also use
// special(255) for a key that is well formed but has no code of its own.
Codes special(int scan_code)
{
    return codes({0, scan_code});
}

// Copies by the view's length, so a NUL inside an sv literal reaches the decoder instead of ending
// the text.
std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Returns only the codes this one read yielded; whatever is undecided stays in the decoder for the
// next call. With burst_complete false, more bytes of the same burst are still to come.
Codes feed(KeyDecoder& decoder, std::string_view text, bool burst_complete = true)
{
    Codes out;
    decoder.feed(bytes(text), burst_complete, out);
    return out;
}

// The decoder is gone when this returns, so a sequence left unfinished shows up only as missing
// codes. Tests that look at pending() or send several reads use feed with a decoder of their own.
Codes decode(std::string_view text)
{
    KeyDecoder decoder;
    return feed(decoder, text);
}

std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0x9b would be negative and b >> 4 would index
        // outside the digits.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            // The two halves of the byte pick the digits: 0x1b gives 1 and b, written as \x1b.
            out += "\\x" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
        }
    }
    return out;
}

// The name ends up in the gtest test name, so it must be unique within its table and hold only
// letters, digits and underscores. The input is a view and needs text that outlives the table, as
// literals do.
struct Case {
    const char* name;
    std::string_view input;
    Codes expected;
};

std::string case_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Complete keys as terminals send them, one burst each.
class WholeSequence : public testing::TestWithParam<Case> {};

TEST_P(WholeSequence, Decodes)
{
    const Case& c = GetParam();
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, c.input), c.expected) << printable(c.input);
    // Right codes are not enough: a decoder still inside a sequence would swallow or misread the
    // next key.
    EXPECT_FALSE(decoder.pending());
}

// A full read buffer may end anywhere, right after the ESC included.
TEST_P(WholeSequence, SameWhenSplitInsideABurst)
{
    const Case& c = GetParam();
    for (std::size_t split = 1; split < c.input.size(); ++split) {
        KeyDecoder decoder;
        // With the burst open, a first part of just ESC yields nothing, and the [A that follows
        // still makes the Up key.
        Codes out = feed(decoder, c.input.substr(0, split), false);
        const Codes rest = feed(decoder, c.input.substr(split));
        // Either part may yield codes. In the case osc_bel the a comes from the first and the b
        // from the second, so only the joined list can be compared.
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, c.expected) << printable(c.input) << " split at " << split;
        EXPECT_FALSE(decoder.pending());
    }
}

// A sequence cut off by the end of a burst waits for its rest; only an ESC
// that ends a burst is decided at once.
TEST_P(WholeSequence, SameWhenSplitAcrossBurstsNotRightAfterEsc)
{
    const Case& c = GetParam();
    for (std::size_t split = 1; split < c.input.size(); ++split) {
        // Here the ESC would be decided as Esc and the rest read as typed characters. The check
        // also passes over a split between the ESC and the backslash that close a string, which a
        // KeyDecoderSplit test covers.
        if (static_cast<std::uint8_t>(c.input[split - 1]) == esc) {
            continue;
        }
        KeyDecoder decoder;
        Codes out = feed(decoder, c.input.substr(0, split));
        const Codes rest = feed(decoder, c.input.substr(split));
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, c.expected) << printable(c.input) << " split at " << split;
    }
}

// Modifiers on cursor and function keys are dropped: ESC [ 1 ; 5 A yields the same 72 as ESC [ A.
// F1 to F10 run from 59 to 68, but F11 and F12 are 133 and 134. Keypad keys sent as ESC O and a
// letter become characters, with p to y standing for 0 to 9.
INSTANTIATE_TEST_SUITE_P(
    Xterm, WholeSequence,
    testing::Values(
        Case{"up", "\033[A"sv, special(72)}, Case{"down", "\033[B"sv, special(80)},
        Case{"right", "\033[C"sv, special(77)}, Case{"left", "\033[D"sv, special(75)},
        Case{"app_up", "\033OA"sv, special(72)}, Case{"app_left", "\033OD"sv, special(75)},
        Case{"home", "\033[H"sv, special(71)}, Case{"end", "\033[F"sv, special(79)},
        Case{"app_home", "\033OH"sv, special(71)}, Case{"app_end", "\033OF"sv, special(79)},
        Case{"insert", "\033[2~"sv, special(82)}, Case{"delete", "\033[3~"sv, special(83)},
        Case{"page_up", "\033[5~"sv, special(73)}, Case{"page_down", "\033[6~"sv, special(81)},
        Case{"f1", "\033OP"sv, special(59)}, Case{"f2", "\033OQ"sv, special(60)},
        Case{"f3", "\033OR"sv, special(61)}, Case{"f4", "\033OS"sv, special(62)},
        Case{"f5", "\033[15~"sv, special(63)}, Case{"f6", "\033[17~"sv, special(64)},
        Case{"f7", "\033[18~"sv, special(65)}, Case{"f8", "\033[19~"sv, special(66)},
        Case{"f9", "\033[20~"sv, special(67)}, Case{"f10", "\033[21~"sv, special(68)},
        Case{"f11", "\033[23~"sv, special(133)}, Case{"f12", "\033[24~"sv, special(134)},
        Case{"ctrl_up", "\033[1;5A"sv, special(72)}, Case{"shift_alt_right", "\033[1;4C"sv, special(77)},
        Case{"ctrl_f1", "\033[1;5P"sv, special(59)}, Case{"shift_f3", "\033[1;2R"sv, special(61)},
        Case{"ctrl_delete", "\033[3;5~"sv, special(83)}, Case{"shift_f12", "\033[24;2~"sv, special(134)},
        Case{"shift_tab", "\033[Z"sv, special(15)}, Case{"keypad_5", "\033[E"sv, special(76)},
        Case{"unknown_tilde_key", "\033[29~"sv, special(255)}, Case{"keypad_star", "\033Oj"sv, codes({'*'})},
        Case{"keypad_plus", "\033Ok"sv, codes({'+'})}, Case{"keypad_comma", "\033Ol"sv, codes({','})},
        Case{"keypad_minus", "\033Om"sv, codes({'-'})}, Case{"keypad_dot", "\033On"sv, codes({'.'})},
        Case{"keypad_slash", "\033Oo"sv, codes({'/'})}, Case{"keypad_0", "\033Op"sv, codes({'0'})},
        Case{"keypad_9", "\033Oy"sv, codes({'9'})}, Case{"keypad_enter", "\033OM"sv, codes({13})},
        Case{"keypad_equals", "\033OX"sv, codes({'='})}, Case{"keypad_begin", "\033OE"sv, special(76)},
        Case{"ss3_with_modifier", "\033O5P"sv, special(59)},
        Case{"ss3_with_parameters", "\033O1;2Q"sv, special(60)}, Case{"keypad_tab", "\033OI"sv, codes({9})},
        Case{"ss3_unknown", "\033Oz"sv, special(255)}, Case{"f3_without_parameters", "\033[R"sv, special(61)},
        Case{"tilde_number_defaults_to_1", "\033[~"sv, special(71)}),
    case_name);

// The same key has several spellings here: Home is 1~ or 7~, End is 4~ or 8~. The final byte
// counts as much as the number, since 4~ is End but 4h is Insert. The second bracket matters as
// well: ESC [ [ A is F1, while ESC [ A is Up.
INSTANTIATE_TEST_SUITE_P(
    OtherTerminals, WholeSequence,
    testing::Values(Case{"vte_home_1", "\033[1~"sv, special(71)}, Case{"vte_end_4", "\033[4~"sv, special(79)},
                    Case{"vte_ctrl_page_down", "\033[6;5~"sv, special(81)},
                    Case{"linux_f1", "\033[[A"sv, special(59)}, Case{"linux_f5", "\033[[E"sv, special(63)},
                    Case{"rxvt_home", "\033[7~"sv, special(71)}, Case{"rxvt_end", "\033[8~"sv, special(79)},
                    Case{"rxvt_f1", "\033[11~"sv, special(59)}, Case{"rxvt_f4", "\033[14~"sv, special(62)},
                    Case{"rxvt_shift_up", "\033[a"sv, special(72)},
                    Case{"rxvt_ctrl_left", "\033Od"sv, special(75)},
                    Case{"rxvt_ctrl_home", "\033[7^"sv, special(71)},
                    Case{"rxvt_ctrl_shift_insert", "\033[2@"sv, special(82)},
                    Case{"st_insert", "\033[4h"sv, special(82)}),
    case_name);

// The modifier number is 1 plus Shift 1, Alt 2 and Ctrl 4, so 5 is Ctrl and 7 is Ctrl with Alt.
// Ctrl turns 97 into code 1, and Alt puts a 0 before the x of 120. After a colon, event 2 repeats
// the key and event 3, its release, yields nothing. Codes above 255 without a mapping become 0,
// 255. The number 4294967323 is 2^32 + 27: cut to 32 bits it would pass for Esc.
INSTANTIATE_TEST_SUITE_P(
    KittyKeyboard, WholeSequence,
    testing::Values(
        Case{"esc", "\033[27u"sv, codes({27})}, Case{"ctrl_esc", "\033[27;5u"sv, codes({27})},
        Case{"alt_esc", "\033[27;3u"sv, special(1)}, Case{"ctrl_left_bracket", "\033[91;5u"sv, codes({27})},
        Case{"letter", "\033[97u"sv, codes({'a'})}, Case{"shift_letter", "\033[97;2u"sv, codes({'A'})},
        Case{"shifted_key_reported", "\033[49:33;2u"sv, codes({'!'})},
        Case{"ctrl_letter", "\033[97;5u"sv, codes({1})}, Case{"ctrl_underscore", "\033[95;5u"sv, codes({31})},
        Case{"ctrl_c", "\033[99;5u"sv, Codes{{3, true}}}, Case{"ctrl_alt_c", "\033[99;7u"sv, special(3)},
        Case{"ctrl_space", "\033[32;5u"sv, special(3)}, Case{"alt_letter", "\033[120;3u"sv, codes({0, 'x'})},
        Case{"repeat", "\033[97;1:2u"sv, codes({'a'})}, Case{"release", "\033[97;1:3u"sv, Codes{}},
        Case{"release_of_esc", "\033[27;1:3u"sv, Codes{}}, Case{"with_text", "\033[97;2;65u"sv, codes({'A'})},
        Case{"ctrl_enter", "\033[13;5u"sv, codes({13})}, Case{"backspace", "\033[127u"sv, codes({127})},
        Case{"latin1", "\033[233u"sv, codes({233})}, Case{"euro_sign", "\033[8364u"sv, special(255)},
        Case{"keypad_0", "\033[57399u"sv, codes({'0'})}, Case{"keypad_9", "\033[57408u"sv, codes({'9'})},
        Case{"keypad_dot", "\033[57409u"sv, codes({'.'})},
        Case{"keypad_slash", "\033[57410u"sv, codes({'/'})},
        Case{"keypad_star", "\033[57411u"sv, codes({'*'})},
        Case{"keypad_minus", "\033[57412u"sv, codes({'-'})},
        Case{"keypad_plus", "\033[57413u"sv, codes({'+'})},
        Case{"keypad_enter", "\033[57414u"sv, codes({13})},
        Case{"keypad_equals", "\033[57415u"sv, codes({'='})},
        Case{"keypad_separator", "\033[57416u"sv, codes({','})},
        Case{"keypad_left", "\033[57417u"sv, special(75)}, Case{"keypad_right", "\033[57418u"sv, special(77)},
        Case{"keypad_up", "\033[57419u"sv, special(72)}, Case{"keypad_down", "\033[57420u"sv, special(80)},
        Case{"keypad_page_up", "\033[57421u"sv, special(73)},
        Case{"keypad_page_down", "\033[57422u"sv, special(81)},
        Case{"keypad_home", "\033[57423u"sv, special(71)}, Case{"keypad_end", "\033[57424u"sv, special(79)},
        Case{"keypad_insert", "\033[57425u"sv, special(82)},
        Case{"keypad_delete", "\033[57426u"sv, special(83)},
        Case{"keypad_begin", "\033[57427u"sv, special(76)}, Case{"media_play", "\033[57428u"sv, special(255)},
        Case{"f13", "\033[57376u"sv, special(255)}, Case{"no_code", "\033[;5u"sv, special(255)},
        Case{"huge_code", "\033[99999999999999999999u"sv, special(255)},
        Case{"code_that_wraps_to_esc", "\033[4294967323u"sv, special(255)},
        Case{"legacy_f3", "\033[13~"sv, special(61)}, Case{"legacy_ctrl_f5", "\033[15;5~"sv, special(63)},
        Case{"other_keys_ctrl_a", "\033[27;5;97~"sv, codes({1})},
        Case{"other_keys_esc", "\033[27;1;27~"sv, codes({27})},
        Case{"other_keys_alt_esc", "\033[27;3;27~"sv, special(1)},
        Case{"other_keys_shift_enter", "\033[27;2;13~"sv, codes({13})},
        Case{"other_keys_no_code", "\033[27;5~"sv, special(255)}),
    case_name);

// Input that is no key yields nothing, and the bytes around it are unharmed.
INSTANTIATE_TEST_SUITE_P(
    NoKey, WholeSequence,
    testing::Values(
        Case{"osc_bel", "a\033]11;rgb:0000/0000/0000\ab"sv, codes({'a', 'b'})},
        Case{"osc_st", "a\033]11;rgb:ffff/ffff/ffff\033\\b"sv, codes({'a', 'b'})},
        Case{"dcs", "\033P1+r544e=787465726d\033\\x"sv, codes({'x'})},
        Case{"apc", "\033_Gi=1;OK\033\\x"sv, codes({'x'})}, Case{"pm", "\033^secret\033\\x"sv, codes({'x'})},
        Case{"sos", "\033Xstring\ax"sv, codes({'x'})}, Case{"x10_mouse", "\033[M !!x"sv, codes({'x'})},
        Case{"x10_mouse_beyond_column_223", "\033[M \0\0x"sv, codes({'x'})},
        Case{"x10_mouse_raw_high_bytes", "\033[M\xff\x9b\x80x"sv, codes({'x'})},
        Case{"sgr_mouse_press", "\033[<0;10;5Mx"sv, codes({'x'})},
        Case{"sgr_mouse_release", "\033[<0;10;5mx"sv, codes({'x'})},
        Case{"urxvt_mouse", "\033[32;10;5Mx"sv, codes({'x'})}, Case{"focus_in", "\033[Ix"sv, codes({'x'})},
        Case{"focus_out", "\033[Ox"sv, codes({'x'})},
        Case{"paste", "\033[200~hi\r\033[201~"sv, codes({'h', 'i', 13})},
        Case{"cursor_position_report", "\033[12;40Rx"sv, codes({'x'})},
        Case{"device_attributes", "\033[?62;22cx"sv, codes({'x'})},
        Case{"secondary_attributes", "\033[>1;4000;29cx"sv, codes({'x'})},
        Case{"status_report", "\033[0nx"sv, codes({'x'})},
        Case{"with_intermediate", "\033[2 qx"sv, codes({'x'})},
        Case{"mode_report", "\033[?1;2$yx"sv, codes({'x'})},
        Case{"private_key_lookalike", "\033[?27ux"sv, codes({'x'})},
        Case{"private_mode_set", "\033[?4hx"sv, codes({'x'})},
        Case{"other_mode_set", "\033[20hx"sv, codes({'x'})}, Case{"linux_other", "\033[[Zx"sv, codes({'x'})}),
    case_name);

// An ESC can't be a byte of an X10 mouse report: it is typed input after a
// report cut short, read as if the report had not begun.
INSTANTIATE_TEST_SUITE_P(CutShort, WholeSequence,
                         testing::Values(Case{"x10_mouse_then_sequence", "\033[M !\033[Bx"sv,
                                              codes({0, 80, 'x'})},
                                         Case{"x10_mouse_then_alt_letter", "\033[M\033x"sv, codes({0, 'x'})},
                                         Case{"x10_mouse_then_esc", "\033[M \033"sv, codes({27})},
                                         Case{"x10_mouse_then_alt_esc", "\033[M!!\033\033"sv, special(1)},
                                         Case{"x10_mouse_then_mouse", "\033[M\033[M !!x"sv, codes({'x'})}),
                         case_name);

TEST(KeyDecoderGround, BytesAreCodesAsTheyCome)
{
    EXPECT_EQ(decode("aZ 9\r\t\x7f"sv), codes({'a', 'Z', ' ', '9', 13, 9, 127}));
    // UTF-8 is not put together: the two-byte letter gives two codes and the euro sign three,
    // unlike the kitty form of the euro sign, which gives 0, 255.
    EXPECT_EQ(decode("\xc3\xa9\xe2\x82\xac"sv), codes({0xc3, 0xa9, 0xe2, 0x82, 0xac}));
    // The byte 0x9b is the one-byte form of ESC [ in some terminals, yet here it is plain input,
    // as it also occurs inside UTF-8. The literal is in two pieces because A is a hex digit and
    // would join the escape.
    EXPECT_EQ(decode("\x9b"
                     "A"sv),
              codes({0x9b, 'A'}));
    // CAN and SUB, 0x18 and 0x1a, vanish only when they cut a sequence short. Outside one they are
    // codes like any other.
    EXPECT_EQ(decode("\x18\x1a\x1c"sv), codes({0x18, 0x1a, 0x1c}));
}

TEST(KeyDecoderGround, NulIsCtrlSpaceAndOnlyARealCtrlCInterrupts)
{
    EXPECT_EQ(decode("\0"sv), special(3));
    EXPECT_EQ(decode("\x03"sv), (Codes{{3, true}}));
    // With an ESC in front, byte 3 is Alt with Ctrl-C: it gives 0, 3 without the interrupt mark,
    // the same codes as Ctrl-Space.
    EXPECT_EQ(decode("\033\x03"sv), special(3));
    EXPECT_EQ(decode("\033\0"sv), special(3));
    EXPECT_EQ(decode("a\x03"
                     "b"sv),
              (Codes{{'a'}, {3, true}, {'b'}}));
}

TEST(KeyDecoderEscape, LoneEscEndingABurstIsEsc)
{
    EXPECT_EQ(decode("\033"sv), codes({27}));
    EXPECT_EQ(decode("ab\033"sv), codes({'a', 'b', 27}));
    // The first ESC is used up by the Up key; only the last, with nothing behind it, is a key
    // press.
    EXPECT_EQ(decode("\033[A\033"sv), codes({0, 72, 27}));
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, "\033"sv, false), Codes{});
    EXPECT_TRUE(decoder.pending());
    // An empty read can close a burst: no byte followed the held ESC, so it is Esc.
    EXPECT_EQ(feed(decoder, ""sv), codes({27}));
    EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoderEscape, EscFollowedByAnythingIsNeverEsc)
{
    // ESCs pair up from the left: three give Alt-Esc and a lone Esc, four give Alt-Esc twice. A
    // pair followed by something other than ESC is no Alt-Esc but a prefix on what follows, so ESC
    // ESC [ A is just Up. A pair therefore can't be decided before the next byte or the end of the
    // burst.
    const Case cases[] = {
        {"alt_letter", "\033x"sv, codes({0, 'x'})},
        {"alt_digit", "\0337"sv, codes({0, '7'})},
        {"alt_enter", "\033\r"sv, codes({0, 13})},
        {"alt_backspace", "\033\x7f"sv, codes({0, 127})},
        {"alt_utf8", "\033\xc3\xa9"sv, codes({0, 0xc3, 0xa9})},
        {"alt_esc", "\033\033"sv, special(1)},
        {"alt_esc_then_esc", "\033\033\033"sv, codes({0, 1, 27})},
        {"alt_esc_twice", "\033\033\033\033"sv, codes({0, 1, 0, 1})},
        {"alt_prefix_on_sequence", "\033\033[A"sv, special(72)},
        {"alt_prefix_on_ss3", "\033\033OP"sv, special(59)},
        {"alt_prefix_on_alt_letter", "a\033\033b"sv, codes({'a', 0, 'b'})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.input), c.expected) << c.name;
    }
}

TEST(KeyDecoderEscape, OpenBurstLeavesTrailingEscUndecided)
{
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, "a\033"sv, false), codes({'a'}));
    EXPECT_EQ(feed(decoder, "x"sv), codes({0, 'x'}));

    // Two held ESCs may still turn out to be Alt-Esc or a prefix; the [B settles it as Down, with
    // no trace of the first ESC.
    EXPECT_EQ(feed(decoder, "\033\033"sv, false), Codes{});
    EXPECT_EQ(feed(decoder, "[B"sv), special(80));

    Codes out;
    EXPECT_EQ(feed(decoder, "\033"sv, false), Codes{});
    // Settles what is held as if nothing more will come: one ESC becomes Esc and, further down,
    // two become Alt-Esc.
    decoder.expire(out);
    EXPECT_EQ(out, codes({27}));
    EXPECT_FALSE(decoder.pending());

    out.clear();
    EXPECT_EQ(feed(decoder, "\033\033"sv, false), Codes{});
    decoder.expire(out);
    EXPECT_EQ(out, special(1));
}

// Reads in turn, each one burst.
struct Reads {
    const char* name;
    std::vector<std::string_view> reads;
    Codes expected;
};

// One decoder takes all the reads, and each read closes its burst, so an ESC at the end of one is
// decided before the next is seen.
Codes feed_all(KeyDecoder& decoder, const std::vector<std::string_view>& reads)
{
    Codes out;
    for (const std::string_view read : reads) {
        const Codes codes = feed(decoder, read);
        out.insert(out.end(), codes.begin(), codes.end());
    }
    return out;
}

// Whatever the terminal answered, a trailing ESC is decided at once: even
// with the kitty protocol on, a late answer must not make Esc wait.
TEST(KeyDecoderEscape, TrailingEscIsEscWhateverTheTerminalReported)
{
    // The row csi_u_esc_cut_after_its_esc shows what deciding at once costs: if a read ends right
    // after the ESC of ESC [ 27 u, that ESC is Esc and the other four bytes come out as typed
    // characters. In one read the same bytes are a single 27.
    const Reads cases[] = {
        {"after_kitty_reply", {"\033[?1u"sv, "\033"sv}, codes({27})},
        {"in_the_kitty_reply_burst", {"\033[?1u\033"sv}, codes({27})},
        {"after_device_attributes", {"\033[?62;22c"sv, "\033"sv}, codes({27})},
        {"after_both", {"\033[?0u\033[?62c"sv, "a\033"sv}, codes({'a', 27})},
        {"alt_esc_after_kitty_reply", {"\033[?1u"sv, "\033\033"sv}, special(1)},
        {"csi_u_esc_cut_after_its_esc", {"\033[?1u"sv, "\033"sv, "[27u"sv}, codes({27, '[', '2', '7', 'u'})},
        {"csi_u_esc_whole", {"\033[?1u"sv, "\033[27u"sv}, codes({27})},
    };
    for (const Reads& c : cases) {
        KeyDecoder decoder;
        EXPECT_EQ(feed_all(decoder, c.reads), c.expected) << c.name;
        EXPECT_FALSE(decoder.pending()) << c.name;
    }
}

TEST(KeyDecoderSplit, SequenceCutOffByTheEndOfABurstWaitsThenExpiresToNothing)
{
    // The heads stop in different places: in parameters, after an intermediate byte, after ESC O,
    // in a mouse report and in strings. One string ends in ESC, which is held because it may be
    // half of the closing ESC and backslash.
    const std::string_view heads[] = {
        "\033["sv,    "\033[1;5"sv, "\033O"sv,        "\033O1"sv,           "\033[["sv,
        "\033[M"sv,   "\033[M !"sv, "\033]0;title"sv, "\033]0;title\033"sv, "\033P1+r"sv,
        "\033[200"sv, "\033[1$"sv,
    };
    for (const std::string_view head : heads) {
        KeyDecoder decoder;
        EXPECT_EQ(feed(decoder, head), Codes{}) << printable(head);
        EXPECT_TRUE(decoder.pending()) << printable(head);
        Codes out;
        decoder.expire(out);
        EXPECT_EQ(out, Codes{}) << printable(head);
        EXPECT_FALSE(decoder.pending()) << printable(head);
        // An A is the final byte of Up, so a leftover ESC [ would show here as 0, 72.
        EXPECT_EQ(feed(decoder, "A"sv), codes({'A'})) << printable(head);
    }
}

TEST(KeyDecoderSplit, StringEndingInEscAcrossBurstsIsNotEsc)
{
    KeyDecoder decoder;
    // The burst is complete, yet no Esc comes out: inside a string a trailing ESC waits for its
    // backslash. The next read brings it, the string closes, and only the x is typed.
    EXPECT_EQ(feed(decoder, "\033]11;rgb:1/2/3\033"sv), Codes{});
    EXPECT_EQ(feed(decoder, "\\x"sv), codes({'x'}));
}

// Owns its input, unlike Case, because some rows are put together at run time. The last field
// tells whether the decoder must still be waiting once the burst has ended; a row that leaves it
// out expects a finished decoder.
struct Malformed {
    const char* name;
    std::string input;
    Codes expected;
    bool pending = false;
};

TEST(KeyDecoderMalformed, AbortsSkipsOrWaitsButNeverReadsAsEsc)
{
    const std::string long_params(KeyDecoder::max_sequence_length, ';');
    // One semicolon makes way for the 1, so exactly max_sequence_length bytes stand between ESC [
    // and the final A. The next two strings have one byte more, and their closing x proves that
    // skipping stops right after the final byte.
    const std::string at_limit = "\033[" + long_params.substr(1) + "1A";
    const std::string over_limit = "\033[" + long_params + "1Ax";
    const std::string ss3_over_limit = "\033O" + long_params + "1Px";
    // Sixty digits overflow every built-in integer type. The number must come out as an unknown
    // key, 0, 255, and not wrap round to a known one.
    const std::string huge = "\033[" + std::string(60, '9') + "~x";
    // The length limit on sequences doesn't end a string: 100000 bytes are swallowed up to the
    // closing ESC and backslash.
    const std::string long_osc = "\033]" + std::string(100000, 'z') + "\033\\x";
    // A byte that can't belong to a sequence ends it and is then read afresh: CR gives 13, DEL
    // gives 127, and ESC starts a new sequence. CAN and SUB are the exception, ending it without a
    // code. An overlong sequence can be cut short too: the substr drops its final A and the x, and
    // the CR put there still gives 13. The NUL row needs the s suffix, as a plain literal would
    // stop at the NUL when made into a string.
    const Malformed cases[] = {
        {"control_aborts_csi", "\033[1;5\rx", codes({13, 'x'})},
        {"esc_aborts_csi", "\033[12\033[A", special(72)},
        {"esc_aborts_csi_at_end", "\033[12\033", codes({27})},
        {"esc_aborts_ss3", "\033O\033OB", special(80)},
        {"can_aborts_and_is_dropped", "\033[1\x18x", codes({'x'})},
        {"sub_aborts_and_is_dropped", "\033O\x1ax", codes({'x'})},
        {"can_aborts_string", "\033]0;t\x18x", codes({'x'})},
        {"del_aborts_csi", "\033[2\x7f", codes({127})},
        {"high_byte_aborts_csi", "\033[\xc3\xa9", codes({0xc3, 0xa9})},
        {"nul_aborts_csi", "\033[1\0"s, special(3)},
        {"ctrl_c_aborts_csi", "\033[1\x03", Codes{{3, true}}},
        {"space_aborts_ss3", "\033O x", codes({' ', 'x'})},
        {"high_byte_aborts_linux", "\033[[\x80", codes({0x80})},
        {"esc_in_string_starts_sequence", "\033]0;t\033[Bx", codes({0, 80, 'x'})},
        {"esc_in_string_then_lone_esc", "\033]0;t\033\033", codes({27})},
        {"at_limit_kept", at_limit, special(72)},
        {"over_limit_skipped", over_limit, codes({'x'})},
        {"ss3_over_limit_skipped", ss3_over_limit, codes({'x'})},
        {"over_limit_aborted_by_control", over_limit.substr(0, over_limit.size() - 2) + "\r", codes({13})},
        {"huge_number", huge, codes({0, 255, 'x'})},
        {"long_osc", long_osc, codes({'x'})},
        {"intermediate_waits_for_final", "\033[23$", Codes{}, true},
        {"unterminated_osc", "\033]0;" + std::string(5000, 'q'), Codes{}, true},
        {"x10_mouse_short", "\033[M !", Codes{}, true},
    };
    for (const Malformed& c : cases) {
        KeyDecoder decoder;
        EXPECT_EQ(feed(decoder, c.input), c.expected) << c.name;
        EXPECT_EQ(decoder.pending(), c.pending) << c.name;
    }
}

TEST(KeyDecoderMalformed, ExpireResetsEveryState)
{
    const Case heads[] = {
        {"esc", "\033"sv, codes({27})},
        {"esc_esc", "\033\033"sv, special(1)},
        {"csi", "\033["sv, Codes{}},
        {"csi_number", "\033[12345"sv, Codes{}},
        {"ss3", "\033O"sv, Codes{}},
        {"linux", "\033[["sv, Codes{}},
        {"x10_mouse", "\033[M"sv, Codes{}},
        {"string", "\033]x"sv, Codes{}},
        {"string_esc", "\033]x\033"sv, Codes{}},
    };
    for (const Case& head : heads) {
        KeyDecoder decoder;
        // Leaving the burst open holds back even the two heads made of ESCs, so that expire() has
        // to settle every row.
        EXPECT_EQ(feed(decoder, head.input, false), Codes{}) << head.name;
        Codes out;
        decoder.expire(out);
        EXPECT_EQ(out, head.expected) << head.name;
        EXPECT_FALSE(decoder.pending()) << head.name;
        // Two plain characters show that nothing was left over: after a held ESC these bytes would
        // be Up, and after a held ESC [ they would be F1.
        EXPECT_EQ(feed(decoder, "[A"sv), codes({'[', 'A'})) << head.name;
    }
}

TEST(KeyDecoderMouse, X10ReportSplitAcrossBurstsIsSwallowed)
{
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, "\033[M"sv), Codes{});
    EXPECT_EQ(feed(decoder, " "sv), Codes{});
    EXPECT_TRUE(decoder.pending());
    // Three bytes follow ESC [ M in a report. The space came in the read before and the two
    // exclamation marks complete it, so the a is the first typed character.
    EXPECT_EQ(feed(decoder, "!!ab"sv), codes({'a', 'b'}));
}

TEST(KeyDecoderPaste, MarkersVanishAndPastedSequencesStillDecode)
{
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, "\033[200~"sv), Codes{});
    // Pasted text gets no special treatment between the markers: ESC [ D in it is still the Left
    // key, 0, 75.
    EXPECT_EQ(feed(decoder, "x\033[Dy"sv), codes({'x', 0, 75, 'y'}));
    EXPECT_EQ(feed(decoder, "\033[201~"sv), Codes{});
    EXPECT_FALSE(decoder.pending());
}

// A run of reads through one decoder, the codes they yield together, and which of the two replies
// it must have noticed by the end.
struct Replies {
    const char* name;
    std::vector<std::string_view> reads;
    Codes expected;
    bool kitty;
    bool device_attributes;
};

// The kitty protocol's answer and the primary device attributes are noticed,
// stay noticed, and yield no key; look-alikes are neither.
TEST(KeyDecoderReplies, AreNoticedAndYieldNothing)
{
    // Order counts: a kitty reply is noticed only if it comes before the device attributes, so the
    // rows that send it after them expect false. In not_kitty the one code comes from ESC [ 1 u, a
    // key with code 1; the forms with other marks yield nothing. In attributes_typed_after_esc the
    // ESC ended its burst and was a key, so the rest is typed text and no reply.
    const Replies cases[] = {
        {"kitty", {"\033[?1u"sv}, Codes{}, true, false},
        {"kitty_flags_0", {"\033[?0u"sv}, Codes{}, true, false},
        {"kitty_split", {"\033[?"sv, "1u"sv}, Codes{}, true, false},
        {"device_attributes", {"\033[?62;22c"sv}, Codes{}, false, true},
        {"device_attributes_vt100", {"\033[?1;2c"sv}, Codes{}, false, true},
        {"device_attributes_split", {"\033[?6"sv, "4;1;22c"sv}, Codes{}, false, true},
        {"both_in_one_read", {"\033[?31u\033[?65;1;9c"sv}, Codes{}, true, true},
        {"kitty_after_attributes", {"\033[?65;1;9c\033[?1u"sv}, Codes{}, false, true},
        {"kitty_after_attributes_read", {"\033[?62c"sv, "x"sv, "\033[?1u"sv}, codes({'x'}), false, true},
        {"sticky",
         {"\033[?1u\033[?62c"sv, "x\033[A\033"sv, "\033[M !"sv},
         codes({'x', 0, 72, 27}),
         true,
         true},
        {"not_kitty", {"\033[>1u\033[=1u\033[1u\033[?1$u\033[?1;2$y"sv}, codes({1}), false, false},
        {"secondary_attributes", {"\033[>1;4000;29c"sv}, Codes{}, false, false},
        {"attributes_with_intermediate", {"\033[?62$c"sv}, Codes{}, false, false},
        {"attributes_cut_off",
         {"\033[?62;22\x18"
          "c"sv},
         codes({'c'}),
         false,
         false},
        {"attributes_typed_after_esc",
         {"\033"sv, "[?62c"sv},
         codes({27, '[', '?', '6', '2', 'c'}),
         false,
         false},
    };
    for (const Replies& c : cases) {
        KeyDecoder decoder;
        EXPECT_EQ(feed_all(decoder, c.reads), c.expected) << c.name;
        // Asked only after the last read, so the sticky row shows that a reply stays noticed
        // through later keys, an Esc and an unfinished mouse report.
        EXPECT_EQ(decoder.kitty_keyboard_reported(), c.kitty) << c.name;
        EXPECT_EQ(decoder.device_attributes_reported(), c.device_attributes) << c.name;
    }
}

}  // namespace
}  // namespace platform
