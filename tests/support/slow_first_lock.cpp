// Preloaded into the program by tests: the program's first flock() waits
// first, for as many milliseconds as RT_TEST_FIRST_LOCK_DELAY_MS says, so
// that a test can act while the program is between making its log and
// writing the header into it. Without the variable it changes nothing.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    static bool waited = false;
    if (!waited) {
        waited = true;
        if (const char* text = std::getenv("RT_TEST_FIRST_LOCK_DELAY_MS")) {
            const long milliseconds = std::strtol(text, nullptr, 10);
            struct timespec left {
                milliseconds / 1000, milliseconds % 1000 * 1'000'000L
            };
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        }
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, operation);
}
