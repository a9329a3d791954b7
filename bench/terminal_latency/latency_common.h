/* What the injectors share: the monotonic clock in nanoseconds, the reader's
   reports read back from its FIFO, and the table row of a run of presses.

   The reader (key_reader.c) writes one line a read to the FIFO: "ready" once
   its terminal is in raw mode, then "NANOSECONDS BYTES" for each read, the
   stamp taken right after read() returned. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "terminal_common.h"

/* One line of the reader's, without its newline, within timeout_ms; 0 when
   none came. */
static inline int read_report(int fd, char* line, size_t size, int timeout_ms)
{
    size_t used = 0;
    const long long deadline = now_ns() + (long long)timeout_ms * 1000000LL;
    while (used + 1 < size) {
        const long long left = (deadline - now_ns()) / 1000000LL;
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) {
            return 0;
        }
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got <= 0) {
            return 0;
        }
        if (c == '\n') {
            line[used] = '\0';
            return 1;
        }
        line[used++] = c;
    }
    return 0;
}

/* Opens the reader's FIFO and waits for its "ready". */
static inline int open_reader(const char* fifo, int timeout_ms)
{
    const int fd = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(fifo);
        return -1;
    }
    char line[64];
    if (!read_report(fd, line, sizeof line, timeout_ms) || strcmp(line, "ready") != 0) {
        fprintf(stderr, "no reader on %s within %d ms\n", fifo, timeout_ms);
        close(fd);
        return -1;
    }
    return fd;
}

/* The reader's stamp of the next read, or -1. */
static inline long long next_stamp(int fd, int timeout_ms)
{
    char line[64];
    long long stamp = -1;
    int bytes = 0;
    if (!read_report(fd, line, sizeof line, timeout_ms) || sscanf(line, "%lld %d", &stamp, &bytes) != 2) {
        return -1;
    }
    return stamp;
}

static int compare_ll(const void* a, const void* b)
{
    const long long x = *(const long long*)a;
    const long long y = *(const long long*)b;
    return (x > y) - (x < y);
}

/* "| name | median | max | min | presses | left out |" in milliseconds, from
   latencies in nanoseconds (sorted in place). */
static inline void print_row(const char* name, long long* latency, int n, int missed, int late)
{
    if (n == 0) {
        printf("| %s | failed: no key arrived | | | 0 | |\n", name);
        return;
    }
    qsort(latency, (size_t)n, sizeof latency[0], compare_ll);
    const double median =
        n % 2 != 0 ? (double)latency[n / 2] : ((double)latency[n / 2 - 1] + (double)latency[n / 2]) / 2.0;
    printf("| %s | %.3f | %.3f | %.3f | %d | %d stamped late%s |\n", name, median / 1e6,
           (double)latency[n - 1] / 1e6, (double)latency[0] / 1e6, n, late,
           missed != 0 ? ", some missed" : "");
    if (missed != 0) {
        fprintf(stderr, "%s: %d presses brought no byte\n", name, missed);
    }
    fflush(stdout);
}

/* How one injector presses a key and learns of its arrival. */
struct injector {
    /* Presses the key; the time right after the press was handed over. */
    long long (*press)(void* context);
    /* The arrival of the press's byte (or event), or -1 when none came. */
    long long (*arrival)(void* context);
    void (*release)(void* context);
    void* context;
};

/* A press whose handing over took longer than this (the injector descheduled
   between its two clock readings, on a busy machine) has a stamp that may be
   that much late: it is left out and another is made in its place. */
static const long long late_stamp_ns = 250000;

/* WARMUP presses and then PRESSES measured, each after a pause of 40..99 ms,
   so that presses fall at every phase of a terminal's own timers and frames;
   prints the row. Returns 0 when every press arrived. */
static inline int run_presses(const char* name, const struct injector* injector, int presses, int warmup)
{
    long long* latency = calloc((size_t)(presses > 0 ? presses : 1), sizeof *latency);
    int measured = 0;
    int missed = 0;
    int late = 0;
    srand(1);
    for (int i = 0; measured < presses && i < warmup + 3 * presses; ++i) {
        sleep_ms(40 + rand() % 60);
        const long long before = now_ns();
        const long long pressed = injector->press(injector->context);
        const long long arrived = injector->arrival(injector->context);
        injector->release(injector->context);
        if (arrived < 0) {
            ++missed;
        } else if (i >= warmup && pressed - before > late_stamp_ns) {
            ++late;
        } else if (i >= warmup) {
            latency[measured++] = arrived - pressed;
        }
    }
    print_row(name, latency, measured, missed, late);
    free(latency);
    return missed == 0 && measured == presses ? 0 : 1;
}
