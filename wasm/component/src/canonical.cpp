/*
 * Converts component-level values (`Val`) to and from the core WebAssembly form, either as flat
 * core values or as bytes in the guest's linear memory. The entry points at the end handle a
 * call's parameters and results. They pass values flat when few enough core values are needed, and
 * otherwise through a tuple in memory. Flat work recurses in `lift_flat` and `lower_flat`, memory
 * work in `load` and `store`, and both share the string, list and handle helpers. `AbiContext`
 * carries the memory, string encoding, handle table and lent handles, and `end_lends` must run
 * once the call is over.
 */
#include "wasm/component/canonical.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "platform/utf8.h"

namespace wasm::component {

namespace {

// Both limits are 268435455 and count bytes, not characters or elements. Lengths below 2^28 also
// leave bit 31 free for `kUtf16Tag`.
constexpr uint64_t kMaxStringBytes = (1u << 28) - 1;
constexpr uint64_t kMaxListBytes = (1u << 28) - 1;
constexpr uint32_t kUtf16Tag = 1u << 31;

// Errors made here carry a trap code, which sets them apart from those of `internal`. This one is
// used where the guest's data or the size of a request breaks a rule, `internal` where the host's
// value, the types or the context do not fit.
std::unexpected<Error> trap(std::string msg) {
    Error e(std::move(msg));
    e.trap = TrapCode::Host;
    return std::unexpected(std::move(e));
}

std::unexpected<Error> internal(std::string msg) {
    return std::unexpected(Error(std::move(msg)));
}

// Rounds up to a multiple of `a`, which must not be zero: 17 with alignment 4 gives 20 / 4 * 4 =
// 20. Working in 64 bits keeps an address near 4 GiB from wrapping to a low one.
uint64_t align_to(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

// A NaN has all exponent bits set and a nonzero fraction, so infinity (0x7F800000) passes through
// unchanged. The sign and payload of a NaN are dropped: 0xFFC00001 becomes 0x7fc00000.
uint32_t canon_nan32(uint32_t b) {
    return ((b & 0x7F800000u) == 0x7F800000u && (b & 0x007FFFFFu)) ? 0x7fc00000u : b;
}
uint64_t canon_nan64(uint64_t b) {
    return ((b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull))
               ? 0x7ff8000000000000ull
               : b;
}

// Gives the four variant-like kinds one shape, so that loading, storing and flattening need a
// single code path. The position in the vector is the discriminant, so the order here is part of
// the binary format: none is 0 and some is 1, ok is 0 and error is 1.
std::vector<Case> cases_of(const ValType& t) {
    switch (t.kind) {
        case Kind::Variant:
            return t.cases;
        case Kind::Option:
            return {{"none", nullptr}, {"some", t.elems.at(0)}};
        case Kind::Result:
            return {{"ok", t.ok}, {"error", t.err}};
        case Kind::Enum: {
            // Enum cases stay without name and type, because callers use just their number and the
            // absence of a payload.
            std::vector<Case> cs(t.labels.size());
            return cs;
        }
        default:
            return {};
    }
}

// The largest discriminant is `n - 1`, so 256 cases still fit in one byte (0 to 255) while 257
// need two.
uint32_t disc_size(size_t n) {
    return n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4;
}

// The payload starts at the same offset whichever case is active, so its alignment must suit the
// strictest case. Cases without a payload do not count, and with none at all the result is 1.
uint32_t max_case_align(const std::vector<Case>& cs) {
    uint32_t a = 1;
    for (const auto& c : cs)
        if (c.type) a = std::max(a, alignment(*c.type));
    return a;
}

std::unexpected<Error> bad_discriminant(const ValType& t, uint64_t d) {
    if (t.kind == Kind::Option) return trap("invalid option discriminant");
    return trap("unexpected discriminant: " + std::to_string(d));
}

// The span describes the memory as it is now. A guest allocation can move the memory, so a span
// taken before `guest_alloc` must not be used after it.
Result<std::span<uint8_t>> mem(AbiContext& cx) {
    if (!cx.memory) return internal("canonical option `memory` is required to pass this value");
    return cx.memory->bytes();
}

bool in_bounds(std::span<uint8_t> m, uint64_t ptr, uint64_t len) {
    // Compares against the space left instead of computing `ptr + len`, which could overflow. With
    // 65536 bytes, pointer 65532 and length 8, there are 4 bytes left, so the range is refused. An
    // empty range exactly at the end is accepted.
    return ptr <= m.size() && len <= m.size() - ptr;
}

// Puts the value together byte by byte in little-endian order, so neither the host's byte order
// nor the alignment of `ptr` matters: bytes 34 12 give 0x1234. The caller must have checked the
// bounds, and `n` may be at most 8.
uint64_t load_int(std::span<uint8_t> m, uint32_t ptr, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(m[ptr + i]) << (8 * i);
    return v;
}

// Writes the low `n` bytes and drops the rest, which lets a sign-extended -2 be stored in one byte
// as 0xFE. As with `load_int`, the caller checks the bounds first.
void store_int(std::span<uint8_t> m, uint32_t ptr, uint32_t n, uint64_t v) {
    for (uint32_t i = 0; i < n; ++i) m[ptr + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Translates a type's resource id through the context's map if it has an entry, and otherwise uses
// the id as it stands. Lowering and lifting both go through here, so that a handle is looked up
// under the same id it was inserted with.
uint64_t resolve(const AbiContext& cx, const ResourceId& r) {
    if (cx.resources) {
        auto it = cx.resources->find(r.id);
        if (it != cx.resources->end()) return it->second.id;
    }
    return r.id;
}

// Accepts Unicode scalar values: up to 0x10FFFF without the surrogates 0xD800 to 0xDFFF. Callers
// with a host value replace the trap by an internal error, since the guest is not at fault there.
Result<uint32_t> check_char(uint64_t c) {
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF))
        return trap("invalid `char` value " + std::to_string(c));
    return static_cast<uint32_t>(c);
}

// Asks the guest for a new block; old pointer and old size are 0 because nothing is being resized.
// This can run guest code and grow the memory, so spans and raw pointers into it must be taken
// again afterwards.
Result<uint32_t> guest_alloc(AbiContext& cx, uint32_t align, uint64_t size) {
    if (!cx.memory) return internal("canonical option `memory` is required to pass this value");
    if (size > 0xFFFFFFFFull) return trap("allocation size too large");
    auto p = cx.memory->realloc(0, 0, align, static_cast<uint32_t>(size));
    if (!p) return std::unexpected(p.error());
    // The pointer comes from the guest, so alignment and range are checked before anything is
    // written through it. The range check reads `bytes()` anew, to see the size after a possible
    // growth.
    if (*p % align != 0) return trap("realloc return: result not aligned");
    if (!in_bounds(cx.memory->bytes(), *p, size)) return trap("realloc return: beyond end of memory");
    return *p;
}

// Compares the outer kind alone. Fields, payloads and unpacked elements are checked when the
// recursion reaches them.
Result<void> check_kind(const Val& v, const ValType& t) {
    if (v.kind != t.kind)
        return internal(std::string("value of kind `") + to_string(v.kind) + "` given for type `" +
                        to_string(t) + "`");
    return {};
}

// `tagged` is a length in code units whose meaning depends on the encoding: bytes for UTF-8,
// two-byte units for UTF-16. For the mixed encoding, bit 31 tells UTF-16 units from Latin-1 bytes.
// The result is held as UTF-8 in each case.
Result<Val> load_string_from_range(AbiContext& cx, uint32_t ptr, uint32_t tagged) {
    uint32_t align = 1;
    uint64_t byte_len = tagged;
    enum { U8, U16, L1 } enc = U8;
    switch (cx.encoding) {
        case StringEncoding::Utf8:
            break;
        case StringEncoding::Utf16:
            align = 2;
            byte_len = 2ull * tagged;
            enc = U16;
            break;
        case StringEncoding::Latin1Utf16:
            align = 2;
            if (tagged & kUtf16Tag) {
                // The XOR clears the tag bit that was just tested: 0x80000005 means 5 units, or 10
                // bytes. The product is formed in 64 bits so that a huge length cannot wrap to a
                // small one.
                byte_len = 2ull * (tagged ^ kUtf16Tag);
                enc = U16;
            } else {
                enc = L1;
            }
            break;
    }

    auto m = mem(cx);
    if (!m) return std::unexpected(m.error());
    // This has to come before the pointer `p` is formed and before anything is reserved, as it
    // bounds both the reads and the size of the host copy.
    if (byte_len > kMaxStringBytes || !in_bounds(*m, ptr, byte_len))
        return trap("string pointer/length out of bounds of memory");
    if (ptr % align != 0) return trap("string pointer is not aligned");
    const uint8_t* p = m->data() + ptr;
    Val v = Val::string({});
    if (enc == U8) {
        v.s.assign(reinterpret_cast<const char*>(p), byte_len);
        // The check runs on the host's copy, so the bytes that were checked are the bytes that are
        // returned.
        if (!platform::utf8::valid(v.s)) return trap("invalid utf-8 sequence in string");
    } else if (enc == L1) {
        v.s.reserve(byte_len);
        // A Latin-1 byte has the same number as its code point, so it can be appended directly.
        // Bytes from 0x80 up take two bytes in UTF-8, which makes the reserved size a lower bound.
        for (uint64_t i = 0; i < byte_len; ++i) platform::utf8::append(v.s, p[i]);
    } else {
        uint64_t units = byte_len / 2;
        v.s.reserve(units);
        for (uint64_t i = 0; i < units; ++i) {
            uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
            if (u >= 0xD800 && u <= 0xDBFF) {
                // A high surrogate in the last unit has no partner. Testing this first also keeps
                // the read of `lo` inside the checked range.
                if (i + 1 >= units) return trap("invalid utf-16 sequence in string");
                uint32_t lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
                if (lo < 0xDC00 || lo > 0xDFFF) return trap("invalid utf-16 sequence in string");
                // Each surrogate holds ten bits of the code point above 0x10000. For D83D DE00:
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra `++i` then skips the low
                // half, which is already used.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                // A low surrogate that arrives here was not preceded by a high one, since the
                // branch above consumes proper pairs.
                return trap("invalid utf-16 sequence in string");
            }
            platform::utf8::append(v.s, u);
        }
    }
    return v;
}

// Copies a host string into the guest; gives the pointer and the (tagged) length in code units.
Result<std::pair<uint32_t, uint32_t>> store_string_into_range(AbiContext& cx, const std::string& s) {
    // The loops below read continuation bytes at `s[i + 1]` to `s[i + 3]` without checking the
    // length, so they depend on this validation.
    if (!platform::utf8::valid(s)) return internal("host string is not valid UTF-8");
    if (cx.encoding == StringEncoding::Utf8) {
        if (s.size() > kMaxStringBytes) return trap("string content too long");
        auto p = guest_alloc(cx, 1, s.size());
        if (!p) return std::unexpected(p.error());
        // The destination is computed after `guest_alloc`, when the memory has its final place. An
        // empty string still gets a pointer from the guest but copies nothing.
        if (!s.empty()) std::memcpy(cx.memory->bytes().data() + *p, s.data(), s.size());
        return std::pair{*p, static_cast<uint32_t>(s.size())};
    }
    // Count code points and UTF-16 code units of the (valid) UTF-8 in one pass: a lead byte starts a code
    // point, a four-byte one needs a surrogate pair.
    uint64_t code_points = 0, units = 0;
    bool latin1 = true;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        // Bytes of the form 10xxxxxx continue a code point that was already counted. C3 A9 gives
        // one code point and one unit, F0 9F 98 80 one code point and two units.
        if ((c & 0xC0) == 0x80) continue;
        ++code_points;
        units += c >= 0xF0 ? 2 : 1;
        // Two-byte sequences with lead 0xC2 or 0xC3 are U+0080..U+00FF.
        if (c >= 0xC4) latin1 = false;
    }
    // Latin-1 takes half the space of UTF-16, so the mixed encoding uses it when no code point
    // exceeds U+00FF. The returned length then has bit 31 clear, which is how
    // `load_string_from_range` recognises it.
    if (cx.encoding == StringEncoding::Latin1Utf16 && latin1) {
        if (code_points > kMaxStringBytes) return trap("string content too long");
        // Alignment 2 is used for Latin-1 bytes too, because in this encoding the reader checks
        // for it whichever form the string has.
        auto p = guest_alloc(cx, 2, code_points);
        if (!p) return std::unexpected(p.error());
        uint8_t* out = cx.memory->bytes().data() + *p;
        // Bytes below 0x80 are copied as they are, and other lead bytes can only be C2 or C3 here.
        // C3 A9 becomes (0x03 << 6) | 0x29 = 0xE9.
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = s[i];
            if (c < 0x80) {
                *out++ = c;
            } else {
                *out++ =
                    static_cast<uint8_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
                ++i;
            }
        }
        return std::pair{*p, static_cast<uint32_t>(code_points)};
    }
    if (2 * units > kMaxStringBytes) return trap("string content too long");
    auto p = guest_alloc(cx, 2, 2 * units);
    if (!p) return std::unexpected(p.error());
    // This raw pointer stays valid through the loop because nothing in it calls the guest. The
    // `units` counted above must match the number of `put` calls exactly, since the block has room
    // for just that many.
    uint8_t* out = cx.memory->bytes().data() + *p;
    auto put = [&](uint32_t u) {
        *out++ = static_cast<uint8_t>(u);
        *out++ = static_cast<uint8_t>(u >> 8);
    };
    // Decodes one code point per round; the lead byte decides how many bytes it takes, and `i`
    // moves past all of them.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if (c < 0xE0) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            i += 2;
        } else if (c < 0xF0) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            i += 3;
        } else {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
            i += 4;
        }
        // Code points above U+FFFF become a surrogate pair, the reverse of the loading code:
        // 0x1F600 less 0x10000 is 0xF600, which splits into 0xD800 + 0x3D = D83D and 0xDC00 +
        // 0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    uint32_t len = static_cast<uint32_t>(units);
    // Marks the length as UTF-16 units. The limit checked above keeps `units` far below bit 31, so
    // the tag cannot collide with the length.
    if (cx.encoding == StringEncoding::Latin1Utf16) len |= kUtf16Tag;
    return std::pair{*p, len};
}

