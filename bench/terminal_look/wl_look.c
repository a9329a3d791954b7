/* The Wayland side of the check: the pixels of the compositor's first output
   (where sway tiles the terminal, its only window) copied through the
   screencopy protocol of wlroots compositors into shared memory. Each copy
   is done at the output's next frame, so the sampling period is the
   output's refresh period at best.

   wl_look terminal NAME FIFO */
#define _GNU_SOURCE
#include <sys/mman.h>
#include <wayland-client.h>

#include "look_run.h"
#include "screencopy-client.h"

/* Connects to the compositor, collects the globals it needs into these statics through registry
   and output events, then hands wl_grab to run_look as the way to read pixels. A grab is a small
   conversation: request a capture, dispatch until the buffer layout is known, attach shared memory
   of that layout, dispatch until the copy is done, then convert to 0xRRGGBB. The statics must be
   filled before the first grab, and the event handlers run only inside the dispatch and roundtrip
   calls. */
static struct wl_shm* shm;
static struct wl_output* output;
static struct zwlr_screencopy_manager_v1* manager;
static int output_width;
static int output_height;

/* Nothing here is used, but libwayland aborts on an event whose handler is null, so the entry has
   to exist. */
static void output_geometry(void* data, struct wl_output* o, int32_t x, int32_t y, int32_t pw, int32_t ph,
                            int32_t subpixel, const char* make, const char* model, int32_t transform)
{
    (void)data, (void)o, (void)x, (void)y, (void)pw, (void)ph, (void)subpixel, (void)make, (void)model;
    (void)transform;
}

static void output_mode(void* data, struct wl_output* o, uint32_t flags, int32_t width, int32_t height,
                        int32_t refresh)
{
    (void)data, (void)o, (void)refresh;
    /* An output may announce several modes; the current one gives the rectangle that main
       captures. */
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        output_width = width;
        output_height = height;
    }
}

/* The output is bound at version 1, which sends just these two events, so the listener's other
   entries may stay null. */
static const struct wl_output_listener output_listener = {.geometry = output_geometry, .mode = output_mode};

static void global_added(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version)
{
    (void)data;
    (void)version;
    if (strcmp(interface, wl_shm_interface.name) == 0) {
        shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, wl_output_interface.name) == 0 && output == NULL) {
        /* The null test above keeps the first output announced; later ones are ignored. */
        output = wl_registry_bind(registry, name, &wl_output_interface, 1);
        wl_output_add_listener(output, &output_listener, NULL);
    } else if (strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
        /* At version 1 the buffer event alone settles the layout, so the copy may be requested
           straight after it, and the four handlers of frame_listener cover the events. */
        manager = wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 1);
    }
}

static void global_removed(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

/* One copy's state, filled by the frame's events. */
struct copy {
    uint32_t format, width, height, stride, flags;
    int buffer_known, done, failed;
};

static void frame_buffer(void* data, struct zwlr_screencopy_frame_v1* frame, uint32_t format, uint32_t width,
                         uint32_t height, uint32_t stride)
{
    (void)frame;
    struct copy* c = data;
    c->format = format;
    c->width = width;
    c->height = height;
    c->stride = stride;
    c->buffer_known = 1;
}

static void frame_flags(void* data, struct zwlr_screencopy_frame_v1* frame, uint32_t flags)
{
    (void)frame;
    ((struct copy*)data)->flags = flags;
}

/* The presentation time is dropped because run_look stamps a sample itself, midway between the
   start and end of the grab. */
static void frame_ready(void* data, struct zwlr_screencopy_frame_v1* frame, uint32_t hi, uint32_t lo,
                        uint32_t ns)
{
    (void)frame, (void)hi, (void)lo, (void)ns;
    ((struct copy*)data)->done = 1;
}

static void frame_failed(void* data, struct zwlr_screencopy_frame_v1* frame)
{
    (void)frame;
    ((struct copy*)data)->failed = 1;
}

static const struct zwlr_screencopy_frame_v1_listener frame_listener = {frame_buffer, frame_flags,
                                                                        frame_ready, frame_failed};

/* A shared-memory buffer kept between copies of the same size. */
struct shm_buffer {
    /* Null while nothing is cached; data, size and the layout fields mean something only when this
       is set. */
    struct wl_buffer* buffer;
    void* data;
    size_t size;
    uint32_t format, width, height, stride;
};

struct wl_screen {
    struct wl_display* display;
    struct shm_buffer cached;
};

/* Makes b fit the layout in c, returning 0 on failure. run_look grabs full frames, then one
   smaller rectangle repeatedly, then full frames again, so the memory is remapped at those changes
   and reused in between. */
static int buffer_for(struct shm_buffer* b, const struct copy* c)
{
    if (b->buffer != NULL && b->format == c->format && b->width == c->width && b->height == c->height &&
        b->stride == c->stride) {
        return 1;
    }
    if (b->buffer != NULL) {
        wl_buffer_destroy(b->buffer);
        munmap(b->data, b->size);
        b->buffer = NULL;
    }
    /* The stride is in bytes and may include padding: 7680 by 1080 rows gives 8294400 bytes. */
    const size_t size = (size_t)c->stride * c->height;
    const int fd = memfd_create("look-frame", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        return 0;
    }
    void* data = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return 0;
    }
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
    b->buffer = wl_shm_pool_create_buffer(pool, 0, (int32_t)c->width, (int32_t)c->height, (int32_t)c->stride,
                                          c->format);
    /* The buffer keeps the pool's memory alive on the server's side, and the mapping outlives the
       descriptor, so both handles can go now. */
    wl_shm_pool_destroy(pool);
    close(fd);
    b->data = data;
    b->size = size;
    b->format = c->format;
    b->width = c->width;
    b->height = c->height;
    b->stride = c->stride;
    return 1;
}

