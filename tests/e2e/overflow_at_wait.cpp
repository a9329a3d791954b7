// Preloaded into the real program by a test: the event loop's first wait
// (every wait is a pselect) overflows the main thread's stack instead, as a
// runaway recursion would, while the terminal is in raw mode.
#include <sys/select.h>

#include <csignal>
#include <ctime>

namespace {

// A frame a page long, used after the call so that it stays a real call.
__attribute__((noinline)) int overflow(volatile char* previous)
{
    volatile char frame[4096];
    frame[0] = previous[0];
    return overflow(frame) + frame[1];
}

}  // namespace

extern "C" int pselect(int /*count*/, fd_set* /*read*/, fd_set* /*write*/, fd_set* /*except*/,
                       const struct timespec* /*timeout*/, const sigset_t* /*mask*/)
{
    volatile char start = 1;
    return overflow(&start);
}
