/*
 * Hands out small indices into two slot tables, reusing freed ones before growing. ResourceTable
 * reserves a slot before its value exists, so lookup also fails on a slot that is reserved but
 * still empty. HandleTable ties each handle to a resource number, and remove goes through get, so
 * both make the same checks.
 */
#include "wasm/component/resources.h"

namespace wasm::component {

Result<uint32_t> ResourceTable::allocate() {
    if (!free_.empty()) {
        uint32_t rep = free_.back();
        free_.pop_back();
        return rep;
    }
    if (slots_.size() >= capacity_) return fail(kResourceTableFull);
    slots_.emplace_back();
    return static_cast<uint32_t>(slots_.size() - 1);
}

Result<ResourceTable::HolderBase*> ResourceTable::lookup(uint32_t rep, const std::type_info& type) {
    if (rep >= slots_.size() || !slots_[rep].value) return fail(kResourceNotPresent);
    if (slots_[rep].value->type() != type) return fail(kResourceOtherType);
    return slots_[rep].value.get();
}

Result<uint32_t> HandleTable::insert(Handle h) {
    uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
        slots_[index] = h;
    } else {
        if (slots_.size() >= (1u << 28)) return fail("handle table has no free entries");
        index = static_cast<uint32_t>(slots_.size());
        slots_.push_back(h);
    }
    ++count_;
    if (!h.own) ++borrows_;
    return index;
}

Result<Handle*> HandleTable::get(uint32_t index, uint64_t resource) {
    if (index == 0 || index >= slots_.size() || !slots_[index]) return fail(kResourceNotPresent);
    if (slots_[index]->resource != resource) return fail(kResourceOtherType);
    return &*slots_[index];
}

// A handle that is still lent stays in place. The copy is taken before reset() destroys the entry.
// Since get refuses index 0, that index cannot enter free_ here and be handed out again by insert.
Result<Handle> HandleTable::remove(uint32_t index, uint64_t resource) {
    auto h = get(index, resource);
    if (!h) return std::unexpected(h.error());
    if ((*h)->lends != 0) return fail(kHandleLent);
    Handle out = **h;
    slots_[index].reset();
    free_.push_back(index);
    --count_;
    if (!out.own) --borrows_;
    return out;
}

void HandleTable::end_lend(uint32_t index) {
    // A lent handle cannot be removed, so the entry is still the one that was lent.
    if (index < slots_.size() && slots_[index] && slots_[index]->lends > 0) --slots_[index]->lends;
}

}  // namespace wasm::component
