// The canonical ABI: lifting component values out of a guest's linear memory and flat core values, and
// lowering them back, for every value type. Written against `GuestMemory` (a bounds-checked byte span and the
// guest's allocation function) so that it does not depend on how the engine runs the guest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "wasm/component/binary.h"
#include "wasm/component/resources.h"
#include "wasm/component/types.h"
#include "wasm/core/types.h"

namespace wasm::component {

// A component value as the host sees it. Strings are UTF-8; integers are kept in `u` (signed ones
// sign-extended), floats as their bits, chars as the scalar value, flags as a bit set, handles as the
// resource's representation.
struct Val {
    Kind kind = Kind::Bool;
    uint64_t u = 0;
    std::string s;
    std::vector<Val> items;  // list elements, record fields, tuple elements; the payload of a case (0 or 1)
    uint32_t disc = 0;       // variant, enum, option (0 none, 1 some), result (0 ok, 1 error)
    // A list of integers or floats may hold its elements packed instead of in `items`: `packed` holds them
    // back to back in little-endian order, as the canonical ABI lays them out in memory, and `packed_elem`
    // names their kind (`Bool`, which is never packed, means the list is not packed). Lists of such types
    // are lifted in this form; lowering takes either form.
    std::vector<uint8_t> packed;
    Kind packed_elem = Kind::Bool;

    Val() = default;
    Val(Kind k, uint64_t u_, std::string s_ = {}, std::vector<Val> items_ = {}, uint32_t disc_ = 0)
        : kind(k), u(u_), s(std::move(s_)), items(std::move(items_)), disc(disc_) {}

    static Val bool_(bool b) { return {Kind::Bool, b ? 1u : 0u, {}, {}, 0}; }
    static Val u8(uint8_t v) { return {Kind::U8, v, {}, {}, 0}; }
    static Val s8(int8_t v) { return {Kind::S8, static_cast<uint64_t>(static_cast<int64_t>(v)), {}, {}, 0}; }
    static Val u16(uint16_t v) { return {Kind::U16, v, {}, {}, 0}; }
    static Val s16(int16_t v) {
        return {Kind::S16, static_cast<uint64_t>(static_cast<int64_t>(v)), {}, {}, 0};
    }
    static Val u32(uint32_t v) { return {Kind::U32, v, {}, {}, 0}; }
    static Val s32(int32_t v) {
        return {Kind::S32, static_cast<uint64_t>(static_cast<int64_t>(v)), {}, {}, 0};
    }
    static Val u64(uint64_t v) { return {Kind::U64, v, {}, {}, 0}; }
    static Val s64(int64_t v) { return {Kind::S64, static_cast<uint64_t>(v), {}, {}, 0}; }
    static Val f32(float v);
    static Val f64(double v);
    static Val char_(uint32_t c) { return {Kind::Char, c, {}, {}, 0}; }
    static Val string(std::string v) { return {Kind::String, 0, std::move(v), {}, 0}; }
    static Val list(std::vector<Val> v) { return {Kind::List, 0, {}, std::move(v), 0}; }
    // A packed `list<u8>`.
    static Val bytes(std::vector<uint8_t> b) { return packed_list(Kind::U8, std::move(b)); }
    // A packed list of `elem` (an integer or float kind) from its little-endian bytes; `raw.size()` must be
    // a multiple of the element size.
    static Val packed_list(Kind elem, std::vector<uint8_t> raw);
    static Val record(std::vector<Val> v) { return {Kind::Record, 0, {}, std::move(v), 0}; }
    static Val tuple(std::vector<Val> v) { return {Kind::Tuple, 0, {}, std::move(v), 0}; }
    static Val variant(uint32_t c, std::optional<Val> payload = std::nullopt);
    static Val enum_(uint32_t c) { return {Kind::Enum, 0, {}, {}, c}; }
    static Val flags(uint32_t bits) { return {Kind::Flags, bits, {}, {}, 0}; }
    static Val none() { return {Kind::Option, 0, {}, {}, 0}; }
    static Val some(Val v) { return {Kind::Option, 0, {}, {std::move(v)}, 1}; }
    static Val ok(std::optional<Val> v = std::nullopt);
    static Val err(std::optional<Val> v = std::nullopt);
    static Val own(uint32_t rep) { return {Kind::Own, rep, {}, {}, 0}; }
    static Val borrow(uint32_t rep) { return {Kind::Borrow, rep, {}, {}, 0}; }