// Canonicalises the NaNs among packed floats (little-endian).
void canon_packed_nans(uint8_t* to, size_t bytes, Kind elem) {
    // `bytes` must be a multiple of the element size, or the last round would read past the end.
    // Kinds other than the two floats are left alone, so callers need not test for them.
    if (elem == Kind::F32) {
        for (size_t i = 0; i < bytes; i += 4) {
            uint32_t b = static_cast<uint32_t>(load_int({to, bytes}, static_cast<uint32_t>(i), 4));
            // Writes back just the values that change, so an array without NaNs is read but not
            // written.
            if (canon_nan32(b) != b) store_int({to, bytes}, static_cast<uint32_t>(i), 4, canon_nan32(b));
        }
    } else if (elem == Kind::F64) {
        for (size_t i = 0; i < bytes; i += 8) {
            uint64_t b = load_int({to, bytes}, static_cast<uint32_t>(i), 8);
            if (canon_nan64(b) != b) store_int({to, bytes}, static_cast<uint32_t>(i), 8, canon_nan64(b));
        }
    }
}

// Copies packed list elements, canonicalising NaNs of floats.
void copy_packed(uint8_t* to, const uint8_t* from, size_t bytes, Kind elem) {
    // An empty vector may give a null data pointer, which `memcpy` must not be passed even for a
    // length of 0.
    if (bytes == 0) return;
    std::memcpy(to, from, bytes);
    canon_packed_nans(to, bytes, elem);
}

