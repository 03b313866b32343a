/* Keys typed into a top-level window as a person's keyboard would, through the X test extension.
 *   x_keys TITLE KEY...   gives the keyboard focus to the window titled TITLE, then presses and releases each KEY
 *                         in turn; a KEY is an X key name ("Tab", "Return"), optionally after "shift+" or "ctrl+"
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "x_window.h"

static void tap(Display* d, KeySym sym, int down) {
    KeyCode code = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, code, down, CurrentTime);
    XSync(d, False);
    usleep(50000);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 3;
    Window w = find(d, DefaultRootWindow(d), argv[1]);
    if (w == None) {
        fprintf(stderr, "no window titled %s\n", argv[1]);
        return 4;
    }
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    usleep(200000);
    for (int i = 2; i < argc; i++) {
        const char* key = argv[i];
        KeySym modifier = NoSymbol;
        if (strncmp(key, "shift+", 6) == 0) modifier = XK_Shift_L, key += 6;
        else if (strncmp(key, "ctrl+", 5) == 0) modifier = XK_Control_L, key += 5;
        KeySym sym = XStringToKeysym(key);
        if (sym == NoSymbol) {
            fprintf(stderr, "no key called %s\n", key);
            return 5;
        }
        if (modifier != NoSymbol) tap(d, modifier, True);
        tap(d, sym, True);
        tap(d, sym, False);
        if (modifier != NoSymbol) tap(d, modifier, False);
    }
    XCloseDisplay(d);
    return 0;
}
