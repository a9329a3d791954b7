/* What the user-space card writes to its record file, one record a write()
 * (appended, so that the records of several processes do not interleave).
 * Each record is a header and, for a write, the samples of its first channel
 * as floats in [-1, 1].
 *
 * Frames are counted from the run's prepare: frame k of a run plays at
 * t0_ns + k * 1e9 / rate on CLOCK_MONOTONIC, t0_ns being the run's start. A
 * later write of the same frames (after a rewind) replaces an earlier one.
 * Shared by the card and the listener that reads its file; nothing else. */
#ifndef RT_CARD_RECORD_H
#define RT_CARD_RECORD_H

#include <stdint.h>

enum rt_card_record_kind {
    RT_CARD_PREPARE = 1, /* a new run: rate, channels, period and buffer */
    RT_CARD_START = 2,   /* the run starts playing: t0_ns */
    RT_CARD_WRITE = 3,   /* count frames from first_frame were written */
    RT_CARD_XRUN = 4,    /* starved: frames up to hw_frames played, no more */
    RT_CARD_STOP = 5,    /* stopped: frames up to hw_frames played, no more */
};

struct rt_card_record {
    uint32_t kind;
    uint32_t rate;
    uint64_t run;     /* unique over processes: pid << 32 | counter */
    int64_t t0_ns;    /* 0 until the run starts */
    int64_t stamp_ns; /* CLOCK_MONOTONIC when the record was made */
    int64_t first_frame;
    int64_t hw_frames; /* frames played when the record was made */
    uint32_t count;    /* samples that follow the header */
    uint32_t channels;
    uint32_t period_frames;
    uint32_t buffer_frames;
};

#endif