// Builds a packed list for plain numbers and a list of separate `Val` items for other elements.
// Callers thus have to accept both forms, for which `list_size` and `list_at` give a common view.
Result<Val> load_list_from_range(AbiContext& cx, uint32_t ptr, uint32_t length, const ValType& elem) {
    uint64_t size = elem_size(elem);
    auto m = mem(cx);
    if (!m) return std::unexpected(m.error());
    if (ptr % alignment(elem) != 0) return trap("list pointer is not aligned");
    // The product cannot overflow, as both factors fit in 32 bits and `size` is held in 64. The
    // limit is checked before any host memory is set aside for the elements.
    if (size * length > kMaxListBytes || !in_bounds(*m, ptr, size * length))
        return trap("list pointer/length out of bounds of memory");
    Val v = Val::list({});
    if (packable(elem.kind)) {
        // Numbers: one copy of the whole range.
        v.packed_elem = elem.kind;
        v.packed.assign(m->data() + ptr, m->data() + ptr + size * length);
        // Works on the host's copy, so the guest's own memory keeps its NaN bits.
        canon_packed_nans(v.packed.data(), v.packed.size(), elem.kind);
        return v;
    }
    v.items.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        // The start and the size of the elements keep each address aligned, which `load` relies on
        // but does not check. An element may itself be a string or list elsewhere in memory, and
        // `load` checks that range separately.
        auto e = load(cx, static_cast<uint32_t>(ptr + i * size), elem);
        if (!e) return std::unexpected(e.error());
        v.items.push_back(std::move(*e));
    }
    return v;
}

// Accepts packed and unpacked lists and returns the guest pointer with the number of elements, not
// bytes. The limit is tested before the allocation, so a list that is too long does not call into
// the guest.
Result<std::pair<uint32_t, uint32_t>> store_list_into_range(AbiContext& cx, const Val& v,
                                                            const ValType& elem) {
    uint64_t size = elem_size(elem);
    if (v.is_packed()) {
        // Packed bytes are copied without conversion, so the element kind must match exactly and
        // the bytes must form whole elements. Otherwise the element count below would be wrong.
        if (v.packed_elem != elem.kind || v.packed.size() % size != 0)
            return internal(std::string("packed list of `") + to_string(v.packed_elem) +
                            "` given for type `list<" + to_string(elem) + ">`");
        if (v.packed.size() > kMaxListBytes) return trap("list content too long");
        auto p = guest_alloc(cx, alignment(elem), v.packed.size());
        if (!p) return std::unexpected(p.error());
        copy_packed(cx.memory->bytes().data() + *p, v.packed.data(), v.packed.size(), elem.kind);
        // Converts bytes to elements: 12 packed bytes of a four-byte kind give a length of 3.
        return std::pair{*p, static_cast<uint32_t>(v.packed.size() / size)};
    }
    if (size * v.items.size() > kMaxListBytes) return trap("list content too long");
    // The list's own block is allocated before its elements are stored. Strings or lists inside
    // the elements then get blocks of their own, and their pointers are written into this one.
    auto p = guest_alloc(cx, alignment(elem), size * v.items.size());
    if (!p) return std::unexpected(p.error());
    if (packable(elem.kind)) {
        // Numbers one by one, without a call per element.
        auto m = cx.memory->bytes();
        for (size_t i = 0; i < v.items.size(); ++i) {
            // Items of an unpacked list can differ in kind, so each is checked before its bits are
            // taken from `u`. A mismatch returns early, with earlier elements already written to
            // the guest's block.
            if (auto k = check_kind(v.items[i], elem); !k) return std::unexpected(k.error());
            // The span `m` can be kept for the whole loop, unlike in the general loop below,
            // because no element here needs a guest allocation.
            uint64_t bits = v.items[i].u;
            if (elem.kind == Kind::F32) bits = canon_nan32(static_cast<uint32_t>(bits));
            if (elem.kind == Kind::F64) bits = canon_nan64(bits);
            store_int(m, static_cast<uint32_t>(*p + i * size), static_cast<uint32_t>(size), bits);
        }
        return std::pair{*p, static_cast<uint32_t>(v.items.size())};
    }
    for (size_t i = 0; i < v.items.size(); ++i) {
        // `store` fetches the memory again itself, so an element that makes the guest's memory
        // move does no harm to the next one.
        auto r = store(cx, v.items[i], elem, static_cast<uint32_t>(*p + i * size));
        if (!r) return std::unexpected(r.error());
    }
    return std::pair{*p, static_cast<uint32_t>(v.items.size())};
}

// Enters the resource in the handle table and gives the guest the index. The exception is a borrow
// passed to the implementing instance: it gets the representation itself, and no table entry is
// made.
Result<uint32_t> lower_handle(AbiContext& cx, const Val& v, const ValType& t) {
    if (!cx.handles) return internal("no handle table for a resource handle");
    Handle h;
    h.resource = resolve(cx, t.resource);
    h.rep = static_cast<uint32_t>(v.u);
    h.own = t.kind == Kind::Own;
    // The instance that implements the resource only needs the representation of what it is lent.
    if (!h.own && cx.implemented && cx.implemented->count(h.resource)) return h.rep;
    auto idx = cx.handles->insert(h);
    if (!idx) return std::unexpected(idx.error());
    return *idx;
}

