/*
 * Hands control to run_desktop and returns its exit status unchanged.
 */
#include "desktop_app.h"

int main() {
    return desktop::run_desktop();
}
