#pragma once
// Inside the terminal session: the terminal's input, and what is held back of
// it at a stop. Of the restore's record it reads the input descriptor.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

class TerminalInput {
public:
    // As TerminalSession's input_held() and input_ready().
    [[nodiscard]] bool held() const { return !held_input_.empty(); }
    [[nodiscard]] bool ready() const;
    // As TerminalSession's read_input(), but empty where the terminal refused
    // the read because the program is in the background: the caller stops.
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer);
    // At a stop: keeps the keys typed so far, to be read after the continue
    // before anything new.
    void hold_pending();

private:
    std::string held_input_;
};

}  // namespace platform
