#pragma once
// What must hold for the key decoder whatever bytes it is fed; used by the
// fuzzer and by the test that replays the fuzzer's corpus.
//
// An input is a plan of feeds. Its first byte: bits 0-2 are the number of
// control bytes that follow, less one; the other bits are unused. The control
// bytes, taken in turn,
// describe the feeds that cut up the rest: bits 0-4 are the length less one,
// bit 5 makes it 16 times as long, bit 6 leaves the burst open and bit 7
// calls expire() after the feed.
//
// The same plan runs twice: feed by feed, and one byte at a time with the end
// of each burst as an empty feed. Both must give the same codes, since an open
// burst is no boundary. The byte-at-a-time run tells which byte each code came
// from, which is what the Esc check needs: a lone 27 may only come from an ESC
// that nothing followed (decided at the end of a burst or on expire) or from a
// CSI sequence that encodes the Esc key, checked here by an independent parse.
// The other way round, an ESC that ends a burst is decided there and then,
// unless it may be the start of a string's terminator. The terminal replies
// are noticed only where one ends, and stay noticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/terminal/pure/key_decoder.hpp"

namespace key_decoder_invariants {

using platform::KeyCode;
using platform::KeyDecoder;

constexpr std::uint8_t esc = 0x1b;

struct Feed {
    std::span<const std::uint8_t> bytes;
    bool complete = true;
    bool expire_after = false;
};

inline std::vector<Feed> make_plan(std::span<const std::uint8_t> data)
{
    std::vector<Feed> plan;
    if (data.empty()) {
        return plan;
    }
    const std::uint8_t header = data[0];
    data = data.subspan(1);
    const std::size_t controls = std::min<std::size_t>((header & 0x07) + 1u, data.size());
    const std::span<const std::uint8_t> control = data.first(controls);
    data = data.subspan(controls);
    for (std::size_t i = 0; !data.empty(); ++i) {
        const std::uint8_t c = control[i % controls];
        std::size_t length = (c & 0x1fu) + 1u;
        if ((c & 0x20) != 0) {
            length *= 16;
        }
        length = std::min(length, data.size());
        plan.push_back({data.first(length), (c & 0x40) == 0, (c & 0x80) != 0});
        data = data.subspan(length);
    }
    return plan;
}

inline std::string describe(const std::vector<KeyCode>& codes)
{
    std::string text = "[";
    for (const KeyCode& code : codes) {
        text += (text.size() > 1 ? " " : "") + std::to_string(code.value) + (code.is_interrupt ? "!" : "");
    }
    return text + "]";
}

// A run of codes is whole keys: a 0 is always followed by its second code,
// which is never 0 or 27; a lone 3, and nothing else, is an interrupt.
// Counts the lone 27s.
inline std::optional<std::string> check_keys(const std::vector<KeyCode>& codes, std::size_t& escapes)
{
    escapes = 0;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const KeyCode code = codes[i];
        if (code.value == 0) {
            if (code.is_interrupt || i + 1 == codes.size()) {
                return "special key cut short or flagged: " + describe(codes);
            }
            const KeyCode second = codes[++i];
            if (second.value == 0 || second.value == esc || second.is_interrupt) {
                return "bad second code: " + describe(codes);
            }
        } else {
            if (code.is_interrupt != (code.value == 3)) {
                return "interrupt flag wrong: " + describe(codes);
            }
            escapes += code.value == esc ? 1 : 0;
        }
    }
    return std::nullopt;
}

// Numbers read as the decoder reads them: clamped just beyond Unicode.
inline std::optional<std::uint32_t> number(const std::string& digits)
{
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 0x110000);
    }
    return static_cast<std::uint32_t>(value);
}

