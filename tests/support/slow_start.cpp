// Preloaded into the program by tests, to hold it for a moment at a point of
// its start so that a test can act there. Each hook waits once, at its first
// call, for as many milliseconds as its variable says; without the variable
// it changes nothing:
// - RT_TEST_FIRST_LOCK_DELAY_MS: the first flock(), between making the log
//   and writing its header;
// - RT_TEST_FIRST_TIME_DELAY_MS: the first time(), which seeds the trials'
//   generator once the log is ready and before the terminal is taken.
// Listed before the fake clock's library, the time() hook hands on to it.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void wait_once(bool& waited, const char* variable)
{
    if (waited) {
        return;
    }
    waited = true;
    if (const char* text = std::getenv(variable)) {
        const long milliseconds = std::strtol(text, nullptr, 10);
        struct timespec left {
            milliseconds / 1000, milliseconds % 1000 * 1'000'000L
        };
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace

extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    static bool waited = false;
    wait_once(waited, "RT_TEST_FIRST_LOCK_DELAY_MS");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, operation);
}

extern "C" time_t time(time_t* out)
{
    using Time = time_t (*)(time_t*);
    static const auto real = reinterpret_cast<Time>(dlsym(RTLD_NEXT, "time"));
    static bool waited = false;
    wait_once(waited, "RT_TEST_FIRST_TIME_DELAY_MS");
    if (real == nullptr) {
        errno = ENOSYS;
        return static_cast<time_t>(-1);
    }
    return real(out);
}