    float as_f32() const;
    double as_f64() const;

    // Lists in either form.
    bool is_packed() const { return kind == Kind::List && packed_elem != Kind::Bool; }
    size_t list_size() const;
    Val list_at(size_t i) const;
    std::vector<Val> list_items() const;
    // The elements of a `list<u8>` (or `list<s8>`) in either form.
    std::vector<uint8_t> to_bytes() const;

    // Equality by content: a packed list equals the same elements given one by one.
    bool operator==(const Val&) const;
};

// The kinds a list can hold packed, and the size of one element.
bool packable(Kind k);
uint32_t packed_size(Kind k);

// A guest's linear memory as the canonical ABI needs it.
class GuestMemory {
  public:
    virtual ~GuestMemory() = default;
    // The memory's current bytes; may change after `realloc` (the guest can grow its memory).
    virtual std::span<uint8_t> bytes() = 0;
    // Calls the guest's allocation function. Fails when the component gave none or the guest traps.
    virtual Result<uint32_t> realloc(uint32_t old_ptr, uint32_t old_size, uint32_t align,
                                     uint32_t new_size) = 0;
};

// What one lift or lower works with: the guest's memory and options, and the guest instance's handles.
struct AbiContext {
    GuestMemory* memory = nullptr;
    StringEncoding encoding = StringEncoding::Utf8;
    HandleTable* handles = nullptr;
    // The component's abstract resources as bound to the host's when the component was linked.
    const ResourceMap* resources = nullptr;
    // Handles of this instance lent to the call it is making (borrows lifted from them): each keeps its
    // `lends` raised until `end_lends` once that call has returned, so that it cannot be dropped meanwhile.
    std::vector<uint32_t> lent;
    // Resources this instance implements: a borrow of one is lowered as its representation, not a handle.
    const std::set<uint64_t>* implemented = nullptr;
};

// Gives back the handles a call borrowed (see `AbiContext::lent`).
void end_lends(AbiContext& cx);

inline constexpr size_t kMaxFlatParams = 16;
inline constexpr size_t kMaxFlatResults = 1;

// Values of a tuple of types.
std::vector<TypeRef> types_of(const std::vector<Field>& fields);

// Single values in memory and as flat core values.
Result<Val> load(AbiContext& cx, uint32_t ptr, const ValType& t);
Result<void> store(AbiContext& cx, const Val& v, const ValType& t, uint32_t ptr);
Result<Val> lift_flat(AbiContext& cx, std::span<const wasm::Value> flat, size_t& pos, const ValType& t);
Result<void> lower_flat(AbiContext& cx, const Val& v, const ValType& t, std::vector<wasm::Value>& out);

// A guest calls a host function (`canon lower`): lift the arguments from the core arguments, then lower the
// host's results (flat, or into the return area the guest passed as the last core argument).
Result<std::vector<Val>> lift_params(AbiContext& cx, const FuncType& ft,
                                     std::span<const wasm::Value> core_args);
Result<std::vector<wasm::Value>> lower_results(AbiContext& cx, const FuncType& ft,
                                               std::span<const Val> results,
                                               std::span<const wasm::Value> core_args);

// The host calls a guest export (`canon lift`): lower the arguments (through memory from the guest's
// allocation function when they need more than 16 flat values), then lift the core results.
Result<std::vector<wasm::Value>> lower_params(AbiContext& cx, const FuncType& ft, std::span<const Val> args);
Result<std::vector<Val>> lift_results(AbiContext& cx, const FuncType& ft,
                                      std::span<const wasm::Value> core_results);

// The core signature of a component function for `canon lift` (`lower` false) or `canon lower` (`lower`
// true).
wasm::FuncType core_signature(const FuncType& ft, bool lower);

}  // namespace wasm::component
