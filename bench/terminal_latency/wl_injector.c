/* The Wayland counterpart of x_injector: presses a key through the
   compositor's virtual-keyboard protocol (wlroots compositors such as sway),
   stamped on CLOCK_MONOTONIC right after the request was flushed, and takes
   the arrival of its byte from the reader in the terminal, which has the
   compositor's focus as its only window.

   wl_injector terminal NAME FIFO PRESSES WARMUP */
#define _GNU_SOURCE
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "latency_common.h"
#include "virtual-keyboard-client.h"

/* Both stay NULL until the first roundtrip in main has run global_added, and still are if the
   compositor doesn't offer the interface, which is what main tests for. */
static struct wl_seat* seat;
static struct zwp_virtual_keyboard_manager_v1* manager;

static void global_added(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version)
{
    (void)data;
    (void)version;
    /* The first seat announced is kept and later ones are passed over. Binding at version 1 works
       with whatever version the compositor advertises. */
    if (strcmp(interface, wl_seat_interface.name) == 0 && seat == NULL) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    }
}

/* Nothing to do here, but libwayland calls listeners through their pointers, so the slot needs a
   function. */
static void global_removed(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

/* A US keymap from xkbcommon, handed over in a memory file. */
static int give_keymap(struct zwp_virtual_keyboard_v1* keyboard)
{
    struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const struct xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    struct xkb_keymap* keymap = context != NULL ? xkb_keymap_new_from_names(context, &names, 0) : NULL;
    char* text = keymap != NULL ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : NULL;
    if (text == NULL) {
        return 0;
    }
    /* The count takes in the terminating NUL, so the compositor can read the mapped text as a C
       string. */
    const size_t size = strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
        return 0;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
    free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return 1;
}

static uint32_t milliseconds(long long ns)
{
    /* The cast keeps the low 32 bits, so the value wraps after about 49.7 days of clock time;
       5,000,000,000 ns becomes 5000. */
    return (uint32_t)(ns / 1000000LL);
}

struct wayland_keys {
    struct wl_display* display;
    struct zwp_virtual_keyboard_v1* keyboard;
    /* An evdev code, which main switches from KEY_A to KEY_Q once the measuring is over. */
    uint32_t key;
    int fifo;
};

/* Presses the key; the time right after the flush. */
static long long press(void* context)
{
    const struct wayland_keys* keys = context;
    zwp_virtual_keyboard_v1_key(keys->keyboard, milliseconds(now_ns()), keys->key,
                                WL_KEYBOARD_KEY_STATE_PRESSED);
    /* The request only sits in the client's buffer until this flush, so the clock is read after
       it. */
    wl_display_flush(keys->display);
    return now_ns();
}

static long long arrival(void* context)
{
    const struct wayland_keys* keys = context;
    /* Waits until the compositor has handled the press. This adds nothing to the latency, because
       the reader took its stamp by itself and next_stamp merely collects it. */
    wl_display_roundtrip(keys->display);
    return next_stamp(keys->fifo, 2000);
}

static void release(void* context)
{
    const struct wayland_keys* keys = context;
    /* Lets the key up before the next press, which would otherwise find it still held and might
       bring repeated bytes with stamps of their own. */
    zwp_virtual_keyboard_v1_key(keys->keyboard, milliseconds(now_ns()), keys->key,
                                WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_display_roundtrip(keys->display);
}

int main(int argc, char** argv)
{
    if (argc != 6 || strcmp(argv[1], "terminal") != 0) {
        fprintf(stderr, "usage: wl_injector terminal NAME FIFO PRESSES WARMUP\n");
        return 2;
    }
    const char* name = argv[2];
    const int presses = atoi(argv[4]);
    const int warmup = atoi(argv[5]);
    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        /* Failures go to stdout as a row with the table's own columns, so the terminal still has
           its line there. */
        printf("| %s | failed: no Wayland display | | | 0 | |\n", name);
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* The globals are announced before this returns, so seat and manager can be tested straight
       after. */
    wl_display_roundtrip(display);
    if (seat == NULL || manager == NULL) {
        printf("| %s | failed: the compositor has no virtual keyboard | | | 0 | |\n", name);
        return 1;
    }
    struct zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    if (!give_keymap(keyboard)) {
        printf("| %s | failed: no keymap | | | 0 | |\n", name);
        return 1;
    }
    /* The protocol wants a keymap before any key, so it is delivered before the first press. */
    wl_display_roundtrip(display);

    const int fifo = open_reader(argv[3], 60000);
    if (fifo < 0) {
        printf("| %s | failed: the reader never started | | | 0 | |\n", name);
        return 1;
    }
    sleep_ms(1000); /* the terminal's first frames */

    struct wayland_keys keys = {display, keyboard, KEY_A, fifo};
    const struct injector injector = {press, arrival, release, &keys};
    const int status = run_presses(name, &injector, presses, warmup);
    /* The injector holds a pointer to keys, but press and release are called directly here: the
       'q' makes the reader restore its terminal and end, and its report isn't waited for. */
    keys.key = KEY_Q;
    press(&keys);
    release(&keys);
    zwp_virtual_keyboard_v1_destroy(keyboard);
    wl_display_disconnect(display);
    return status;
}
