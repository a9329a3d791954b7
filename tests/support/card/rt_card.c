/* A user-space sound card for the sound tests: an alsa-lib external PCM
 * whose playback position follows CLOCK_MONOTONIC at the nominal rate from
 * the start, so frame k of a run plays at t0 + k / rate, however the client
 * got it there. It takes S16, S32 and FLOAT (little-endian), 1 to 8 channels
 * at 8 to 192 kHz, and records every prepare, start, write, xrun and stop in
 * a file (card_record.h) from which a listener can say when each sample
 * played, on CLOCK_MONOTONIC.
 *
 * Its poll descriptor is a timerfd that fires at the period boundary at
 * which the client may write avail_min frames (or, when draining, at which
 * everything has played). A frame that should play before it was written is
 * an xrun: the run stops there, whatever the stop threshold.
 *
 * Configuration (an asoundrc):
 *   pcm_type.rtcard { lib "/path/to/libasound_module_pcm_rtcard.so" }
 *   pcm.!default { type rtcard record "/path/to/record" }
 * with optional `rate N`, `channels N`, `format S16_LE|S32_LE|FLOAT_LE`
 * to allow that one only. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "card_record.h"

struct rt_card {
    snd_pcm_ioplug_t io;
    int record_fd;
    int timer_fd;
    uint64_t run;
    int64_t t0_ns;
    int running;
    int xrun_recorded;
    snd_pcm_uframes_t avail_min;
    snd_pcm_uframes_t played_at_stop;
    float* scratch; /* one buffer of first-channel samples, made at hw_params */
    snd_pcm_uframes_t scratch_frames;
};

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Frames of the run that have started playing by `at`. */
static snd_pcm_uframes_t frames_at(const struct rt_card* card, int64_t at)
{
    if (at <= card->t0_ns) {
        return 0;
    }
    return (snd_pcm_uframes_t)((__int128)(at - card->t0_ns) * card->io.rate / 1000000000);
}

/* When frame `frame` of the run plays. */
static int64_t time_of(const struct rt_card* card, snd_pcm_uframes_t frame)
{
    return card->t0_ns + (int64_t)(((__int128)frame * 1000000000 + card->io.rate - 1) / card->io.rate);
}

/* Writes one record; a record file that cannot be written is reported once
 * on stderr (the card plays on: a listener sees the records stop). */
static void put_record(struct rt_card* card, uint32_t kind, snd_pcm_uframes_t first, snd_pcm_uframes_t hw,
                       const float* samples, uint32_t count)
{
    struct rt_card_record header = {
        .kind = kind,
        .rate = card->io.rate,
        .run = card->run,
        .t0_ns = card->running ? card->t0_ns : 0,
        .stamp_ns = now_ns(),
        .first_frame = (int64_t)first,
        .hw_frames = (int64_t)hw,
        .count = count,
        .channels = card->io.channels,
        .period_frames = (uint32_t)card->io.period_size,
        .buffer_frames = (uint32_t)card->io.buffer_size,
    };
    struct iovec parts[2] = {{&header, sizeof header}, {(void*)samples, count * sizeof(float)}};
    size_t total = sizeof header + count * sizeof(float);
    if (card->record_fd < 0) {
        return;
    }
    ssize_t written = writev(card->record_fd, parts, count ? 2 : 1);
    if (written != (ssize_t)total) {
        SNDERR("rtcard: cannot write the record file (%s)", written < 0 ? strerror(errno) : "short write");
        close(card->record_fd);
        card->record_fd = -1;
    }
}

/* The client's position (frames written in this run), and how far it has
 * played: at most what was written. Sets *starved when a frame should have
 * played that was never written. */
static snd_pcm_uframes_t played(struct rt_card* card, int* starved)
{
    snd_pcm_uframes_t written = card->io.appl_ptr;
    snd_pcm_uframes_t heard = frames_at(card, now_ns());
    *starved = heard > written;
    return *starved ? written : heard;
}

static int card_start(snd_pcm_ioplug_t* io)
{
    struct rt_card* card = io->private_data;
    card->t0_ns = now_ns();
    card->running = 1;
    card->xrun_recorded = 0;
    put_record(card, RT_CARD_START, 0, 0, NULL, 0);
    return 0;
}

static int card_stop(snd_pcm_ioplug_t* io)
{
    struct rt_card* card = io->private_data;
    if (card->running) {
        int starved = 0;
        snd_pcm_uframes_t heard = played(card, &starved);
        if (!card->xrun_recorded) {
            put_record(card, RT_CARD_STOP, 0, heard, NULL, 0);
        }
        card->played_at_stop = heard;
    }
    card->running = 0;
    return 0;
}

static snd_pcm_sframes_t card_pointer(snd_pcm_ioplug_t* io)
{
    struct rt_card* card = io->private_data;
    if (!card->running) {
        return 0;
    }
    int starved = 0;
    snd_pcm_uframes_t heard = played(card, &starved);
    if (starved && io->state != SND_PCM_STATE_DRAINING) {
        if (!card->xrun_recorded) {
            put_record(card, RT_CARD_XRUN, 0, heard, NULL, 0);
            card->xrun_recorded = 1;
        }
        return -EPIPE;
    }
    return (snd_pcm_sframes_t)(heard % io->buffer_size);
}