static int wl_grab(void* context, int x, int y, int w, int h, uint32_t* out)
{
    struct wl_screen* s = context;
    struct copy c = {0};
    struct zwlr_screencopy_frame_v1* frame =
        zwlr_screencopy_manager_v1_capture_output_region(manager, 0, output, x, y, w, h);
    /* The handlers write into c on this stack frame, so the frame object must be destroyed before
       every return. */
    zwlr_screencopy_frame_v1_add_listener(frame, &frame_listener, &c);
    /* Dispatch blocks for events and returns -1 when the connection breaks, which ends the wait. */
    while (!c.buffer_known && !c.failed && wl_display_dispatch(s->display) >= 0) {
    }
    const int usable =
        !c.failed && (c.format == WL_SHM_FORMAT_XRGB8888 || c.format == WL_SHM_FORMAT_ARGB8888 ||
                      c.format == WL_SHM_FORMAT_XBGR8888 || c.format == WL_SHM_FORMAT_ABGR8888);
    /* The conversion below reads exactly w by h pixels, so another size is refused. This also
       catches a broken connection: c is then still zero, and format 0 is ARGB8888, which passes as
       usable, but its width of 0 does not match. */
    if (!usable || c.width != (uint32_t)w || c.height != (uint32_t)h || !buffer_for(&s->cached, &c)) {
        zwlr_screencopy_frame_v1_destroy(frame);
        return 0;
    }
    zwlr_screencopy_frame_v1_copy(frame, s->cached.buffer);
    while (!c.done && !c.failed && wl_display_dispatch(s->display) >= 0) {
    }
    zwlr_screencopy_frame_v1_destroy(frame);
    if (!c.done) {
        return 0;
    }
    const int swap = c.format == WL_SHM_FORMAT_XBGR8888 || c.format == WL_SHM_FORMAT_ABGR8888;
    for (int j = 0; j < h; ++j) {
        /* An inverted copy has its bottom row first: with h = 3, output row 0 comes from source
           row 2. */
        const int source_row = (c.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0 ? h - 1 - j : j;
        const uint32_t* line = (const uint32_t*)((const char*)s->cached.data + (size_t)source_row * c.stride);
        for (int i = 0; i < w; ++i) {
            const uint32_t p = line[i];
            /* The top byte is cleared because callers compare whole values. With swap, 0xffaa0000
               becomes 0x0000aa: red and blue trade places and green stays. */
            out[(size_t)j * (size_t)w + (size_t)i] =
                swap ? ((p & 0xff) << 16) | (p & 0xff00) | ((p >> 16) & 0xff) : p & 0xffffffu;
        }
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 4 || strcmp(argv[1], "terminal") != 0) {
        fprintf(stderr, "usage: wl_look terminal NAME FIFO\n");
        return 2;
    }
    const char* name = argv[2];
    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        print_failure(name, "no Wayland display");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    /* The first roundtrip delivers the globals and binds them; the output's mode arrives in answer
       to that bind, so it takes a second one. */
    wl_display_roundtrip(display);
    if (shm == NULL || output == NULL || manager == NULL || output_width <= 0) {
        print_failure(name, "the compositor has no screencopy");
        return 1;
    }
    /* run_look first records the terminal's own background and later accepts a first screen only
       if its dominant colour differs, so the terminal must be drawn by then. */
    sleep_ms(3000); /* the terminal's window and its first frames */
    struct wl_screen screen = {display, {0}};
    /* The 1 asks for both sample rows in one rectangle: at 60 Hz two grabs would take about 33 ms
       a sample instead of 17. */
    const struct grabber grabber = {wl_grab, &screen, 1};
    struct look_result result;
    /* Status 0 means a first screen was measured, even if the row lists misses. */
    const int status = run_look(name, &grabber, 0, 0, output_width, output_height, argv[3], &result);
    wl_display_disconnect(display);
    return status;
}
