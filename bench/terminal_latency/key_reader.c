/* Runs inside the terminal under test: puts its terminal in raw mode, stamps
   each read from it on CLOCK_MONOTONIC right after read() returns, and
   reports "NANOSECONDS BYTES" a line to the FIFO named on its command line.
   A 'q' ends it, with the terminal's modes put back. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: key_reader FIFO\n");
        return 2;
    }
    const int report = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (report < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        perror("tcgetattr");
        return 1;
    }
    struct termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    dprintf(report, "ready\n");

    int quit = 0;
    while (!quit) {
        char bytes[256];
        const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        if (got <= 0) {
            break;
        }
        dprintf(report, "%lld %d\n", (long long)at.tv_sec * 1000000000LL + at.tv_nsec, (int)got);
        quit = memchr(bytes, 'q', (size_t)got) != NULL;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return 0;
}
