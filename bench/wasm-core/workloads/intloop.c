// Integer arithmetic in a tight loop.
unsigned run(void) {
    unsigned x = 1, acc = 0;
    for (unsigned i = 0; i < 200000000u; ++i) {
        x = x * 1664525u + 1013904223u;
        acc += (x >> 7) ^ i;
    }
    return acc;
}
