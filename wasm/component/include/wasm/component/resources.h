// Resource tables.
//
// `ResourceTable` is the host's table of records behind resource handles (one per store): push a record and
// get its 32-bit representation, read or change it, delete it. `HandleTable` is a component instance's table
// of own and borrow handles as the canonical ABI defines them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "wasm/core/error.h"

namespace wasm::component {

inline constexpr const char* kResourceNotPresent = "resource not present";
inline constexpr const char* kResourceOtherType = "resource is of another type";
inline constexpr const char* kResourceTableFull = "resource table has no free keys";

// A typed reference to a host record: its representation and the type of record it stands for.
template <class T>
struct Resource {
    uint32_t rep = 0;
};

class ResourceTable {
  public:
    ResourceTable() = default;
    ResourceTable(const ResourceTable&) = delete;
    ResourceTable& operator=(const ResourceTable&) = delete;

    template <class T>
    Result<Resource<T>> push(T value) {
        auto rep = allocate();
        if (!rep) return std::unexpected(rep.error());
        slots_[*rep].value = std::make_unique<Holder<T>>(std::move(value));
        return Resource<T>{*rep};
    }

    template <class T>
    Result<T*> get(Resource<T> r) {
        auto h = lookup(r.rep, typeid(T));
        if (!h) return std::unexpected(h.error());
        return &static_cast<Holder<T>*>(*h)->value;
    }

    template <class T>
    Result<T> remove(Resource<T> r) {
        auto h = lookup(r.rep, typeid(T));
        if (!h) return std::unexpected(h.error());
        T out = std::move(static_cast<Holder<T>*>(*h)->value);
        slots_[r.rep].value.reset();
        free_.push_back(r.rep);
        return out;
    }

    bool contains(uint32_t rep) const { return rep < slots_.size() && slots_[rep].value != nullptr; }
    size_t size() const { return slots_.size() - free_.size(); }

    // Lowers the limit on entries (tests use it to reach the full table).
    void set_capacity(uint32_t cap) { capacity_ = cap; }

  private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual const std::type_info& type() const = 0;
    };
    template <class T>
    struct Holder : HolderBase {
        explicit Holder(T v) : value(std::move(v)) {}
        const std::type_info& type() const override { return typeid(T); }
        T value;
    };
    struct Slot {
        std::unique_ptr<HolderBase> value;
    };

    Result<uint32_t> allocate();
    Result<HolderBase*> lookup(uint32_t rep, const std::type_info& type);

    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    uint32_t capacity_ = std::numeric_limits<uint32_t>::max();
};

// One handle held by a component instance.
struct Handle {
    uint64_t resource = 0;  // ResourceId::id
    uint32_t rep = 0;
    bool own = true;
    uint32_t lends = 0;  // borrows of this handle that are in use by a call
};

inline constexpr const char* kHandleLent = "cannot remove owned resource while borrowed";
inline constexpr const char* kBorrowsRemain = "borrow handles still remain at the end of the call";

class HandleTable {
  public:
    // Index 0 is never handed out, so that a zero handle is always invalid.
    Result<uint32_t> insert(Handle h);
    // The handle at `index` for the resource `resource`.
    Result<Handle*> get(uint32_t index, uint64_t resource);
    // Removes the handle (lifting an own handle, or resource.drop); refused while the handle is lent.
    Result<Handle> remove(uint32_t index, uint64_t resource);
    // Ends one lend of the handle at `index` (a call that borrowed it has returned).
    void end_lend(uint32_t index);
    size_t size() const { return count_; }
    // Borrow handles held: those lowered into the call the instance is running and not yet dropped.
    size_t borrows() const { return borrows_; }

  private:
    std::vector<std::optional<Handle>> slots_{std::nullopt};
    std::vector<uint32_t> free_;
    size_t count_ = 0;
    size_t borrows_ = 0;
};

}  // namespace wasm::component
