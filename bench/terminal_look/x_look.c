/* The X server's side of the check: the pixels of a terminal's window read
   with XGetImage from the root window (no compositor runs, so the root holds
   what is drawn).

   x_look terminal NAME FIFO
       the largest window on the screen; FIFO is where the launcher inside
       the terminal waits for "go" to start the program.
   x_look clear
       waits up to 10 s for the last terminal's windows to be gone, so that
       the next terminal's is the largest on the screen.
   x_look reference NAME FIFO MS
       the instrument held against a window of this program's own: a child
       process with a connection of its own paints a first screen at "go"
       (blue, with a green band as a row of text), two seconds later the two
       colours swapped for MS milliseconds (clock_nanosleep to an absolute
       instant), then the first screen again, each change stamped after the
       server has done it (XSync). With MS 0 the swap is left on: the row
       must say the screen was not restored. The row's flash length is the sampler's;
       the painted length and the errors of both ends go to stderr and to a
       second line on stdout. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "look_run.h"
#include "x_window.h"

struct x_screen {
    Display* display;
};

static int x_grab(void* context, int x, int y, int w, int h, uint32_t* out)
{
    const struct x_screen* s = context;
    XImage* image = XGetImage(s->display, DefaultRootWindow(s->display), x, y, (unsigned)w, (unsigned)h,
                              AllPlanes, ZPixmap);
    if (image == NULL) {
        return 0;
    }
    const int direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                       image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (int j = 0; j < h; ++j) {
        const uint32_t* line = (const uint32_t*)(image->data + (size_t)j * (size_t)image->bytes_per_line);
        for (int i = 0; i < w; ++i) {
            out[(size_t)j * (size_t)w + (size_t)i] =
                direct ? line[i] & 0xffffffu : (uint32_t)XGetPixel(image, i, j) & 0xffffffu;
        }
    }
    XDestroyImage(image);
    return 1;
}

static void fill(Display* display, Window window, GC gc, unsigned long colour, int x, int y, int w, int h)
{
    XSetForeground(display, gc, colour);
    XFillRectangle(display, window, gc, x, y, (unsigned)w, (unsigned)h);
}

enum { painted_width = 480, painted_height = 300 };

/* The first screen, or with its colours swapped. */
static void paint(Display* display, Window window, GC gc, int swapped)
{
    const unsigned long blue = 0x0000aa;
    const unsigned long green = 0x00aa00;
    fill(display, window, gc, swapped ? green : blue, 0, 0, painted_width, painted_height);
    fill(display, window, gc, swapped ? blue : green, 40, 60, 160, 14);
    XSync(display, False);
}

static void paint_reference(const char* fifo, int ms, int report)
{
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        _exit(1);
    }
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, painted_width,
                                        painted_height, 0, 0, 0x303030);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            break;
        }
    }
    GC gc = XCreateGC(display, window, 0, NULL);
    fill(display, window, gc, 0x303030, 0, 0, painted_width, painted_height);
    XSync(display, False);
    const int go = open(fifo, O_RDONLY | O_CLOEXEC);
    char word[8];
    if (go < 0 || read(go, word, sizeof word) <= 0) {
        _exit(1);
    }
    paint(display, window, gc, 0);
    sleep_ms(2000);
    const long long on_before = now_ns();
    paint(display, window, gc, 1);
    const long long on = now_ns();
    const long long off_at = on + (long long)ms * 1000000LL;
    const struct timespec until = {(time_t)(off_at / 1000000000LL), (long)(off_at % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
    const long long off_before = now_ns();
    if (ms > 0) {
        paint(display, window, gc, 0);
    }
    const long long off = now_ns();
    dprintf(report, "%lld %lld %lld %lld\n", on_before, on, off_before, off);
    sleep_ms(ms > 0 ? 4000 : 9000); /* stays on screen while the sampler reads it after the flash */
    XCloseDisplay(display);
    _exit(0);
}

/* Windows come and go while they are looked at (the last terminal's closing,
   the next one's opening): a request on one that is gone fails, and the
   caller sees it fail (XGetWindowAttributes returns 0, XGetImage NULL)
   instead of Xlib's ending the program. */
static int ignore_error(Display* display, XErrorEvent* error)
{
    (void)display;
    (void)error;
    return 0;
}

static int wait_for_no_window(void)
{
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        return 1;
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int tries = 0;
    while (largest_window(display, 0, &x, &y, &width, &height) != 0 && tries++ < 100) {
        sleep_ms(100);
    }
    XCloseDisplay(display);
    if (tries > 100) {
        fprintf(stderr, "a window of %dx%d is still on the screen\n", width, height);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    XSetErrorHandler(ignore_error);
    if (argc == 2 && strcmp(argv[1], "clear") == 0) {
        return wait_for_no_window();
    }
    const int reference = argc == 5 && strcmp(argv[1], "reference") == 0;
    if (!reference && !(argc == 4 && strcmp(argv[1], "terminal") == 0)) {
        fprintf(stderr,
                "usage: x_look terminal NAME FIFO\n"
                "       x_look clear\n"
                "       x_look reference NAME FIFO MS\n");
        return 2;
    }
    const char* name = argv[2];
    const char* fifo = argv[3];
    int report[2] = {-1, -1};
    pid_t painter = -1;
    if (reference) {
        if (mkfifo(fifo, 0600) != 0 || pipe(report) != 0) {
            perror(fifo);
            return 1;
        }
        painter = fork();
        if (painter == 0) {
            close(report[0]);
            paint_reference(fifo, atoi(argv[4]), report[1]);
        }
        close(report[1]);
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        print_failure(name, "no X display");
        return 1;
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    if (largest_window(display, 30000, &x, &y, &width, &height) == 0) {
        print_failure(name, "no window");
        return 1;
    }
    sleep_ms(1000); /* the terminal's first frames */
    struct x_screen screen = {display};
    const struct grabber grabber = {x_grab, &screen, 0};
    struct look_result result;
    int status = run_look(name, &grabber, x, y, width, height, fifo, &result);
    if (reference) {
        char line[128] = {0};
        long long on_before = 0;
        long long on = 0;
        long long off_before = 0;
        long long off = 0;
        if (read(report[0], line, sizeof line - 1) <= 0 ||
            sscanf(line, "%lld %lld %lld %lld", &on_before, &on, &off_before, &off) != 4) {
            fprintf(stderr, "%s: no report from the painter\n", name);
            status = 1;
        } else if (atoi(argv[4]) <= 0) {
            printf("|   left swapped; sampled onset %+.2f ms from the swap | | | | | | | | | |\n",
                   result.first_change_ns >= 0 ? (double)(result.first_change_ns - on) / 1e6 : 0.0);
            fflush(stdout);
        } else {
            const double painted = (double)(off - on) / 1e6;
            printf(
                "|   painted %.2f ms (each change done within %.2f / %.2f ms); sampled onset %+.2f ms "
                "from it, length error %+.2f ms | | | | | | | | | |\n",
                painted, (double)(on - on_before) / 1e6, (double)(off - off_before) / 1e6,
                result.first_change_ns >= 0 ? (double)(result.first_change_ns - on) / 1e6 : 0.0,
                result.flash_ms - painted);
            fflush(stdout);
        }
        kill(painter, SIGTERM);
        waitpid(painter, NULL, 0);
        unlink(fifo);
    }
    XCloseDisplay(display);
    return status;
}