// Turns a guest's index back into a representation. An own handle leaves the table, as ownership
// moves to the receiver, while a borrow leaves the handle in place and counts it as lent.
Result<Val> lift_handle(AbiContext& cx, uint64_t index, const ValType& t) {
    if (!cx.handles) return internal("no handle table for a resource handle");
    uint64_t rid = resolve(cx, t.resource);
    auto h = cx.handles->get(static_cast<uint32_t>(index), rid);
    // The lookup includes the resolved resource id, and the index comes from the guest, so a
    // failed lookup is reported as a trap.
    if (!h) return trap(h.error().message);
    if (t.kind == Kind::Own) {
        // Tested before `remove`, so that a refused transfer leaves the borrowed handle in the
        // table.
        if (!(*h)->own) return trap("cannot lift an own handle from a borrowed resource");
        auto removed = cx.handles->remove(static_cast<uint32_t>(index), rid);
        if (!removed) return trap(removed.error().message);
        return Val::own(removed->rep);
    }
    // The handle stays, lent until the call returns.
    ++(*h)->lends;
    // Remembered so that `end_lends` can undo the count. A handle passed twice in one call is
    // listed twice and has its lend ended twice.
    cx.lent.push_back(static_cast<uint32_t>(index));
    return Val::borrow((*h)->rep);
}

// Reads the next flat value, which must have the core type `want`.
Result<wasm::Value> next(std::span<const wasm::Value> flat, size_t& pos, uint8_t want) {
    // Running out of values or meeting another core type means that the caller's values do not fit
    // the signature, so this is an internal error and not a trap. `pos` is shared across the
    // recursion and advances by one value per read.
    if (pos >= flat.size()) return internal("too few core values for the component type");
    wasm::Value v = flat[pos++];
    if (static_cast<uint8_t>(v.type) != want)
        return internal("core value of the wrong type for the component type");
    return v;
}

wasm::Value make_core(uint8_t type, uint64_t bits) {
    wasm::Value v;
    v.type = static_cast<wasm::ValType>(type);
    // The 32-bit types i32 (0x7F) and f32 (0x7D) keep the low half alone. This lets a value that
    // travelled in an i64 slot be turned back into its own type.
    v.bits = type == 0x7F || type == 0x7D ? (bits & 0xFFFFFFFFull) : bits;
    return v;
}

}  // namespace

// Keeps the float's bit pattern in `u` without changing it. NaNs are made canonical later, when
// the value is stored or lowered.
Val Val::f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return {Kind::F32, b, {}, {}, 0};
}
Val Val::f64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return {Kind::F64, b, {}, {}, 0};
}
// Reinterprets the low 32 bits without looking at `kind`, so the caller must know that this is an
// F32.
float Val::as_f32() const {
    uint32_t b = static_cast<uint32_t>(u);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}
double Val::as_f64() const {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}
// The case number goes into `disc` and the payload, if there is one, becomes the single entry of
// `items`. `store` and `lower_flat` check both against the type, which is not known here.
Val Val::variant(uint32_t c, std::optional<Val> payload) {
    Val v{Kind::Variant, 0, {}, {}, c};
    if (payload) v.items.push_back(std::move(*payload));
    return v;
}
Val Val::ok(std::optional<Val> p) {
    // The trailing 0 is the discriminant of ok, and `err` uses 1; both must agree with the order
    // in `cases_of`.
    Val v{Kind::Result, 0, {}, {}, 0};
    if (p) v.items.push_back(std::move(*p));
    return v;
}
Val Val::err(std::optional<Val> p) {
    Val v{Kind::Result, 0, {}, {}, 1};
    if (p) v.items.push_back(std::move(*p));
    return v;
}

// Lists the kinds whose raw bytes can be copied in bulk. Bool and Char are left out because their
// elements need work one by one: a nonzero byte is read as true, and a character must pass
// `check_char`.
bool packable(Kind k) {
    switch (k) {
        case Kind::S8:
        case Kind::U8:
        case Kind::S16:
        case Kind::U16:
        case Kind::S32:
        case Kind::U32:
        case Kind::S64:
        case Kind::U64:
        case Kind::F32:
        case Kind::F64:
            return true;
        default:
            return false;
    }
}

// Must cover the same kinds as `packable`. The 0 for other kinds is tested by `list_size` and
// `list_at` before they divide.
uint32_t packed_size(Kind k) {
    switch (k) {
        case Kind::S8:
        case Kind::U8:
            return 1;
        case Kind::S16:
        case Kind::U16:
            return 2;
        case Kind::S32:
        case Kind::U32:
        case Kind::F32:
            return 4;
        case Kind::S64:
        case Kind::U64:
        case Kind::F64:
            return 8;
        default:
            return 0;
    }
}

// Takes the bytes as they are, in little-endian order, without checking that they form whole
// elements. `list_size` rounds a partial element down, while `store_list_into_range` rejects such
// a list.
Val Val::packed_list(Kind elem, std::vector<uint8_t> raw) {
    Val v = Val::list({});
    v.packed_elem = elem;
    v.packed = std::move(raw);
    return v;
}

size_t Val::list_size() const {
    if (!is_packed()) return items.size();
    uint32_t n = packed_size(packed_elem);
    return n ? packed.size() / n : 0;
}

// An index past the end throws `std::out_of_range` for both forms, by `at` for unpacked items and
// by the explicit test for packed ones.
Val Val::list_at(size_t i) const {
    if (!is_packed()) return items.at(i);
    uint32_t n = packed_size(packed_elem);
    if (n == 0 || i >= packed.size() / n) throw std::out_of_range("Val::list_at");
    // `load_int` takes a span of mutable bytes but only reads them, so the `const_cast` leads to
    // no write.
    uint64_t bits =
        load_int({const_cast<uint8_t*>(packed.data()), packed.size()}, static_cast<uint32_t>(i * n), n);
    // Signed kinds are kept sign-extended.
    uint32_t shift = 64 - 8 * n;
    // S64 needs no entry, since it already fills all 64 bits and its shift would be 0.
    bool sign = packed_elem == Kind::S8 || packed_elem == Kind::S16 || packed_elem == Kind::S32;
    // Moves the element's top bit to bit 63 and shifts back arithmetically. For the S8 byte 0xFE
    // the shift is 56, and the result is 0xFFFFFFFFFFFFFFFE, which is -2.
    if (sign) bits = static_cast<uint64_t>(static_cast<int64_t>(bits << shift) >> shift);
    return Val{packed_elem, bits, {}, {}, 0};
}

std::vector<Val> Val::list_items() const {
    if (!is_packed()) return items;
    std::vector<Val> out;
    out.reserve(list_size());
    for (size_t i = 0; i < list_size(); ++i) out.push_back(list_at(i));
    return out;
}

// One-byte packed lists are returned as a plain copy. In other lists each element gives its low
// byte, so a U16 of 0x0102 yields 0x02.
std::vector<uint8_t> Val::to_bytes() const {
    if (is_packed() && packed_size(packed_elem) == 1) return packed;
    std::vector<uint8_t> out;
    out.reserve(list_size());
    for (size_t i = 0; i < list_size(); ++i) out.push_back(static_cast<uint8_t>(list_at(i).u));
    return out;
}

