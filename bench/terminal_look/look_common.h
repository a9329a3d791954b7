/* What the samplers share: frames of pixels as 0xRRGGBB, the first screen's
   colours read from a frame (the dominant colour, the area it covers, the
   colour of the text in the first row of text in that area), their WCAG
   contrast and hue class, and the flash read from a series of stamped
   samples of two pixel rows.

   A sampler supplies one operation, grab(): the pixels of a rectangle of the
   screen as drawn, read from the display server. Everything else here works
   on those pixels alone; nothing reads the pty. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "terminal_common.h"

/* Reads the pixels of the rectangle (x, y, w, h) of the screen into out
   (w * h values, 0xRRGGBB, row by row); 0 on failure. */
struct grabber {
    int (*grab)(void* context, int x, int y, int w, int h, uint32_t* out);
    void* context;
    /* Each grab costs a frame of the server's: the two sample rows are read
       in one rectangle from the one to the other. */
    int one_request;
};

struct frame {
    int x, y, w, h; /* where on the screen */
    uint32_t* pixels;
};

static inline int grab_frame(const struct grabber* g, struct frame* f)
{
    return g->grab(g->context, f->x, f->y, f->w, f->h, f->pixels);
}

static int compare_u32(const void* a, const void* b)
{
    const uint32_t x = *(const uint32_t*)a;
    const uint32_t y = *(const uint32_t*)b;
    return (x > y) - (x < y);
}

/* The distinct values of n pixels with their counts, most frequent first;
   returns how many. */
struct tally {
    uint32_t value;
    size_t count;
};

static int compare_tally(const void* a, const void* b)
{
    const struct tally* x = a;
    const struct tally* y = b;
    return (x->count < y->count) - (x->count > y->count);
}

static inline size_t count_values(const uint32_t* pixels, size_t n, struct tally** out)
{
    uint32_t* sorted = malloc((n > 0 ? n : 1) * sizeof *sorted);
    memcpy(sorted, pixels, n * sizeof *sorted);
    qsort(sorted, n, sizeof *sorted, compare_u32);
    struct tally* tallies = malloc((n > 0 ? n : 1) * sizeof *tallies);
    size_t m = 0;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && sorted[j] == sorted[i]) {
            ++j;
        }
        tallies[m++] = (struct tally){sorted[i], j - i};
        i = j;
    }
    free(sorted);
    qsort(tallies, m, sizeof *tallies, compare_tally);
    *out = tallies;
    return m;
}

static inline uint32_t most_frequent(const uint32_t* pixels, size_t n)
{
    struct tally* tallies = NULL;
    const size_t m = count_values(pixels, n, &tallies);
    const uint32_t value = m > 0 ? tallies[0].value : 0;
    free(tallies);
    return value;
}

static inline double distance(uint32_t a, uint32_t b)
{
    double sum = 0.0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const double d = (double)((a >> shift) & 0xff) - (double)((b >> shift) & 0xff);
        sum += d * d;
    }
    return sqrt(sum);
}

/* The text's own colour among the n pixels of a band of text on the
   background: smoothed glyphs blend the text colour into the background at
   their edges, and a thin font at a small size covers few pixels fully
   (in foot, one pixel in two rows of text), so the commonest colour there
   is a blend. The text's colour is the blend's far end: of the colours
   other than the background, the farthest (RGB distance) from the
   background, the commonest of those as far. Sets *found to whether there
   was one. */
static inline uint32_t text_colour(const uint32_t* pixels, size_t n, uint32_t background, int* found)
{
    struct tally* tallies = NULL;
    const size_t m = count_values(pixels, n, &tallies);
    const size_t least = 1;
    double farthest = 0.0;
    for (size_t i = 0; i < m; ++i) {
        if (tallies[i].value != background && tallies[i].count >= least) {
            const double d = distance(tallies[i].value, background);
            farthest = d > farthest ? d : farthest;
        }
    }
    uint32_t text = 0;
    *found = 0;
    for (size_t i = 0; i < m && !*found; ++i) { /* most frequent first */
        if (tallies[i].value != background && tallies[i].count >= least &&
            distance(tallies[i].value, background) >= farthest) {
            text = tallies[i].value;
            *found = 1;
        }
    }
    free(tallies);
    return text;
}

/* The first screen as drawn. */
struct look {
    uint32_t background;          /* the dominant colour of the frame */
    int left, top, right, bottom; /* the area the background covers (frame coordinates, inclusive) */
    int text_top, text_bottom;    /* the first band of rows with anything but background in that area */
    uint32_t text;                /* the text's colour in that band (text_colour) */
};

