// A CoreMark-class mixed workload written for this benchmark: linked-list search, reversal and merge sort,
// small integer matrix arithmetic, a switch-driven state machine scanning text for numbers, and a CRC-16
// over everything, iterated. Its shape is ordinary embedded C, not the engine's fused patterns.

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

// Feeds v in from its low bit and always takes 32 steps, so a 16-bit value also mixes in its upper
// zero bits.
static u16 crc16(u16 crc, u32 v) {
    for (int i = 0; i < 32; ++i) {
        u16 bit = (u16)((crc ^ v) & 1);
        v >>= 1;
        crc >>= 1;
        if (bit) crc ^= 0xA001;
    }
    return crc;
}

// --- lists ---
struct node {
    struct node* next;
    short data;
    short index;
};
#define NODES 256
static struct node pool[NODES];

// Relinks the one static pool, so a new call destroys the list built before it. Filling from the
// last slot down makes pool[0] the head and leaves the indexes ascending. The shift by 17 leaves
// 15 bits, so data lies in 0..32767.
static struct node* list_build(u32 seed) {
    struct node* head = 0;
    for (int i = NODES - 1; i >= 0; --i) {
        seed = seed * 1103515245u + 12345u;
        pool[i].data = (short)(seed >> 17);
        pool[i].index = (short)i;
        pool[i].next = head;
        head = &pool[i];
    }
    return head;
}
static struct node* list_reverse(struct node* l) {
    struct node* out = 0;
    while (l) {
        struct node* n = l->next;
        l->next = out;
        out = l;
        l = n;
    }
    return out;
}
// Returns the first match in list order, or null when there is none; with duplicate data that can
// be an earlier node than the one the value was taken from.
static struct node* list_find(struct node* l, short data) {
    while (l && l->data != data) l = l->next;
    return l;
}
// Both shorts are promoted to int before the subtraction, so the difference cannot overflow.
static int by_data(const struct node* a, const struct node* b) { return a->data - b->data; }
static int by_index(const struct node* a, const struct node* b) { return a->index - b->index; }
// Relinks the nodes in place and needs at least one node, since tail is written through after each
// pass. Run length k doubles per pass: the 256 nodes take eight passes, k = 1 to 128, with 128
// merges in the first and one in the last.
static struct node* list_sort(struct node* l, int (*cmp)(const struct node*, const struct node*)) {
    // Bottom-up merge sort.
    for (int k = 1;; k *= 2) {
        struct node *p = l, *tail = 0, *head = 0;
        int merges = 0;
        while (p) {
            ++merges;
            struct node* q = p;
            int psize = 0;
            for (int i = 0; i < k && q; ++i, q = q->next) ++psize;
            // Only an upper bound: the second run may be shorter, and then q becoming null ends
            // it.
            int qsize = k;
            while (psize > 0 || (qsize > 0 && q)) {
                struct node* e;
                if (psize == 0) {
                    e = q, q = q->next, --qsize;
                } else if (qsize == 0 || !q || cmp(p, q) <= 0) {
                    e = p, p = p->next, --psize;
                } else {
                    e = q, q = q->next, --qsize;
                }
                if (tail) tail->next = e;
                else head = e;
                tail = e;
            }
            // q has stopped just past the second run, which is where the next pair starts.
            p = q;
        }
        tail->next = 0;
        l = head;
        if (merges <= 1) return l;
    }
}

// --- matrices ---
#define N 24
static short ma[N * N], mb[N * N];
static int mc[N * N];

// With k at most 1999, an entry of ma is at most 4095 + 1999 = 6094 and one of mb at most 255, so
// a sum of 24 products stays below 37.3 million and fits an int.
static u32 matrix_round(u32 seed, short k) {
    for (int i = 0; i < N * N; ++i) {
        seed = seed * 1664525u + 1013904223u;
        ma[i] = (short)(seed >> 20);
        mb[i] = (short)((seed >> 8) & 0xFF);
    }
    for (int i = 0; i < N * N; ++i) ma[i] = (short)(ma[i] + k);
    u32 sum = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            int acc = 0;
            for (int x = 0; x < N; ++x) acc += ma[i * N + x] * mb[x * N + j];
            mc[i * N + j] = acc;
            sum += (u32)((acc >> 2) & 0xF) + (u32)(acc & 0x7F);
        }
    return sum;
}

