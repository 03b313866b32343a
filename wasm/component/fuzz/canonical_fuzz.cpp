// Fuzz target for the canonical ABI: the core arguments of a guest's call and its linear memory come from the
// input, and the host lifts the call's parameters (flat, or through memory past 16 flat values, in any of the
// three string encodings). Lifting must give values or an error, never read outside the memory. Values that
// lift are lowered again through the guest's allocation function and lifted once more: they must come back
// equal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wasm/component/canonical.h"

using namespace wasm::component;

namespace {

// Linear memory made of the input; the allocation function hands out space after it and grows the memory,
// so that every lowering sees its byte span move.
class FuzzMemory : public GuestMemory {
  public:
    explicit FuzzMemory(std::span<const uint8_t> initial) : data_(initial.begin(), initial.end()) {
        data_.resize(std::max<size_t>(data_.size(), 256));
    }
    std::span<uint8_t> bytes() override { return data_; }
    wasm::Result<uint32_t> realloc(uint32_t old_ptr, uint32_t old_size, uint32_t align,
                                   uint32_t new_size) override {
        if (old_ptr != 0 || old_size != 0) return wasm::fail("only fresh allocations are made");
        if (align == 0 || (align & (align - 1)) != 0) return wasm::fail("bad alignment");
        size_t at = (data_.size() + align - 1) & ~(static_cast<size_t>(align) - 1);
        if (at + new_size > (4u << 20)) return wasm::fail("out of memory");
        data_.resize(at + new_size);
        return static_cast<uint32_t>(at);
    }

  private:
    std::vector<uint8_t> data_;
};

std::vector<FuncType> signatures() {
    auto str = t::string();
    auto rec = t::record({{"name", str}, {"size", t::u64()}, {"tags", t::list(str)}, {"at", t::option(t::f64())}});
    auto var = t::variant({{"none", nullptr}, {"text", str}, {"number", t::s32()}, {"many", t::list(t::u16())}});
    std::vector<Field> wide;  // 17 flat values: passed through memory
    for (int i = 0; i < 17; ++i) wide.push_back({"f" + std::to_string(i), i % 3 == 0 ? str : t::u32()});
    return {
        {{{"s", str}}, {}},
        {{{"b", t::list(t::u8())}, {"c", t::char_()}}, {}},
        {{{"l", t::list(t::list(str))}}, {}},
        {{{"r", rec}, {"v", var}}, {}},
        {{{"o", t::result(t::list(rec), str)}, {"f", t::flags({"a", "b", "c", "d", "e", "f", "g", "h", "i"})}}, {}},
        {{{"e", t::enum_({"x", "y", "z"})}, {"t", t::tuple({t::f32(), t::s8(), t::bool_(), t::s64()})}}, {}},
        {{{"w", t::record(wide)}}, {}},
        {{{"n", t::option(t::option(t::list(var)))}}, {}},
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<FuncType> kSignatures = signatures();
    if (size < 2) return 0;
    const FuncType& ft = kSignatures[data[0] % kSignatures.size()];
    const auto encoding = static_cast<StringEncoding>(data[1] % 3);
    std::span<const uint8_t> rest(data + 2, size - 2);

    // The core arguments first (8 bytes each, cut to the width of their type), then the memory.
    wasm::FuncType core = core_signature(ft, true);
    std::vector<wasm::Value> args;
    for (auto type : core.params) {
        uint64_t bits = 0;
        size_t n = std::min<size_t>(8, rest.size());
        std::memcpy(&bits, rest.data(), n);
        rest = rest.subspan(n);
        if (type == wasm::ValType::I32 || type == wasm::ValType::F32) bits &= 0xFFFFFFFFu;
        args.push_back(wasm::Value{type, bits});
    }
    FuzzMemory memory(rest);
    HandleTable handles;
    AbiContext cx;
    cx.memory = &memory;
    cx.encoding = encoding;
    cx.handles = &handles;

    auto lifted = lift_params(cx, ft, args);
    if (!lifted) return 0;
    auto lowered = lower_params(cx, ft, *lifted);
    if (!lowered) {
        // Only the allocation cap may refuse a value that was just lifted.
        if (lowered.error().message.find("out of memory") == std::string::npos) __builtin_trap();
        return 0;
    }
    auto again = lift_params(cx, ft, *lowered);
    if (!again || *again != *lifted) __builtin_trap();
    return 0;
}
