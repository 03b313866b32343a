/* Keys typed into a top-level window through the X test extension, and every paint of that window as the X server
 * reports it (the damage extension), each with its time: what a person's keyboard sends and what reaches the screen.
 *   key_paint TITLE GAP_MS QUIET_MS KEY...
 * gives the keyboard focus to the window titled TITLE (once it shows, within a minute), presses and releases each KEY (an X key name, "a", "space",
 * "Return", optionally after "ctrl+" or "shift+") GAP_MS after the one before, then waits until the window was not
 * painted for QUIET_MS (at most 60 s). Prints one line per key sent ("key <ms>") and per painted rectangle
 * ("paint <ms> <x> <y> <width> <height>"), times in milliseconds since the first key.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdio.h>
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

/* Prints the paints that arrived until `until` (a time of now_ms). */
static void collect(Display* d, double until) {
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != damage_event + XDamageNotify) continue;
            XDamageNotifyEvent* n = (XDamageNotifyEvent*)&e;
            last_paint = now_ms();
            if (start == 0) continue; /* before the first key */
            printf("paint %.3f %d %d %d %d\n", last_paint - start, n->area.x, n->area.y, n->area.width, n->area.height);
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
    if (argc < 5) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 3;
    XSetErrorHandler(ignore_error);
    int error_base;
    if (!XDamageQueryExtension(d, &damage_event, &error_base)) return 4;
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
    for (int i = 4; i < argc; i++) {
        double at = start + (i - 4) * gap;
        collect(d, at);
        printf("key %.3f\n", now_ms() - start);
        send_key(d, argv[i]);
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
