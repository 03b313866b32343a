// Sorting: quicksort of a pseudo-random array.
#define N (1 << 20)
static int data[N];

// Recursing into the smaller part and looping on the larger one at least halves the range per
// call, so the depth stays near 20 for 1 << 20 elements.
static void quicksort(int* a, int lo, int hi) {
    while (lo < hi) {
        int pivot = a[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot) i++;
            while (a[j] > pivot) j--;
            if (i <= j) { int t = a[i]; a[i] = a[j]; a[j] = t; i++; j--; }
        }
        if (j - lo < hi - i) { quicksort(a, lo, j); lo = i; }
        else { quicksort(a, i, hi); hi = j; }
    }
}

unsigned run(void) {
    unsigned x = 12345;
    for (int i = 0; i < N; ++i) { x = x * 1664525u + 1013904223u; data[i] = (int)(x >> 1); }
    quicksort(data, 0, N - 1);
    unsigned h = 0;
    for (int i = 0; i < N; i += 997) h = h * 31u + (unsigned)data[i];
    // A result of 0 reports an unsorted array; the hash alone samples only every 997th element.
    for (int i = 1; i < N; ++i) if (data[i - 1] > data[i]) return 0;
    return h;
}
