/* One terminal's run, the same under X and Wayland: the terminal's own
   screen, then "go" to the launcher inside it (which starts the program),
   the program's first screen once it is drawn and holds still, the two
   sample rows read as fast as the server answers until the flash is over,
   and the screen after it. Prints the table row; returns 0 when the
   terminal drew a first screen. */
#pragma once

#include "look_common.h"

/* Writes "go" to the FIFO the launcher waits on, within timeout_ms. */
static inline int send_go(const char* fifo, int timeout_ms)
{
    const long long deadline = now_ns() + (long long)timeout_ms * 1000000LL;
    for (;;) {
        const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const int ok = write(fd, "go\n", 3) == 3;
            close(fd);
            return ok;
        }
        if (errno != ENXIO || now_ns() > deadline) {
            perror(fifo);
            return 0;
        }
        sleep_ms(20);
    }
}

static inline int same_pixels(const struct frame* a, const struct frame* b)
{
    return memcmp(a->pixels, b->pixels, (size_t)a->w * (size_t)a->h * sizeof *a->pixels) == 0;
}

static inline size_t differing_pixels(const struct frame* a, const struct frame* b)
{
    size_t n = 0;
    for (size_t i = 0; i < (size_t)a->w * (size_t)a->h; ++i) {
        n += a->pixels[i] != b->pixels[i];
    }
    return n;
}

/* Writes the frame as a PPM picture to $LOOK_SHOTS-SUFFIX.ppm when
   LOOK_SHOTS names a prefix; the screens behind a row, to look at. */
