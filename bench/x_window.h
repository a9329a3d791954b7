/* The display servers' side that the terminal benchmarks share: the
   terminal's window found on an X server. */
#pragma once

#include <X11/Xlib.h>

#include "terminal_common.h"

/* The largest viewable top-level window, waited for up to timeout_ms, with
   its place on the root window; with timeout_ms 0, looked for once. */
static inline Window largest_window(Display* display, int timeout_ms, int* x, int* y, int* width, int* height)
{
    const long long deadline = now_ns() + (long long)timeout_ms * 1000000LL;
    for (int first = 1; first || now_ns() < deadline; first = 0) {
        Window root_return = 0;
        Window parent = 0;
        Window* children = NULL;
        unsigned int count = 0;
        Window best = 0;
        long best_area = 100L * 50L;
        XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
                a.class == InputOutput && (long)a.width * a.height >= best_area) {
                best = children[i];
                best_area = (long)a.width * a.height;
                *x = a.x;
                *y = a.y;
                *width = a.width;
                *height = a.height;
            }
        }
        if (children != NULL) {
            XFree(children);
        }
        if (best != 0) {
            return best;
        }
        sleep_ms(100);
    }
    return 0;
}
