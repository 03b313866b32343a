/* Keys typed into a top-level window through the X test extension, and what reaches the screen after them, each
 * with its time on one clock: what a person's keyboard sends and what the person sees.
 *   key_paint TITLE GAP_MS QUIET_MS X,Y,W,H KEY...
 * gives the keyboard focus to the window titled TITLE (once it shows, within a minute), presses and releases each KEY
 * (an X key name, "a", "space", "Return", optionally after "ctrl+" or "shift+") GAP_MS after the one before (at least), then
 * waits until the screen was not painted for QUIET_MS (at most 60 s).
 * The X server reports every paint (the damage extension); WebKitGTK reports each as its whole window, so a paint
 * alone does not say what changed. After each batch of paints the rectangle X,Y,W,H of the screen is read back
 * (XGetImage), and a line is printed whenever its pixels changed: "ink <ms> <edge> <hash>", where edge is the
 * rightmost column (from X) holding a dark pixel, the right end of the typed text and its caret, or -1, and hash
 * is the rectangle's pixels hashed. Before each key "key <ms> <edge> <hash>" gives the same of the screen as the
 * key left. Times are milliseconds since the first key.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <string.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

#include "../../tests/desktop/x_window.h"

/* A window that went away while the tree was read is no error. */
static int ignore_error(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

static int damage_event;
static double start;
static double last_paint;
static int rx, ry, rw, rh;
static int edge;
static unsigned long long hash, shown_hash;

static XImage* image;
static XShmSegmentInfo shm;

/* The watched rectangle's image, read through shared memory (a few hundred microseconds, so that reading the screen
 * back does not hold up the keys). */
static int open_image(Display* d) {
    if (!XShmQueryExtension(d)) return 0;
    Screen* s = DefaultScreenOfDisplay(d);
    image = XShmCreateImage(d, DefaultVisualOfScreen(s), (unsigned)DefaultDepthOfScreen(s), ZPixmap, NULL, &shm,
                            (unsigned)rw, (unsigned)rh);
    if (!image || image->bits_per_pixel != 32) return 0;
    shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * (size_t)rh, IPC_CREAT | 0600);
    if (shm.shmid < 0) return 0;
    shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
    shm.readOnly = False;
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, NULL); /* freed once both sides detach */
    return 1;
}

/* Reads the watched rectangle back from the screen: its dark pixels' right edge and its hash. */
static void sample(Display* d) {
    if (!XShmGetImage(d, DefaultRootWindow(d), image, rx, ry, AllPlanes)) return;
    unsigned long long h = 1469598103934665603ULL;
    int right = -1;
    for (int y = 0; y < rh; y++) {
        const uint32_t* row = (const uint32_t*)(image->data + (size_t)y * (size_t)image->bytes_per_line);
        for (int x = 0; x < rw; x++) {
            uint32_t p = row[x] & 0xffffff;
            h = (h ^ p) * 1099511628211ULL;
            unsigned r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            if (x > right && (r * 299 + g * 587 + b * 114) / 1000 < 140) right = x;
        }
    }
    edge = right;
    hash = h;
}

/* Prints the paints that arrived until `until` (a time of now_ms). */
static void collect(Display* d, double until) {
    for (;;) {
        int painted = 0;
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != damage_event + XDamageNotify) continue;
            XDamageNotifyEvent* n = (XDamageNotifyEvent*)&e;
            if (n->area.x < rx + rw && n->area.x + n->area.width > rx && n->area.y < ry + rh &&
                n->area.y + n->area.height > ry)
                painted = 1;
            last_paint = now_ms();
        }
        if (painted && start != 0) {
            double at = now_ms();
            sample(d);
            if (hash != shown_hash) {
                shown_hash = hash;
                printf("ink %.3f %d %llx\n", at - start, edge, hash);
            }
        }
        double left = until - now_ms();
        if (left <= 0) return;
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, (int)(left + 1));
    }
}

static void send_key(Display* d, const char* spec) {
    int ctrl = 0, shift = 0;
    for (;;) {
        if (strncmp(spec, "ctrl+", 5) == 0) { ctrl = 1; spec += 5; continue; }
        if (strncmp(spec, "shift+", 6) == 0) { shift = 1; spec += 6; continue; }
        break;
    }
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(spec));
    KeyCode c = XKeysymToKeycode(d, XK_Control_L), s = XKeysymToKeycode(d, XK_Shift_L);
    if (ctrl) XTestFakeKeyEvent(d, c, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, s, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, s, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(d, c, False, CurrentTime);
    XFlush(d);
}

int main(int argc, char** argv) {
    if (argc < 6 || sscanf(argv[4], "%d,%d,%d,%d", &rx, &ry, &rw, &rh) != 4 || rw <= 0 || rh <= 0) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 3;
    XSetErrorHandler(ignore_error);
    int error_base;
    if (!XDamageQueryExtension(d, &damage_event, &error_base)) return 4;
    if (!open_image(d)) return 5;
    Window w = None;
    for (double until = now_ms() + 60000; w == None && now_ms() < until; usleep(100000))
        w = find(d, DefaultRootWindow(d), argv[1]);
    if (w == None) {
        fprintf(stderr, "no window titled %s\n", argv[1]);
        return 1;
    }
    double gap = atof(argv[2]), quiet = atof(argv[3]);
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    /* The root window's damage holds the paints of every window on it, the web view's own child windows too. */
    XDamageCreate(d, DefaultRootWindow(d), XDamageReportRawRectangles);
    XSync(d, False);
    collect(d, now_ms() + 300);  /* the focus change's own paints */
    start = now_ms();
    double at = start;
    for (int i = 5; i < argc; i++) {
        collect(d, at);
        sample(d);
        shown_hash = hash;
        printf("key %.3f %d %llx\n", now_ms() - start, edge, hash);
        send_key(d, argv[i]);
        /* GAP_MS after this key went, not after its planned time: a late key is not followed by a catching-up burst. */
        at = now_ms() + gap;
    }
    last_paint = now_ms();
    double limit = now_ms() + 60000;
    while (now_ms() < limit) {
        collect(d, now_ms() + 20);
        if (now_ms() - last_paint >= quiet) break;
    }
    XCloseDisplay(d);
    return 0;
}