// A packed and an unpacked list with the same elements compare equal, as they are compared through
// `list_at`. Two packed lists need the same element kind and the same bytes.
bool Val::operator==(const Val& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::List && (is_packed() || o.is_packed())) {
        if (is_packed() && o.is_packed()) return packed_elem == o.packed_elem && packed == o.packed;
        if (list_size() != o.list_size()) return false;
        for (size_t i = 0; i < list_size(); ++i)
            if (!(list_at(i) == o.list_at(i))) return false;
        return true;
    }
    // Floats are compared by their bits in `u`: a NaN equals one with the same bits, and 0.0
    // differs from -0.0.
    return u == o.u && s == o.s && items == o.items && disc == o.disc;
}

std::vector<TypeRef> types_of(const std::vector<Field>& fields) {
    std::vector<TypeRef> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.type);
    return out;
}

// Reads one value of type `t` at `ptr` and recurses into its parts. `ptr` must already be aligned
// for `t`, which `load_tuple` and `load_list_from_range` check for the outermost address.
Result<Val> load(AbiContext& cx, uint32_t ptr, const ValType& t) {
    auto mr = mem(cx);
    if (!mr) return std::unexpected(mr.error());
    auto m = *mr;
    // Covers the whole fixed-size part of the value, so the reads below need no checks of their
    // own. The contents of strings and lists lie elsewhere and are checked by their helpers.
    if (!in_bounds(m, ptr, elem_size(t))) return trap("pointer out of bounds");
    switch (t.kind) {
        case Kind::Bool:
            return Val::bool_(m[ptr] != 0);
        case Kind::U8:
            return Val::u8(m[ptr]);
        case Kind::S8:
            return Val::s8(static_cast<int8_t>(m[ptr]));
        case Kind::U16:
            return Val::u16(static_cast<uint16_t>(load_int(m, ptr, 2)));
        case Kind::S16:
            return Val::s16(static_cast<int16_t>(load_int(m, ptr, 2)));
        case Kind::U32:
            return Val::u32(static_cast<uint32_t>(load_int(m, ptr, 4)));
        case Kind::S32:
            return Val::s32(static_cast<int32_t>(load_int(m, ptr, 4)));
        case Kind::U64:
            return Val::u64(load_int(m, ptr, 8));
        case Kind::S64:
            return Val::s64(static_cast<int64_t>(load_int(m, ptr, 8)));
        case Kind::F32:
            // The value is built from its bits and not through a `float`, so that no
            // floating-point conversion can alter them.
            return Val{Kind::F32, canon_nan32(static_cast<uint32_t>(load_int(m, ptr, 4))), {}, {}, 0};
        case Kind::F64:
            return Val{Kind::F64, canon_nan64(load_int(m, ptr, 8)), {}, {}, 0};
        case Kind::Char: {
            auto c = check_char(load_int(m, ptr, 4));
            if (!c) return std::unexpected(c.error());
            return Val::char_(*c);
        }
        case Kind::String:
            return load_string_from_range(cx, static_cast<uint32_t>(load_int(m, ptr, 4)),
                                          static_cast<uint32_t>(load_int(m, ptr + 4, 4)));
        case Kind::List:
            return load_list_from_range(cx, static_cast<uint32_t>(load_int(m, ptr, 4)),
                                        static_cast<uint32_t>(load_int(m, ptr + 4, 4)), *t.elems.at(0));
        case Kind::Record:
        case Kind::Tuple: {
            Val v{t.kind, 0, {}, {}, 0};
            uint64_t off = ptr;
            auto one = [&](const ValType& ft) -> Result<void> {
                // `off` is an absolute address, and aligning it works because the record itself is
                // aligned. For a tuple of a U8 and a U32 at 16, the U8 is at 16, and `off` moves
                // from 17 to 20 for the U32.
                off = align_to(off, alignment(ft));
                auto e = load(cx, static_cast<uint32_t>(off), ft);
                if (!e) return std::unexpected(e.error());
                v.items.push_back(std::move(*e));
                off += elem_size(ft);
                return {};
            };
            if (t.kind == Kind::Record) {
                for (const auto& f : t.fields)
                    if (auto r = one(*f.type); !r) return std::unexpected(r.error());
            } else {
                for (const auto& e : t.elems)
                    if (auto r = one(*e); !r) return std::unexpected(r.error());
            }
            return v;
        }
        case Kind::Flags: {
            uint32_t n = elem_size(t);
            uint64_t bits = load_int(m, ptr, n);
            // Bits without a label are dropped instead of causing a trap: with three labels the
            // mask is 7, and 0xFD is read as 5. The separate case for 64 or more labels avoids a
            // shift by the full width, which C++ leaves undefined.
            uint64_t mask = t.labels.size() >= 64 ? ~0ull : ((1ull << t.labels.size()) - 1);
            return Val::flags(static_cast<uint32_t>(bits & mask));
        }
        case Kind::Variant:
        case Kind::Option:
        case Kind::Result:
        case Kind::Enum: {
            auto cs = cases_of(t);
            uint32_t ds = disc_size(cs.size());
            uint64_t d = load_int(m, ptr, ds);
            // Must come before `cs[d]`, because the discriminant is whatever the guest's memory
            // holds.
            if (d >= cs.size()) return bad_discriminant(t, d);
            Val v{t.kind, 0, {}, {}, static_cast<uint32_t>(d)};
            if (cs[d].type) {
                // The offset depends on all cases, not just the active one. With a one-byte
                // discriminant at 16 and cases of U8 and U32, the payload is at 20 even for the
                // U8.
                uint64_t off = align_to(ptr + ds, max_case_align(cs));
                auto p = load(cx, static_cast<uint32_t>(off), *cs[d].type);
                if (!p) return std::unexpected(p.error());
                v.items.push_back(std::move(*p));
            }
            return v;
        }
        case Kind::Own:
        case Kind::Borrow:
            return lift_handle(cx, load_int(m, ptr, 4), t);
    }
    return internal("unknown type");
}