static float sample_of(const snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* area,
                       snd_pcm_uframes_t frame)
{
    const unsigned char* at = (const unsigned char*)area->addr + (area->first + frame * area->step) / 8;
    switch (io->format) {
        case SND_PCM_FORMAT_S16_LE: {
            int16_t v;
            memcpy(&v, at, sizeof v);
            return (float)v / 32768.0F;
        }
        case SND_PCM_FORMAT_S32_LE: {
            int32_t v;
            memcpy(&v, at, sizeof v);
            return (float)((double)v / 2147483648.0);
        }
        default: {
            float v;
            memcpy(&v, at, sizeof v);
            return v;
        }
    }
}

static snd_pcm_sframes_t card_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    struct rt_card* card = io->private_data;
    if (size > card->scratch_frames) {
        size = card->scratch_frames;
    }
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        card->scratch[i] = sample_of(io, &areas[0], offset + i);
    }
    int starved = 0;
    snd_pcm_uframes_t heard = card->running ? played(card, &starved) : 0;
    put_record(card, RT_CARD_WRITE, io->appl_ptr, heard, card->scratch, (uint32_t)size);
    return (snd_pcm_sframes_t)size;
}

static int card_prepare(snd_pcm_ioplug_t* io)
{
    struct rt_card* card = io->private_data;
    card->running = 0;
    card->t0_ns = 0;
    card->xrun_recorded = 0;
    /* Counted over the process: a client that closes the card and opens it
     * again must not reuse a run's number. */
    static unsigned runs;
    card->run = ((uint64_t)getpid() << 32) | __atomic_add_fetch(&runs, 1, __ATOMIC_RELAXED);
    put_record(card, RT_CARD_PREPARE, 0, 0, NULL, 0);
    return 0;
}

static int card_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params)
{
    (void)params;
    struct rt_card* card = io->private_data;
    free(card->scratch);
    card->scratch = malloc(io->buffer_size * sizeof(float));
    card->scratch_frames = card->scratch ? io->buffer_size : 0;
    return card->scratch ? 0 : -ENOMEM;
}

static int card_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    struct rt_card* card = io->private_data;
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    card->avail_min = avail_min ? avail_min : 1;
    return 0;
}

/* Arms the timer for the moment the client may go on: now when it may, at
 * the period boundary where it may when the card is playing, never when the
 * card is stopped and full. */
static void arm_timer(struct rt_card* card)
{
    snd_pcm_ioplug_t* io = &card->io;
    snd_pcm_uframes_t written = io->appl_ptr;
    int64_t when = -1;
    if (!card->running) {
        if (io->state == SND_PCM_STATE_PREPARED && io->buffer_size - written >= card->avail_min) {
            when = 1;
        }
    } else {
        int starved = 0;
        snd_pcm_uframes_t heard = played(card, &starved);
        snd_pcm_uframes_t target;
        if (io->state == SND_PCM_STATE_DRAINING) {
            target = written;
        } else {
            snd_pcm_uframes_t wanted = card->avail_min > io->buffer_size ? io->buffer_size : card->avail_min;
            target = written + wanted > io->buffer_size ? written + wanted - io->buffer_size : 0;
        }
        if (starved || heard >= target) {
            when = 1;
        } else {
            snd_pcm_uframes_t period = io->period_size;
            when = time_of(card, (target + period - 1) / period * period);
        }
    }
    /* Armed by a relative time: a client run under libfaketime has its
     * absolute timer times shifted, the monotonic ones too. */
    struct itimerspec due = {0};
    if (when > 0) {
        int64_t wait = when == 1 ? 1 : when - now_ns();
        if (wait < 1) {
            wait = 1;
        }
        due.it_value.tv_sec = wait / 1000000000;
        due.it_value.tv_nsec = wait % 1000000000;
    }
    timerfd_settime(card->timer_fd, 0, &due, NULL);
}

static int card_poll_descriptors_count(snd_pcm_ioplug_t* io)
{
    (void)io;
    return 1;
}

static int card_poll_descriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int space)
{
    struct rt_card* card = io->private_data;
    if (space < 1) {
        return 0;
    }
    arm_timer(card);
    pfd->fd = card->timer_fd;
    pfd->events = POLLIN;
    pfd->revents = 0;
    return 1;
}

