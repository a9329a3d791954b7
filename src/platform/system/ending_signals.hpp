#pragma once
// The signals whose default action ends the program, which the terminal
// session answers by giving the terminal back first and then dying of the
// same signal. SIGPIPE is not among them: the program ignores it.
#include <array>
#include <csignal>

namespace platform {

inline constexpr std::array ending_signals = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

}  // namespace platform