// The counterpart of `load`, with the same layout rules. An error part way through leaves the
// parts already stored in the guest's memory.
Result<void> store(AbiContext& cx, const Val& v, const ValType& t, uint32_t ptr) {
    if (auto k = check_kind(v, t); !k) return k;
    {
        // The span is confined to this block so that it cannot be used after an allocation. The
        // check itself stays true afterwards, since a WebAssembly memory can grow but not shrink.
        auto m = mem(cx);
        if (!m) return std::unexpected(m.error());
        if (!in_bounds(*m, ptr, elem_size(t))) return trap("pointer out of bounds");
    }
    // The guest's allocation function may grow (and move) its memory: take the span afresh after each call.
    auto bytes = [&] { return cx.memory->bytes(); };
    switch (t.kind) {
        case Kind::Bool:
            store_int(bytes(), ptr, 1, v.u ? 1 : 0);
            return {};
        case Kind::U8:
        case Kind::S8:
            // Signed and unsigned kinds share this code because they have the same low bytes; the
            // sign extension in the upper bits is cut off.
            store_int(bytes(), ptr, 1, v.u);
            return {};
        case Kind::U16:
        case Kind::S16:
            store_int(bytes(), ptr, 2, v.u);
            return {};
        case Kind::U32:
        case Kind::S32:
            store_int(bytes(), ptr, 4, v.u);
            return {};
        case Kind::U64:
        case Kind::S64:
            store_int(bytes(), ptr, 8, v.u);
            return {};
        case Kind::F32:
            store_int(bytes(), ptr, 4, canon_nan32(static_cast<uint32_t>(v.u)));
            return {};
        case Kind::F64:
            store_int(bytes(), ptr, 8, canon_nan64(v.u));
            return {};
        case Kind::Char: {
            auto c = check_char(v.u);
            if (!c) return internal("host gave an invalid `char`");
            store_int(bytes(), ptr, 4, *c);
            return {};
        }
        case Kind::String: {
            // The contents are stored first, because that step yields the pointer and length
            // written here. It can also move the memory, so `bytes()` is called again for each
            // write.
            auto r = store_string_into_range(cx, v.s);
            if (!r) return std::unexpected(r.error());
            store_int(bytes(), ptr, 4, r->first);
            store_int(bytes(), ptr + 4, 4, r->second);
            return {};
        }
        case Kind::List: {
            auto r = store_list_into_range(cx, v, *t.elems.at(0));
            if (!r) return std::unexpected(r.error());
            store_int(bytes(), ptr, 4, r->first);
            store_int(bytes(), ptr + 4, 4, r->second);
            return {};
        }
        case Kind::Record:
        case Kind::Tuple: {
            std::vector<TypeRef> ts = t.kind == Kind::Record ? types_of(t.fields) : t.elems;
            if (v.items.size() != ts.size())
                return internal("value has the wrong number of fields for `" + to_string(t) + "`");
            uint64_t off = ptr;
            for (size_t i = 0; i < ts.size(); ++i) {
                off = align_to(off, alignment(*ts[i]));
                if (auto r = store(cx, v.items[i], *ts[i], static_cast<uint32_t>(off)); !r) return r;
                off += elem_size(*ts[i]);
            }
            return {};
        }
        case Kind::Flags:
            store_int(bytes(), ptr, elem_size(t), v.u);
            return {};
        case Kind::Variant:
        case Kind::Option:
        case Kind::Result:
        case Kind::Enum: {
            auto cs = cases_of(t);
            // A case with a payload needs exactly one item, and a case without needs none. The
            // range test stands first to protect the index `cs[v.disc]`.
            if (v.disc >= cs.size() || (cs[v.disc].type ? v.items.size() != 1 : !v.items.empty()))
                return internal("value does not match `" + to_string(t) + "`");
            uint32_t ds = disc_size(cs.size());
            // Padding between the discriminant and the payload, and space that a smaller case does
            // not use, are not written and keep what they held.
            store_int(bytes(), ptr, ds, v.disc);
            if (cs[v.disc].type) {
                uint64_t off = align_to(ptr + ds, max_case_align(cs));
                return store(cx, v.items[0], *cs[v.disc].type, static_cast<uint32_t>(off));
            }
            return {};
        }
        case Kind::Own:
        case Kind::Borrow: {
            auto idx = lower_handle(cx, v, t);
            if (!idx) return std::unexpected(idx.error());
            store_int(bytes(), ptr, 4, *idx);
            return {};
        }
    }
    return internal("unknown type");
}

// Consumes core values from `pos` onwards and leaves `pos` behind the last one used, so that
// consecutive fields can be lifted one after another.
Result<Val> lift_flat(AbiContext& cx, std::span<const wasm::Value> flat, size_t& pos, const ValType& t) {
    auto i32 = [&]() -> Result<uint64_t> {
        auto v = next(flat, pos, 0x7F);
        if (!v) return std::unexpected(v.error());
        return v->bits & 0xFFFFFFFFull;
    };
    switch (t.kind) {
        case Kind::Bool: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            return Val::bool_(*v != 0);
        }
        case Kind::U8: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            // The narrowing cast ignores the upper bits of the i32 instead of rejecting them:
            // 0x1FF is lifted as 255.
            return Val::u8(static_cast<uint8_t>(*v));
        }
        case Kind::S8: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            return Val::s8(static_cast<int8_t>(*v));
        }
        case Kind::U16: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            return Val::u16(static_cast<uint16_t>(*v));
        }
        case Kind::S16: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            return Val::s16(static_cast<int16_t>(*v));
        }
        case Kind::U32: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            return Val::u32(static_cast<uint32_t>(*v));
        }
        case Kind::S32: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            return Val::s32(static_cast<int32_t>(*v));
        }
        case Kind::U64:
        case Kind::S64: {
            auto v = next(flat, pos, 0x7E);
            if (!v) return std::unexpected(v.error());
            // The 64 bits are the same for both kinds, so the kind is taken from the type and the
            // bits are kept as they are.
            return Val{t.kind, v->bits, {}, {}, 0};
        }
        case Kind::F32: {
            auto v = next(flat, pos, 0x7D);
            if (!v) return std::unexpected(v.error());
            return Val{Kind::F32, canon_nan32(static_cast<uint32_t>(v->bits)), {}, {}, 0};
        }
        case Kind::F64: {
            auto v = next(flat, pos, 0x7C);
            if (!v) return std::unexpected(v.error());
            return Val{Kind::F64, canon_nan64(v->bits), {}, {}, 0};
        }
        case Kind::Char: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            auto c = check_char(*v);
            if (!c) return std::unexpected(c.error());
            return Val::char_(*c);
        }
        case Kind::String:
        case Kind::List: {
            // A string or list takes two core values, the pointer first and then the length, in
            // the order in which `lower_flat` writes them.
            auto p = i32();
            if (!p) return std::unexpected(p.error());
            auto n = i32();
            if (!n) return std::unexpected(n.error());
            if (t.kind == Kind::String)
                return load_string_from_range(cx, static_cast<uint32_t>(*p), static_cast<uint32_t>(*n));
            return load_list_from_range(cx, static_cast<uint32_t>(*p), static_cast<uint32_t>(*n),
                                        *t.elems.at(0));
        }
        case Kind::Record:
        case Kind::Tuple: {
            Val v{t.kind, 0, {}, {}, 0};
            std::vector<TypeRef> ts = t.kind == Kind::Record ? types_of(t.fields) : t.elems;
            for (const auto& ft : ts) {
                auto e = lift_flat(cx, flat, pos, *ft);
                if (!e) return std::unexpected(e.error());
                v.items.push_back(std::move(*e));
            }
            return v;
        }
        case Kind::Flags: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            uint64_t mask = (1ull << t.labels.size()) - 1;
            return Val::flags(static_cast<uint32_t>(*v & mask));
        }
        case Kind::Variant:
        case Kind::Option:
        case Kind::Result:
        case Kind::Enum: {
            // The first entry of `joined` is the discriminant. The others are payload slots shared
            // by the cases, so their types can differ from those of the active case.
            auto joined = flatten(t, SIZE_MAX);
            auto d = i32();
            if (!d) return std::unexpected(d.error());
            auto cs = cases_of(t);
            if (*d >= cs.size()) return bad_discriminant(t, *d);
            size_t start = pos;
            Val v{t.kind, 0, {}, {}, static_cast<uint32_t>(*d)};
            if (cs[*d].type) {
                // Re-type the joined flat values as the case's own flat types.
                auto want = flatten(*cs[*d].type, SIZE_MAX);
                // Checks both that the values are there and that the payload fits the shared
                // slots, since the loop below indexes `flat` and `joined` without further tests.
                if (start + want.size() > flat.size() || want.size() + 1 > joined.size())
                    return internal("too few core values for the component type");
                std::vector<wasm::Value> coerced;
                for (size_t i = 0; i < want.size(); ++i) {
                    wasm::Value have = flat[start + i];
                    if (static_cast<uint8_t>(have.type) != joined[i + 1])
                        return internal("core value of the wrong type for the component type");
                    // Recovers the case's own type from the shared slot. For an f32 that travelled
                    // in an i64 slot, the low 32 bits are taken and labelled f32.
                    coerced.push_back(make_core(want[i], have.bits));
                }
                size_t cpos = 0;
                // The payload is lifted from the re-typed copy with a position of its own, so
                // `pos` is not moved by it.
                auto p = lift_flat(cx, coerced, cpos, *cs[*d].type);
                if (!p) return std::unexpected(p.error());
                v.items.push_back(std::move(*p));
            }
            // Skips all the shared slots, whichever case was active. With two payload slots and
            // `start` at 1, `pos` becomes 3 even if the case used one slot or none; otherwise the
            // next field would read padding.
            pos = start + (joined.size() - 1);
            if (pos > flat.size()) return internal("too few core values for the component type");
            return v;
        }
        case Kind::Own:
        case Kind::Borrow: {
            auto v = i32();
            if (!v) return std::unexpected(v.error());
            return lift_handle(cx, *v, t);
        }
    }
    return internal("unknown type");
}