/* 0 when the frame holds no background area with a row of text in it. */
static inline int read_look(const struct frame* f, struct look* look)
{
    look->background = most_frequent(f->pixels, (size_t)f->w * (size_t)f->h);
    look->left = f->w;
    look->top = f->h;
    look->right = -1;
    look->bottom = -1;
    for (int y = 0; y < f->h; ++y) {
        for (int x = 0; x < f->w; ++x) {
            if (f->pixels[(size_t)y * (size_t)f->w + (size_t)x] == look->background) {
                look->left = x < look->left ? x : look->left;
                look->right = x > look->right ? x : look->right;
                look->top = y < look->top ? y : look->top;
                look->bottom = y > look->bottom ? y : look->bottom;
            }
        }
    }
    look->text_top = -1;
    look->text_bottom = -1;
    for (int y = look->top; y <= look->bottom; ++y) {
        int marked = 0;
        for (int x = look->left; x <= look->right && !marked; ++x) {
            marked = f->pixels[(size_t)y * (size_t)f->w + (size_t)x] != look->background;
        }
        if (marked && look->text_top < 0) {
            look->text_top = y;
        }
        if (!marked && look->text_top >= 0) {
            look->text_bottom = y - 1;
            break;
        }
    }
    if (look->text_top < 0 || look->text_bottom < 0) {
        return 0;
    }
    const int width = look->right - look->left + 1;
    const int rows = look->text_bottom - look->text_top + 1;
    uint32_t* band = malloc((size_t)width * (size_t)rows * sizeof *band);
    for (int y = 0; y < rows; ++y) {
        memcpy(band + (size_t)y * (size_t)width,
               f->pixels + (size_t)(look->text_top + y) * (size_t)f->w + (size_t)look->left,
               (size_t)width * sizeof *band);
    }
    int found = 0;
    look->text = text_colour(band, (size_t)width * (size_t)rows, look->background, &found);
    free(band);
    return found;
}

/* WCAG 2 relative luminance of an sRGB colour. */
static inline double luminance(uint32_t rgb)
{
    double linear[3];
    for (int i = 0; i < 3; ++i) {
        const double c = (double)((rgb >> (16 - 8 * i)) & 0xff) / 255.0;
        linear[i] = c <= 0.03928 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
}

static inline double contrast(uint32_t a, uint32_t b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return ((la > lb ? la : lb) + 0.05) / ((la > lb ? lb : la) + 0.05);
}

/* Green or blue by hue: a colour is of a hue when its hue lies within 45
   degrees of it (green 120, blue 240), its saturation is at least 0.25 (not
   a grey) and its value at least 0.2 (not a near black). */
static inline int of_hue(uint32_t rgb, double centre)
{
    const double r = (double)((rgb >> 16) & 0xff) / 255.0;
    const double g = (double)((rgb >> 8) & 0xff) / 255.0;
    const double b = (double)(rgb & 0xff) / 255.0;
    const double max = fmax(r, fmax(g, b));
    const double min = fmin(r, fmin(g, b));
    if (max < 0.2 || max <= 0.0 || (max - min) / max < 0.25) {
        return 0;
    }
    const double d = max - min;
    double hue = max == r   ? 60.0 * fmod((g - b) / d + 6.0, 6.0)
                 : max == g ? 60.0 * ((b - r) / d + 2.0)
                            : 60.0 * ((r - g) / d + 4.0);
    double off = fabs(hue - centre);
    off = off > 180.0 ? 360.0 - off : off;
    return off <= 45.0;
}

/* The stamped samples of the two rows (through the first text band and
   through the middle of the background area) taken while the tone is due:
   per sample, the instant (the middle of the request) and how many pixels
   differ from the first screen. */
struct samples {
    long long* at;
    int* changed;
    int n, size;
};

static inline void add_sample(struct samples* s, long long at, int changed)
{
    if (s->n == s->size) {
        s->size = s->size > 0 ? 2 * s->size : 4096;
        s->at = realloc(s->at, (size_t)s->size * sizeof *s->at);
        s->changed = realloc(s->changed, (size_t)s->size * sizeof *s->changed);
    }
    s->at[s->n] = at;
    s->changed[s->n] = changed;
    ++s->n;
}

/* The flash read from the samples: the runs of changed samples, the longest
   one's length (from its first changed sample to the first unchanged one
   after it), and whether the last sample is unchanged. */
struct flash {
    int runs;
    double longest_ms;
    long long first_change;
    int ends_unchanged;
};

static inline struct flash read_flash(const struct samples* s)
{
    struct flash f = {0, 0.0, -1, s->n > 0 && s->changed[s->n - 1] == 0};
    for (int i = 0; i < s->n;) {
        if (s->changed[i] == 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < s->n && s->changed[j] != 0) {
            ++j;
        }
        ++f.runs;
        if (f.first_change < 0) {
            f.first_change = s->at[i];
        }
        const long long end = j < s->n ? s->at[j] : s->at[s->n - 1];
        const double ms = (double)(end - s->at[i]) / 1e6;
        f.longest_ms = ms > f.longest_ms ? ms : f.longest_ms;
        i = j;
    }
    return f;
}

/* The median and the largest gap between successive samples, in ms. */
static inline void sampling_period(const struct samples* s, double* median_ms, double* max_ms)
{
    *median_ms = 0.0;
    *max_ms = 0.0;
    if (s->n < 2) {
        return;
    }
    uint32_t* gaps = malloc((size_t)(s->n - 1) * sizeof *gaps);
    for (int i = 1; i < s->n; ++i) {
        const long long gap = (s->at[i] - s->at[i - 1]) / 1000; /* microseconds */
        gaps[i - 1] = (uint32_t)(gap > 0xffffffffLL ? 0xffffffffLL : gap);
    }
    qsort(gaps, (size_t)(s->n - 1), sizeof *gaps, compare_u32);
    *median_ms = (double)gaps[(s->n - 1) / 2] / 1e3;
    *max_ms = (double)gaps[s->n - 2] / 1e3;
    free(gaps);
}