// Whether `history` ends with ESC [ code[:shifted];mods[:event] u or with
// ESC [ 27;mods;code ~ that, after Shift and Ctrl, is the Esc key without Alt.
inline bool ends_with_escape_key_sequence(std::span<const std::uint8_t> history)
{
    if (history.size() < 4 || (history.back() != 'u' && history.back() != '~')) {
        return false;
    }
    const std::size_t end = history.size() - 1;
    std::size_t start = end;
    while (start > 0 && history[start] != esc && end - start <= KeyDecoder::max_sequence_length + 2) {
        --start;
    }
    if (history[start] != esc || history[start + 1] != '[') {
        return false;
    }
    // fields[i][j]: the j-th ':' part of the i-th ';' field
    std::vector<std::vector<std::string>> fields(1, std::vector<std::string>(1));
    for (std::size_t i = start + 2; i < end; ++i) {
        const auto c = static_cast<char>(history[i]);
        if (c == ';') {
            fields.emplace_back(1);
        } else if (c == ':') {
            fields.back().emplace_back();
        } else if (c >= '0' && c <= '9') {
            fields.back().back() += c;
        } else {
            return false;
        }
    }
    if (end - start - 2 > KeyDecoder::max_sequence_length) {
        return false;
    }
    const auto part = [&](std::size_t field, std::size_t index) -> std::optional<std::uint32_t> {
        if (field >= fields.size() || index >= fields[field].size()) {
            return std::nullopt;
        }
        return number(fields[field][index]);
    };
    std::optional<std::uint32_t> code = part(0, 0);
    std::uint32_t shifted = part(0, 1).value_or(0);
    if (history.back() == '~') {
        if (code != 27U) {
            return false;
        }
        code = part(2, 0);
        shifted = 0;
    }
    const std::uint32_t modifiers = part(1, 0).value_or(1);
    if (!code || part(1, 1).value_or(1) == 3) {
        return false;
    }
    const std::uint32_t bits = modifiers > 0 ? modifiers - 1 : 0;
    const bool is_keypad = *code >= 57399 && *code <= 57427;
    if (!is_keypad && (bits & 1) != 0 && shifted != 0) {
        code = shifted;
    }
    if ((bits & 4) != 0 && code == '[') {
        code = 27;
    }
    return !is_keypad && code == 27U && (bits & 2) == 0;
}

// Whether `history` ends with a terminal's reply ESC [ ? parameters and
// `final_byte`: u for the kitty protocol's flags, c for device attributes.
inline bool ends_with_reply(std::span<const std::uint8_t> history, std::uint8_t final_byte)
{
    if (history.empty() || history.back() != final_byte) {
        return false;
    }
    std::size_t i = history.size() - 1;
    while (i > 0 && history[i - 1] >= 0x30 && history[i - 1] <= 0x3f) {
        --i;
    }
    // i is the first parameter byte; it must be '?' right after ESC [.
    return i >= 2 && history[i] == '?' && history[i - 1] == '[' && history[i - 2] == esc &&
           history.size() - 1 - i <= KeyDecoder::max_sequence_length;
}

class Checker {
public:
    explicit Checker(std::span<const std::uint8_t> data) : plan_(make_plan(data)) {}

    std::optional<std::string> run()
    {
        std::size_t index = 0;
        for (const Feed& feed : plan_) {
            if (auto failure = run_feed(feed)) {
                return "feed " + std::to_string(index) + ": " + *failure;
            }
            ++index;
        }
        return recovery();
    }

private:
    std::optional<std::string> run_feed(const Feed& feed)
    {
        std::vector<KeyCode> whole;
        whole_.feed(feed.bytes, feed.complete, whole);
        std::size_t escapes = 0;
        if (auto failure = check_keys(whole, escapes)) {
            return failure;
        }
        if (whole.size() > 2 * feed.bytes.size() + 2) {
            return "too many codes: " + describe(whole);
        }

        std::vector<KeyCode> bytewise;
        for (const std::uint8_t b : feed.bytes) {
            const bool kitty_before = bytewise_.kitty_keyboard_reported();
            const bool attributes_before = bytewise_.device_attributes_reported();
            std::vector<KeyCode> step;
            bytewise_.feed({&b, 1}, false, step);
            history_.push_back(b);
            if (auto failure = check_keys(step, escapes)) {
                return failure;
            }
            if (step.size() > 2) {
                return "one byte gave " + describe(step);
            }
            if (escapes > 1 || (escapes == 1 && !ends_with_escape_key_sequence(history_))) {
                return "Esc from byte " + std::to_string(history_.size() - 1) + ", no Esc key sequence there";
            }
            if (auto failure =
                    check_reply("protocol reply", kitty_before, bytewise_.kitty_keyboard_reported(), 'u')) {
                return failure;
            }
            if (auto failure = check_reply("device attributes", attributes_before,
                                           bytewise_.device_attributes_reported(), 'c')) {
                return failure;
            }
            trailing_escape_ = b == esc;
            bytewise.insert(bytewise.end(), step.begin(), step.end());
        }
        if (feed.complete) {
            const bool ends_in_escape = trailing_escape_;
            std::vector<KeyCode> step;
            bytewise_.feed({}, true, step);
            if (auto failure = check_decision(step, false)) {
                return "end of burst: " + *failure;
            }
            if (ends_in_escape && step.empty() && !escape_inside_string(bytewise_)) {
                return "end of burst: the trailing ESC was left undecided";
            }
            bytewise.insert(bytewise.end(), step.begin(), step.end());
        }
        if (whole != bytewise) {
            return "whole feed gave " + describe(whole) + ", bytes one by one " + describe(bytewise);
        }
        if (whole_.pending() != bytewise_.pending() ||
            whole_.kitty_keyboard_reported() != bytewise_.kitty_keyboard_reported() ||
            whole_.device_attributes_reported() != bytewise_.device_attributes_reported()) {
            return "state differs between whole feed and bytes one by one";
        }
        if (feed.expire_after) {
            return expire_both();
        }
        return std::nullopt;
    }