// Appends the core values for `v` to `out`, in the order in which `lift_flat` reads them. After an
// error `out` may hold part of the value and should be dropped.
Result<void> lower_flat(AbiContext& cx, const Val& v, const ValType& t, std::vector<wasm::Value>& out) {
    if (auto k = check_kind(v, t); !k) return k;
    switch (t.kind) {
        case Kind::Bool:
            out.push_back(wasm::Value::i32(v.u ? 1 : 0));
            return {};
        case Kind::U8:
        case Kind::U16:
        case Kind::U32:
            out.push_back(wasm::Value::i32(static_cast<uint32_t>(v.u)));
            return {};
        case Kind::S8:
        case Kind::S16:
        case Kind::S32:
            // The upper half is cut off, but the sign stays extended to 32 bits: an S8 of -1 held
            // as 64 one bits becomes 0xFFFFFFFF.
            out.push_back(wasm::Value::i32(static_cast<uint32_t>(v.u)));
            return {};
        case Kind::U64:
        case Kind::S64:
            out.push_back(wasm::Value::i64(v.u));
            return {};
        case Kind::F32:
            out.push_back(wasm::Value::f32_bits(canon_nan32(static_cast<uint32_t>(v.u))));
            return {};
        case Kind::F64:
            out.push_back(wasm::Value::f64_bits(canon_nan64(v.u)));
            return {};
        case Kind::Char: {
            auto c = check_char(v.u);
            if (!c) return internal("host gave an invalid `char`");
            out.push_back(wasm::Value::i32(*c));
            return {};
        }
        case Kind::String: {
            // Only the pointer and length travel as core values. The contents go to guest memory
            // first, so lowering a string can call the guest's allocator before the real call
            // starts.
            auto r = store_string_into_range(cx, v.s);
            if (!r) return std::unexpected(r.error());
            out.push_back(wasm::Value::i32(r->first));
            out.push_back(wasm::Value::i32(r->second));
            return {};
        }
        case Kind::List: {
            auto r = store_list_into_range(cx, v, *t.elems.at(0));
            if (!r) return std::unexpected(r.error());
            out.push_back(wasm::Value::i32(r->first));
            out.push_back(wasm::Value::i32(r->second));
            return {};
        }
        case Kind::Record:
        case Kind::Tuple: {
            std::vector<TypeRef> ts = t.kind == Kind::Record ? types_of(t.fields) : t.elems;
            if (v.items.size() != ts.size())
                return internal("value has the wrong number of fields for `" + to_string(t) + "`");
            for (size_t i = 0; i < ts.size(); ++i)
                if (auto r = lower_flat(cx, v.items[i], *ts[i], out); !r) return r;
            return {};
        }
        case Kind::Flags:
            out.push_back(wasm::Value::i32(static_cast<uint32_t>(v.u)));
            return {};
        case Kind::Variant:
        case Kind::Option:
        case Kind::Result:
        case Kind::Enum: {
            auto cs = cases_of(t);
            if (v.disc >= cs.size() || (cs[v.disc].type ? v.items.size() != 1 : !v.items.empty()))
                return internal("value does not match `" + to_string(t) + "`");
            auto joined = flatten(t, SIZE_MAX);
            out.push_back(wasm::Value::i32(v.disc));
            size_t written = 0;
            if (cs[v.disc].type) {
                // The payload is lowered into a list of its own because its values have the types
                // of the case and must be given those of the shared slots before they join `out`.
                std::vector<wasm::Value> payload;
                if (auto r = lower_flat(cx, v.items[0], *cs[v.disc].type, payload); !r) return r;
                // An f32 of 1.0 (0x3F800000) in an i64 slot is sent as 0x000000003F800000: the
                // bits are kept and the upper half is zero.
                for (const auto& p : payload) out.push_back(make_core(joined[1 + written++], p.bits));
            }
            // Fills the slots this case does not use with zeros of the right type, so that each
            // case yields the same number of core values, as a fixed core signature requires.
            for (size_t i = 1 + written; i < joined.size(); ++i) out.push_back(make_core(joined[i], 0));
            return {};
        }
        case Kind::Own:
        case Kind::Borrow: {
            auto idx = lower_handle(cx, v, t);
            if (!idx) return std::unexpected(idx.error());
            out.push_back(wasm::Value::i32(*idx));
            return {};
        }
    }
    return internal("unknown type");
}

