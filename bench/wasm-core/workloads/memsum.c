// Checksums a 4 MiB buffer many times: loads and stores dominate.
static unsigned char buf[4 << 20];

unsigned run(void) {
    unsigned x = 7;
    for (unsigned i = 0; i < sizeof buf; ++i) {
        x = x * 1103515245u + 12345u;
        buf[i] = (unsigned char)(x >> 16);
    }
    unsigned a = 1, b = 0;
    for (int round = 0; round < 20; ++round) {
        for (unsigned i = 0; i < sizeof buf; ++i) {
            a = (a + buf[i]) % 65521u;
            b = (b + a) % 65521u;
        }
    }
    return (b << 16) | a;
}
