// Whether the bell is written, from TERM and GNU screen's STY.
#include <gtest/gtest.h>

#include <string>

#include "platform/terminal/pure/multiplexer.hpp"

namespace {

struct BellCase {
    const char* name;
    const char* term;
    const char* screen_session;
    bool written;
};

class BellWritten : public testing::TestWithParam<BellCase> {};

TEST_P(BellWritten, ExceptInsideGnuScreen)
{
    const auto& c = GetParam();
    EXPECT_EQ(platform::bell_is_written(c.term, c.screen_session), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, BellWritten,
    testing::Values(BellCase{"Xterm", "xterm-256color", "", true},
                    BellCase{"InsideScreen", "screen", "4242.pts-3.host", false},
                    BellCase{"InsideScreenWithItsTermSet", "screen.xterm-256color", "4242.pts-3.host", false},
                    // tmux passes the bell on, to screen when that holds tmux.
                    BellCase{"TmuxInsideScreen", "tmux-256color", "4242.pts-3.host", false},
                    BellCase{"Tmux", "tmux-256color", "", true},
                    BellCase{"TmuxNamedScreen", "screen", "", true},
                    // A terminal started from inside screen inherits STY.
                    BellCase{"XtermStartedFromScreen", "xterm-256color", "4242.pts-3.host", true}),
    [](const testing::TestParamInfo<BellCase>& tp) { return std::string(tp.param.name); });

}  // namespace