namespace {

TypeRef tuple_of(const std::vector<Field>& fields) {
    return t::tuple(types_of(fields));
}

// Stops counting once the total exceeds `kMaxFlatParams`, so a larger result means "too many" and
// is not an exact count. Comparing it with `kMaxFlatResults` works as long as that limit is not
// the larger of the two.
size_t flat_count(const std::vector<Field>& fields) {
    size_t n = 0;
    for (const auto& f : fields) {
        n += flatten(*f.type).size();
        if (n > kMaxFlatParams) break;
    }
    return n;
}

// Checks the tuple area at `ptr` for `fields` and loads every value.
Result<std::vector<Val>> load_tuple(AbiContext& cx, uint32_t ptr, const std::vector<Field>& fields) {
    auto tuple = tuple_of(fields);
    auto m = mem(cx);
    if (!m) return std::unexpected(m.error());
    // Checked here because `load` expects an aligned address without testing it, and this pointer
    // comes from the guest.
    if (ptr % alignment(*tuple) != 0) return trap("pointer not aligned");
    if (!in_bounds(*m, ptr, elem_size(*tuple))) return trap("pointer out of bounds");
    auto v = load(cx, ptr, *tuple);
    if (!v) return std::unexpected(v.error());
    return std::move(v->items);
}

// Writes the values with the layout that `load_tuple` reads. `ptr` may come from `guest_alloc` or
// straight from the guest's arguments, so it is checked here for both.
Result<void> store_tuple(AbiContext& cx, uint32_t ptr, const std::vector<Field>& fields,
                         std::span<const Val> vals) {
    auto tuple = tuple_of(fields);
    auto m = mem(cx);
    if (!m) return std::unexpected(m.error());
    if (ptr % alignment(*tuple) != 0) return trap("pointer not aligned");
    if (!in_bounds(*m, ptr, elem_size(*tuple))) return trap("pointer out of bounds");
    // Must come before the loop, which uses one index for both `vals` and `fields`.
    if (vals.size() != fields.size())
        return internal("value has the wrong number of fields for `" + to_string(*tuple) + "`");
    // Field by field, as for a tuple, without copying the values into one.
    uint64_t off = ptr;
    for (size_t i = 0; i < fields.size(); ++i) {
        off = align_to(off, alignment(*fields[i].type));
        if (auto r = store(cx, vals[i], *fields[i].type, static_cast<uint32_t>(off)); !r) return r;
        off += elem_size(*fields[i].type);
    }
    return {};
}

}  // namespace

// Used when the guest calls out: turns its core arguments into component values. Borrowed handles
// found on the way are added to `cx.lent`, so `end_lends` has to follow after the call.
Result<std::vector<Val>> lift_params(AbiContext& cx, const FuncType& ft,
                                     std::span<const wasm::Value> core_args) {
    // Above the limit, the one core argument read is a pointer to a tuple in memory that holds all
    // the parameters.
    if (flat_count(ft.params) > kMaxFlatParams) {
        size_t pos = 0;
        auto p = next(core_args, pos, 0x7F);
        if (!p) return std::unexpected(p.error());
        return load_tuple(cx, static_cast<uint32_t>(p->bits), ft.params);
    }
    std::vector<Val> out;
    size_t pos = 0;
    for (const auto& f : ft.params) {
        auto v = lift_flat(cx, core_args, pos, *f.type);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

// Hands a host function's results back to the guest. `core_args` are the arguments of the same
// call, needed because a return area is passed among them.
Result<std::vector<wasm::Value>> lower_results(AbiContext& cx, const FuncType& ft,
                                               std::span<const Val> results,
                                               std::span<const wasm::Value> core_args) {
    if (results.size() != ft.results.size())
        return internal("host function gave the wrong number of results");
    if (flat_count(ft.results) > kMaxFlatResults) {
        if (core_args.empty()) return internal("no return area was passed");
        // The return pointer follows the ordinary parameters, matching the extra last parameter
        // that `core_signature` adds when `lower` is true.
        const auto& rp = core_args.back();
        if (rp.type != wasm::ValType::I32) return internal("return area pointer is not an i32");
        auto r = store_tuple(cx, rp.as_i32(), ft.results, results);
        if (!r) return std::unexpected(r.error());
        // The results are already in the return area, so the core function itself returns nothing.
        return std::vector<wasm::Value>{};
    }
    std::vector<wasm::Value> out;
    for (size_t i = 0; i < results.size(); ++i)
        if (auto r = lower_flat(cx, results[i], *ft.results[i].type, out); !r)
            return std::unexpected(r.error());
    return out;
}

// Prepares a call into the guest. It can run the guest's allocator, both for the parameter tuple
// and for the contents of strings and lists.
Result<std::vector<wasm::Value>> lower_params(AbiContext& cx, const FuncType& ft, std::span<const Val> args) {
    if (args.size() != ft.params.size()) return internal("wrong number of arguments");
    if (flat_count(ft.params) > kMaxFlatParams) {
        auto tuple = tuple_of(ft.params);
        // The tuple's block is reserved first and then filled by `store_tuple`, which may allocate
        // further blocks for nested data.
        auto p = guest_alloc(cx, alignment(*tuple), elem_size(*tuple));
        if (!p) return std::unexpected(p.error());
        if (auto r = store_tuple(cx, *p, ft.params, args); !r) return std::unexpected(r.error());
        return std::vector<wasm::Value>{wasm::Value::i32(*p)};
    }
    std::vector<wasm::Value> out;
    for (size_t i = 0; i < args.size(); ++i)
        if (auto r = lower_flat(cx, args[i], *ft.params[i].type, out); !r) return std::unexpected(r.error());
    return out;
}

// Reads what a guest function returned. Unlike in `lower_results`, results above the limit are
// found through a pointer that the guest itself returns as its core result.
Result<std::vector<Val>> lift_results(AbiContext& cx, const FuncType& ft,
                                      std::span<const wasm::Value> core_results) {
    if (flat_count(ft.results) > kMaxFlatResults) {
        size_t pos = 0;
        auto p = next(core_results, pos, 0x7F);
        if (!p) return std::unexpected(p.error());
        return load_tuple(cx, static_cast<uint32_t>(p->bits), ft.results);
    }
    std::vector<Val> out;
    size_t pos = 0;
    for (const auto& f : ft.results) {
        auto v = lift_flat(cx, core_results, pos, *f.type);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

// Ends the lends that `lift_handle` recorded during the call. Clearing the list means that a
// second call does nothing and that the context can serve the next call.
void end_lends(AbiContext& cx) {
    if (cx.handles)
        for (uint32_t i : cx.lent) cx.handles->end_lend(i);
    cx.lent.clear();
}

// Derives the core function type for a component function. It applies the same limits as the
// lifting and lowering functions above, and the two must stay in step, or calls would pass values
// the other side does not expect.
wasm::FuncType core_signature(const FuncType& ft, bool lower) {
    wasm::FuncType out;
    auto add = [](std::vector<wasm::ValType>& to, const std::vector<Field>& fs) {
        for (const auto& f : fs)
            for (uint8_t c : flatten(*f.type, SIZE_MAX)) to.push_back(static_cast<wasm::ValType>(c));
    };
    if (flat_count(ft.params) > kMaxFlatParams)
        out.params.push_back(wasm::ValType::I32);
    else
        add(out.params, ft.params);
    if (flat_count(ft.results) > kMaxFlatResults) {
        // Decides where the pointer to large results goes. With `lower` the caller supplies the
        // area as one more parameter, as `lower_results` expects; without it the function returns
        // the pointer, as `lift_results` expects.
        if (lower)
            out.params.push_back(wasm::ValType::I32);
        else
            out.results.push_back(wasm::ValType::I32);
    } else {
        add(out.results, ft.results);
    }
    return out;
}

}  // namespace wasm::component