    std::optional<std::string> expire_both()
    {
        std::vector<KeyCode> whole;
        std::vector<KeyCode> bytewise;
        whole_.expire(whole);
        bytewise_.expire(bytewise);
        if (whole != bytewise) {
            return "expire gave " + describe(whole) + " and " + describe(bytewise);
        }
        if (whole_.pending() || bytewise_.pending()) {
            return "pending after expire";
        }
        if (auto failure = check_decision(bytewise, true)) {
            return "expire: " + *failure;
        }
        return std::nullopt;
    }

    // A reply flag may only turn on where such a reply ends, and never off.
    std::optional<std::string> check_reply(const char* what, bool before, bool after, std::uint8_t final_byte)
    {
        if (before && !after) {
            return std::string(what) + " forgotten at byte " + std::to_string(history_.size() - 1);
        }
        if (!before && after && !ends_with_reply(history_, final_byte)) {
            return std::string(what) + " seen at byte " + std::to_string(history_.size() - 1);
        }
        return std::nullopt;
    }

    // Whether the decoder's last byte, an ESC left undecided at the end of a
    // burst, sits inside a string, tried on copies: ST and a letter must give
    // the letter alone, a letter on its own Alt+letter (the ESC ends the
    // string and starts afresh).
    static bool escape_inside_string(const KeyDecoder& decoder)
    {
        const auto gives = [&](const std::vector<std::uint8_t>& bytes, const std::vector<KeyCode>& expected) {
            KeyDecoder copy = decoder;
            std::vector<KeyCode> out;
            copy.feed(bytes, true, out);
            return out == expected && !copy.pending();
        };
        return gives({'\\', 'a'}, {{'a'}}) && gives({'a'}, {{0}, {'a'}});
    }

    // The end of a burst or an expire() may only decide an ESC that was the
    // last byte fed: Esc (27) or, after ESC ESC, Alt+Esc (0 1).
    std::optional<std::string> check_decision(const std::vector<KeyCode>& out, bool expiring)
    {
        const bool undecided = trailing_escape_;
        if (!out.empty() || expiring) {
            trailing_escape_ = false;
        }
        if (out.empty()) {
            return std::nullopt;
        }
        if (!undecided) {
            return "gave " + describe(out) + " with no ESC to decide";
        }
        const std::size_t n = history_.size();
        if (out == std::vector<KeyCode>{{esc}}) {
            return std::nullopt;
        }
        if (out == std::vector<KeyCode>{{0}, {1}} && n >= 2 && history_[n - 2] == esc) {
            return std::nullopt;
        }
        return "gave " + describe(out);
    }

    // Whatever state the input left behind, four CANs bring the decoder back
    // to ground and an ESC then ends the burst as Esc; expire() leaves nothing
    // behind either.
    std::optional<std::string> recovery()
    {
        static constexpr std::uint8_t cancel_then_escape[] = {0x18, 0x18, 0x18, 0x18, esc};
        std::vector<KeyCode> out;
        whole_.feed(cancel_then_escape, true, out);
        std::size_t escapes = 0;
        if (auto failure = check_keys(out, escapes)) {
            return "after CANs: " + *failure;
        }
        if (out.empty() || out.back() != KeyCode{esc} || whole_.pending()) {
            return "CANs then ESC gave " + describe(out);
        }

        out.clear();
        bytewise_.expire(out);
        if (auto failure = check_decision(out, true)) {
            return "last expire: " + *failure;
        }
        struct Probe {
            std::vector<std::uint8_t> bytes;
            std::vector<KeyCode> expected;
        };
        const Probe probes[] = {
            {{esc}, {{esc}}},      {{esc, 'x'}, {{0}, {'x'}}},     {{esc, esc}, {{0}, {1}}},
            {{0x03}, {{3, true}}}, {{esc, '[', 'A'}, {{0}, {72}}},
        };
        for (const Probe& probe : probes) {
            out.clear();
            bytewise_.expire(out);
            if (!out.empty() || bytewise_.pending()) {
                return "expire left " + describe(out);
            }
            bytewise_.feed(probe.bytes, true, out);
            if (out != probe.expected || bytewise_.pending()) {
                return "after expire, probe gave " + describe(out);
            }
        }
        return std::nullopt;
    }

    std::vector<Feed> plan_;
    KeyDecoder whole_;
    KeyDecoder bytewise_;
    bool trailing_escape_ = false;
    std::vector<std::uint8_t> history_;
};

inline std::optional<std::string> check(std::span<const std::uint8_t> data)
{
    return Checker(data).run();
}

}  // namespace key_decoder_invariants
