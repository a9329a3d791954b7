/* Measures what a key takes through a pseudo-terminal to a reader like the
 * program: in raw mode, a blocking read, then CLOCK_MONOTONIC, printed as
 * "stamp SECONDS" a byte read; `q` ends it. The sender's own stamp, taken
 * when its write returned, subtracted from this one is the key's delay. */
#include <stdio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int main(void)
{
    struct termios modes;
    if (tcgetattr(0, &modes) != 0) {
        return 1;
    }
    cfmakeraw(&modes);
    if (tcsetattr(0, TCSANOW, &modes) != 0) {
        return 1;
    }
    if (printf("ready\r\n") < 0 || fflush(stdout) != 0) {
        return 1;
    }
    for (;;) {
        char byte;
        const ssize_t got = read(0, &byte, 1);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (got != 1 || byte == 'q') {
            return got == 1 ? 0 : 1;
        }
        if (printf("stamp %lld.%09ld\r\n", (long long)now.tv_sec, now.tv_nsec) < 0 || fflush(stdout) != 0) {
            return 1;
        }
    }
}
