/* A reference that runs in the terminal in the program's place: it paints a
   first screen (green text on blue in 24-bit colour), two seconds later the
   whole screen with the colours swapped, and after exactly MS milliseconds
   (clock_nanosleep to an absolute instant on CLOCK_MONOTONIC) the first
   screen again. It writes the time between the two writes' returns to
   REPORT, so the sampler's length can be held against what was sent. With
   "ansi" it paints with the ANSI colours 2 and 4 instead, for a terminal
   that draws no 24-bit colour.

   painter REPORT MS [ansi] */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static char screen[1 << 16];
static int ansi;

/* The whole screen in one write: every row filled, the text on row 4. */
static int paint(int rows, int columns, int swapped)
{
    int n = 0;
    if (ansi) {
        n = snprintf(screen, sizeof screen, "\x1b[H\x1b[0;%d;%dm", swapped ? 34 : 32, swapped ? 42 : 44);
    } else {
        const char* green = "0;170;0";
        const char* blue = "0;0;170";
        n = snprintf(screen, sizeof screen, "\x1b[H\x1b[38;2;%sm\x1b[48;2;%sm", swapped ? blue : green,
                     swapped ? green : blue);
    }
    for (int row = 1; row <= rows && n < (int)sizeof screen - 512; ++row) {
        n += snprintf(screen + n, sizeof screen - (size_t)n, "\x1b[%d;1H%-*s", row, columns,
                      row == 4 ? "    Reference screen." : "");
    }
    n += snprintf(screen + n, sizeof screen - (size_t)n, "\x1b[6;1H");
    return write(STDOUT_FILENO, screen, (size_t)n) == n;
}

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "ansi") == 0)) {
        fprintf(stderr, "usage: painter REPORT MS [ansi]\n");
        return 2;
    }
    ansi = argc == 4;
    struct winsize size = {24, 80, 0, 0};
    ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
    const int rows = size.ws_row > 0 ? size.ws_row : 24;
    const int columns = size.ws_col > 0 && size.ws_col < 300 ? size.ws_col : 80;
    if (!paint(rows, columns, 0)) {
        return 1;
    }
    sleep(2);
    if (!paint(rows, columns, 1)) {
        return 1;
    }
    const long long on = now_ns();
    const long long off_at = on + atoll(argv[2]) * 1000000LL;
    const struct timespec until = {(time_t)(off_at / 1000000000LL), (long)(off_at % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
    if (!paint(rows, columns, 0)) {
        return 1;
    }
    const long long off = now_ns();
    FILE* report = fopen(argv[1], "w");
    if (report == NULL || fprintf(report, "%.2f\n", (double)(off - on) / 1e6) < 0 || fclose(report) != 0) {
        return 1;
    }
    sleep(30); /* on screen until the sampler is done */
    return 0;
}