static int card_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                             unsigned short* revents)
{
    struct rt_card* card = io->private_data;
    *revents = 0;
    if (nfds < 1) {
        return 0;
    }
    uint64_t expirations = 0;
    if (read(card->timer_fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) {
        return -errno;
    }
    snd_pcm_uframes_t written = io->appl_ptr;
    snd_pcm_uframes_t heard = 0;
    int starved = 0;
    if (card->running) {
        heard = played(card, &starved);
    }
    if (starved && io->state != SND_PCM_STATE_DRAINING) {
        *revents = POLLOUT | POLLERR;
    } else if (io->state == SND_PCM_STATE_DRAINING) {
        *revents = heard >= written ? POLLOUT : 0;
    } else if (io->buffer_size - (written - heard) >= card->avail_min) {
        *revents = POLLOUT;
    }
    (void)pfd;
    arm_timer(card);
    return 0;
}

static int card_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay)
{
    struct rt_card* card = io->private_data;
    int starved = 0;
    snd_pcm_uframes_t heard = card->running ? played(card, &starved) : 0;
    if (starved && io->state != SND_PCM_STATE_DRAINING) {
        return -EPIPE;
    }
    *delay = (snd_pcm_sframes_t)(io->appl_ptr - heard);
    return 0;
}

static int card_close(snd_pcm_ioplug_t* io)
{
    struct rt_card* card = io->private_data;
    if (card->record_fd >= 0) {
        close(card->record_fd);
    }
    close(card->timer_fd);
    free(card->scratch);
    free(card);
    return 0;
}

static const snd_pcm_ioplug_callback_t card_callbacks = {
    .start = card_start,
    .stop = card_stop,
    .pointer = card_pointer,
    .transfer = card_transfer,
    .close = card_close,
    .hw_params = card_hw_params,
    .sw_params = card_sw_params,
    .prepare = card_prepare,
    .poll_descriptors_count = card_poll_descriptors_count,
    .poll_descriptors = card_poll_descriptors,
    .poll_revents = card_poll_revents,
    .delay = card_delay,
};

static int set_constraints(snd_pcm_ioplug_t* io, long rate, long channels, snd_pcm_format_t format)
{
    static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
    unsigned int format_count = 3;
    if (format != SND_PCM_FORMAT_UNKNOWN) {
        formats[0] = (unsigned int)format;
        format_count = 1;
    }
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, format_count, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               channels ? (unsigned)channels : 1,
                                               channels ? (unsigned)channels : 8)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate ? (unsigned)rate : 8000,
                                               rate ? (unsigned)rate : 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 8 << 20)) < 0) {
        return err;
    }
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(rtcard)
{
    (void)root;
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    const char* record = NULL;
    long rate = 0;
    long channels = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    int err;

    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("rtcard plays only");
        return -EINVAL;
    }
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(entry, &id) < 0) {
            continue;
        }
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) {
            continue;
        }
        if (strcmp(id, "record") == 0) {
            if (snd_config_get_string(entry, &record) < 0) {
                SNDERR("rtcard: record must be a path");
                return -EINVAL;
            }
        } else if (strcmp(id, "rate") == 0) {
            if (snd_config_get_integer(entry, &rate) < 0 || rate < 8000 || rate > 192000) {
                SNDERR("rtcard: rate must be 8000 to 192000");
                return -EINVAL;
            }
        } else if (strcmp(id, "channels") == 0) {
            if (snd_config_get_integer(entry, &channels) < 0 || channels < 1 || channels > 8) {
                SNDERR("rtcard: channels must be 1 to 8");
                return -EINVAL;
            }
        } else if (strcmp(id, "format") == 0) {
            const char* name;
            if (snd_config_get_string(entry, &name) < 0 ||
                ((format = snd_pcm_format_value(name)) != SND_PCM_FORMAT_S16_LE &&
                 format != SND_PCM_FORMAT_S32_LE && format != SND_PCM_FORMAT_FLOAT_LE)) {
                SNDERR("rtcard: format must be S16_LE, S32_LE or FLOAT_LE");
                return -EINVAL;
            }
        } else {
            SNDERR("rtcard: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (!record) {
        SNDERR("rtcard: no record file");
        return -EINVAL;
    }

    struct rt_card* card = calloc(1, sizeof *card);
    if (!card) {
        return -ENOMEM;
    }
    card->record_fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (card->record_fd < 0) {
        err = -errno;
        SNDERR("rtcard: cannot open %s", record);
        free(card);
        return err;
    }
    card->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (card->timer_fd < 0) {
        err = -errno;
        close(card->record_fd);
        free(card);
        return err;
    }
    card->avail_min = 1;
    card->io.version = SND_PCM_IOPLUG_VERSION;
    card->io.name = "reaction-timer test card";
    card->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    card->io.mmap_rw = 0;
    card->io.callback = &card_callbacks;
    card->io.private_data = card;
    card->io.poll_fd = card->timer_fd;
    card->io.poll_events = POLLIN;

    if ((err = snd_pcm_ioplug_create(&card->io, name, stream, mode)) < 0) {
        close(card->timer_fd);
        close(card->record_fd);
        free(card);
        return err;
    }
    if ((err = set_constraints(&card->io, rate, channels, format)) < 0) {
        snd_pcm_ioplug_delete(&card->io);
        return err;
    }
    *pcmp = card->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(rtcard);
