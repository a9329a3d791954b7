/* Presses a key through the X server's XTest extension, stamped on
   CLOCK_MONOTONIC right after the request was flushed to the server, and
   takes the arrival of its byte from the reader in the terminal.

   x_injector terminal NAME FIFO PRESSES WARMUP
       the largest window on the screen gets the focus and the pointer; each
       latency is the reader's stamp minus the press's.
   x_injector self NAME PRESSES WARMUP
       the reference without a terminal: a window of this program's own gets
       the presses, and each latency is the KeyPress event's arrival here
       minus the press's: what the X server itself takes. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "latency_common.h"
#include "x_window.h"


static void focus(Display* display, Window window, int width, int height)
{
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XWarpPointer(display, None, window, 0, 0, 0, 0, width / 2, height / 2);
    XSync(display, False);
}

struct x_keys {
    Display* display;
    KeyCode key;
    int fifo; /* the reader's, or -1 for a window of this program's own */
};

/* Presses the key; the time right after the flush. */
static long long press(void* context)
{
    const struct x_keys* keys = context;
    XTestFakeKeyEvent(keys->display, keys->key, True, CurrentTime);
    XFlush(keys->display);
    return now_ns();
}

static long long arrival(void* context)
{
    const struct x_keys* keys = context;
    if (keys->fifo < 0) {
        for (;;) {
            XEvent event;
            XNextEvent(keys->display, &event);
            if (event.type == KeyPress) {
                return now_ns();
            }
        }
    }
    XSync(keys->display, False);
    return next_stamp(keys->fifo, 2000);
}

static void release(void* context)
{
    const struct x_keys* keys = context;
    XTestFakeKeyEvent(keys->display, keys->key, False, CurrentTime);
    XSync(keys->display, False);
}

int main(int argc, char** argv)
{
    const int self = argc == 5 && strcmp(argv[1], "self") == 0;
    if (!self && !(argc == 6 && strcmp(argv[1], "terminal") == 0)) {
        fprintf(stderr,
                "usage: x_injector terminal NAME FIFO PRESSES WARMUP\n"
                "       x_injector self NAME PRESSES WARMUP\n");
        return 2;
    }
    const char* name = argv[2];
    const int presses = atoi(argv[self ? 3 : 4]);
    const int warmup = atoi(argv[self ? 4 : 5]);
    Display* display = XOpenDisplay(NULL);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (display == NULL || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        fprintf(stderr, "%s: no X display with XTest\n", name);
        return 1;
    }
    XAutoRepeatOff(display);

    int fifo = -1;
    int width = 300;
    int height = 300;
    Window window = 0;
    if (self) {
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, (unsigned)width,
                                     (unsigned)height, 0, 0, 0);
        XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
        XMapWindow(display, window);
        for (;;) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify) {
                break;
            }
        }
    } else {
        fifo = open_reader(argv[3], 60000);
        if (fifo < 0) {
            printf("| %s | failed: the reader never started | | | 0 | |\n", name);
            return 1;
        }
        int x = 0;
        int y = 0;
        window = largest_window(display, 30000, &x, &y, &width, &height);
        if (window == 0) {
            printf("| %s | failed: no window | | | 0 | |\n", name);
            return 1;
        }
        sleep_ms(1000); /* the terminal's first frames */
    }
    focus(display, window, width, height);

    struct x_keys keys = {display, XKeysymToKeycode(display, XK_a), fifo};
    const struct injector injector = {press, arrival, release, &keys};
    const int status = run_presses(name, &injector, presses, warmup);
    if (!self) {
        keys.key = XKeysymToKeycode(display, XK_q);
        press(&keys);
        release(&keys);
    }
    XAutoRepeatOn(display);
    XCloseDisplay(display);
    return status;
}