// --- state machine ---
enum state { START, INT, FLOAT, EXP, SIGNED_EXP, INVALID, DONE };
static u8 text[512];

static void text_build(u32 seed) {
    static const char* words[] = {"5012", "1234", "-874", "+122", "35.54", ".1234", "-110.7", "1.5E+11",
                                  "-1.2E-3", "2.0E7", "T0.3e-1F", "-T.T++Tq", "1T3.4e4z", "34.0e-T^"};
    int at = 0;
    // The longest word has 8 characters, so the last one can start at 499 and end with its comma
    // at 507, leaving 508 for the terminator. The comma after every word is what makes scan count
    // it.
    while (at < (int)sizeof text - 12) {
        seed = seed * 69069u + 1u;
        const char* w = words[(seed >> 16) % 14];
        while (*w) text[at++] = (u8)*w++;
        text[at++] = ',';
    }
    text[at] = 0;
}
static int is_digit(u8 c) { return c >= '0' && c <= '9'; }
// Adds one to counts at the state each word ends in, on top of what the caller passed. For
// "-1.2E-3" the sign stays in START, then INT, FLOAT, SIGNED_EXP and EXP follow: four transitions.
// The reset at a comma is not counted.
static u32 scan(u32 counts[7]) {
    enum state s = START;
    u32 transitions = 0;
    for (const u8* p = text; *p; ++p) {
        u8 c = *p;
        if (c == ',') {
            ++counts[s];
            s = START;
            continue;
        }
        enum state next = s;
        switch (s) {
            case START:
                if (is_digit(c)) next = INT;
                else if (c == '+' || c == '-') next = START;
                else if (c == '.') next = FLOAT;
                else next = INVALID;
                break;
            case INT:
                if (c == '.') next = FLOAT;
                else if (!is_digit(c)) next = INVALID;
                break;
            case FLOAT:
                if (c == 'E' || c == 'e') next = SIGNED_EXP;
                else if (!is_digit(c)) next = INVALID;
                break;
            case SIGNED_EXP:
                next = (c == '+' || c == '-') ? EXP : INVALID;
                break;
            case EXP:
                if (!is_digit(c)) next = INVALID;
                break;
            // INVALID has no way out except the comma that ends the word.
            default: break;
        }
        transitions += next != s;
        s = next;
    }
    return transitions;
}

unsigned run(void) {
    u16 crc = 0;
    u32 seed = 7;
    for (int iter = 0; iter < 2000; ++iter) {
        struct node* l = list_build(seed + (u32)iter);
        for (int f = 0; f < 8; ++f) {
            // The value comes from the pool that the list links in full, so the search always
            // finds a node.
            struct node* hit = list_find(l, (short)(pool[(iter * 31 + f * 17) % NODES].data));
            crc = crc16(crc, hit ? (u32)hit->index : 0xFFFFu);
        }
        l = list_reverse(l);
        l = list_sort(l, by_data);
        crc = crc16(crc, (u32)(u16)l->data);
        l = list_sort(l, by_index);
        crc = crc16(crc, (u32)l->index);
        crc = crc16(crc, matrix_round(seed ^ (u32)iter, (short)iter));
        // Iteration 0 fills the text before the first scan; the three iterations after each build
        // scan the same text again.
        if (iter % 4 == 0) text_build(seed + (u32)iter);
        u32 counts[7] = {0};
        crc = crc16(crc, scan(counts));
        for (int k = 0; k < 7; ++k) crc = crc16(crc, counts[k]);
        // Feeding the checksum into the seed makes each iteration depend on the results of those
        // before it.
        seed = seed * 2654435761u + crc;
    }
    return crc;
}