static inline void save_frame(const struct frame* f, const char* suffix)
{
    const char* prefix = getenv("LOOK_SHOTS");
    if (prefix == NULL || *prefix == '\0') {
        return;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s-%s.ppm", prefix, suffix);
    FILE* out = fopen(path, "wb");
    if (out == NULL) {
        perror(path);
        return;
    }
    fprintf(out, "P6\n%d %d\n255\n", f->w, f->h);
    for (size_t i = 0; i < (size_t)f->w * (size_t)f->h; ++i) {
        const unsigned char rgb[3] = {(unsigned char)(f->pixels[i] >> 16), (unsigned char)(f->pixels[i] >> 8),
                                      (unsigned char)f->pixels[i]};
        fwrite(rgb, 1, 3, out);
    }
    if (fclose(out) != 0) {
        perror(path);
    }
}

static inline void print_failure(const char* name, const char* why)
{
    printf("| %s | failed: %s | | | | | | | | |\n", name, why);
    fflush(stdout);
}

/* How long after the first screen the samples are taken at most: the wait
   (2 s), the terminal's delay, the flash and a second after it. */
static const long long sampling_ns = 6000000000LL;
/* Samples stop once the screen has been back as it was for this long after
   a change. */
static const long long settled_ns = 1000000000LL;

/* Runs the terminal's check on the screen rectangle (x, y, w, h). The
   launcher's FIFO is go_fifo. The flash's first changed sample (an instant
   on CLOCK_MONOTONIC, -1 without one) and its length go to *result. */
struct look_result {
    long long first_change_ns;
    double flash_ms;
};

static inline int run_look(const char* name, const struct grabber* g, int x, int y, int w, int h,
                           const char* go_fifo, struct look_result* result)
{
    const size_t area = (size_t)w * (size_t)h;
    struct frame before = {x, y, w, h, calloc(area, sizeof(uint32_t))};
    struct frame shot = {x, y, w, h, calloc(area, sizeof(uint32_t))};
    struct frame first = {x, y, w, h, calloc(area, sizeof(uint32_t))};
    result->first_change_ns = -1;
    result->flash_ms = 0.0;
    if (!grab_frame(g, &before)) {
        print_failure(name, "no pixels from the server");
        return 1;
    }
    const uint32_t own_background = most_frequent(before.pixels, area);
    if (!send_go(go_fifo, 30000)) {
        print_failure(name, "the launcher never waited");
        return 1;
    }

    /* The first screen: another dominant colour than the terminal's own,
       with a row of text, the same in two frames 30 ms apart. */
    struct look look = {0};
    int found = 0;
    long long first_at = 0;
    const long long deadline = now_ns() + 20000000000LL;
    memcpy(first.pixels, before.pixels, area * sizeof(uint32_t));
    while (!found && now_ns() < deadline) {
        sleep_ms(30);
        if (!grab_frame(g, &shot)) {
            continue;
        }
        found = same_pixels(&shot, &first) && read_look(&shot, &look) && look.background != own_background;
        first_at = now_ns();
        memcpy(first.pixels, shot.pixels, area * sizeof(uint32_t));
    }
    save_frame(&before, "own");
    if (!found) {
        save_frame(&shot, "last");
        print_failure(name, "no first screen drawn");
        return 1;
    }

    save_frame(&first, "first");
    const int row_x = look.left;
    const int row_w = look.right - look.left + 1;
    const int rows_y[2] = {(look.text_top + look.text_bottom) / 2, (look.top + look.bottom) / 2};
    const int span = rows_y[1] - rows_y[0] + 1;
    uint32_t* row = calloc((size_t)row_w * (size_t)(g->one_request ? span : 1), sizeof(uint32_t));
    struct samples samples = {NULL, NULL, 0, 0};
    long long last_change = -1;
    int most_changed = 0;
    while (now_ns() - first_at < sampling_ns && (last_change < 0 || now_ns() - last_change < settled_ns)) {
        const long long start = now_ns();
        int changed = 0;
        int ok = 1;
        if (g->one_request) {
            ok = g->grab(g->context, x + row_x, y + rows_y[0], row_w, span, row);
        }
        for (int r = 0; r < 2 && ok; ++r) {
            const uint32_t* sampled = row;
            if (!g->one_request) {
                ok = g->grab(g->context, x + row_x, y + rows_y[r], row_w, 1, row);
            } else if (r == 1) {
                sampled = row + (size_t)(span - 1) * (size_t)row_w;
            }
            const uint32_t* reference = first.pixels + (size_t)rows_y[r] * (size_t)w + (size_t)row_x;
            for (int i = 0; ok && i < row_w; ++i) {
                changed += sampled[i] != reference[i];
            }
        }
        if (!ok) {
            continue;
        }
        const long long at = start + (now_ns() - start) / 2;
        add_sample(&samples, at, changed);
        if (changed != 0) {
            last_change = at;
        }
        most_changed = changed > most_changed ? changed : most_changed;
    }
    const struct flash flash = read_flash(&samples);

    /* Restored: some frame over 1.5 s (longer than a cursor's blink) the same
       as the first screen, pixel for pixel. */
    int restored = 0;
    size_t least_differing = area;
    for (int i = 0; i < 15 && !restored; ++i) {
        if (grab_frame(g, &shot)) {
            const size_t d = differing_pixels(&shot, &first);
            least_differing = d < least_differing ? d : least_differing;
            restored = d == 0;
            if (i == 0) {
                save_frame(&shot, "after");
            }
        }
        sleep_ms(100);
    }

    double median_ms = 0.0;
    double max_ms = 0.0;
    sampling_period(&samples, &median_ms, &max_ms);
    const double ratio = contrast(look.background, look.text);
    const int green_on_blue = of_hue(look.text, 120.0) && of_hue(look.background, 240.0);
    if (flash.runs > 0) {
        result->first_change_ns = flash.first_change;
        result->flash_ms = flash.longest_ms;
    }
    char length[48] = "-";
    if (flash.runs > 0) {
        snprintf(length, sizeof length, "%.0f%s%s", flash.longest_ms,
                 flash.ends_unchanged ? "" : " (never back)", flash.runs > 1 ? " (several changes)" : "");
    }
    /* What a person needs: green on blue at 3:1 or more, one flash of 80 to
       150 ms as drawn (in whole ms, as the table shows it), and the screen
       back as it was. */
    char misses[96] = "";
    if (ratio < 3.0) {
        strcat(misses, ", contrast");
    }
    if (!green_on_blue) {
        strcat(misses, ", hue");
    }
    if (flash.runs != 1 || !flash.ends_unchanged || lround(flash.longest_ms) < 80 ||
        lround(flash.longest_ms) > 150) {
        strcat(misses, ", flash");
    }
    if (!restored) {
        strcat(misses, ", restored");
    }
    printf("| %s | #%06x | #%06x | %.1f:1 | %s | %s | %s | %s | %.2f / %.2f | %s%s |\n", name,
           look.background, look.text, ratio, green_on_blue ? "yes" : "no", flash.runs > 0 ? "yes" : "no",
           length, restored ? "yes" : "no", median_ms, max_ms,
           misses[0] == '\0' ? "met" : "missed: ", misses[0] == '\0' ? "" : misses + 2);
    fflush(stdout);
    fprintf(stderr,
            "%s: %d samples, period median %.3f ms, max %.3f ms; %d run(s) of change, first %.1f ms after "
            "the first screen, longest %.1f ms, at most %d of the rows' %d pixels changed; %zu pixels differ "
            "from "
            "the first screen at best after it\n",
            name, samples.n, median_ms, max_ms, flash.runs,
            flash.runs > 0 ? (double)(flash.first_change - first_at) / 1e6 : -1.0, flash.longest_ms,
            most_changed, 2 * row_w, least_differing);
    free(row);
    free(samples.at);
    free(samples.changed);
    free(before.pixels);
    free(shot.pixels);
    free(first.pixels);
    return 0;
}
