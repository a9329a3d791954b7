/*
 * Tells from two environment strings whether a multiplexer lies between program and terminal, and
 * silences the bell accordingly.
 */
#include "platform/terminal/pure/multiplexer.hpp"

namespace platform {

bool names_a_multiplexer(std::string_view term)
{
    return term.starts_with("screen") || term.starts_with("tmux");
}

bool bell_is_written(std::string_view term, std::string_view screen_session)
{
    return screen_session.empty() || !names_a_multiplexer(term);
}

}  // namespace platform
