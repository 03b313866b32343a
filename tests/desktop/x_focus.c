/* The X keyboard focus, as a person's other window would take it and as a test reads it back.
 *   x_focus away          gives the focus to a window of this helper's own (kept for a moment), away from all others
 *   x_focus title         prints the title of the top-level window that holds the focus (nothing when none)
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int titled(Display* d, Window w, char** name) { return XFetchName(d, w, name) && *name; }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 3;
    if (strcmp(argv[1], "away") == 0) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
        XStoreName(d, w, "elsewhere");
        XMapWindow(d, w);
        XSync(d, False);
        usleep(200000);
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        XSync(d, False);
        printf("%lu\n", (unsigned long)w);
        fflush(stdout);
        pause(); /* the window lives until the test ends this helper */
        return 0;
    }
    Window focus;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    /* Walk up from the focused window to the first one with a title. */
    while (focus != None && focus != PointerRoot && focus != DefaultRootWindow(d)) {
        char* name = NULL;
        if (titled(d, focus, &name)) {
            printf("%s\n", name);
            XFree(name);
            break;
        }
        Window root, parent, *kids = NULL;
        unsigned int n = 0;
        if (!XQueryTree(d, focus, &root, &parent, &kids, &n)) break;
        if (kids) XFree(kids);
        focus = parent;
    }
    XCloseDisplay(d);
    return 0;
}
