// Stores, instantiation, and the host's view of memories, tables and globals.
#include <algorithm>
#include <cstring>
#include <new>

#include "internal.h"
#include "native_os.h"

namespace wasm {

namespace {

// Shared by Memory::read and Memory::write so both report a failed range in the same form, such as
// "range 65530+10 is outside the 65536 bytes of the memory".
std::string range_text(uint64_t offset, uint64_t len, uint64_t size) {
    return "range " + std::to_string(offset) + "+" + std::to_string(len) + " is outside the " +
           std::to_string(size) + " bytes of the memory";
}

// Decides whether an imported table or memory may stand in for the declared one. The actual
// minimum may be larger and the actual maximum smaller, but if a maximum is expected the actual
// limits must have one. With {min 1, max 3} expected, {2, 3} passes, while {0, 3} and {1, no
// maximum} fail.
bool limits_match(const Limits& actual, const Limits& expected) {
    if (actual.min < expected.min) return false;
    if (expected.max) {
        if (!actual.max || *actual.max > *expected.max) return false;
    }
    return true;
}

// Converts a page count for the limiter, which is asked in bytes. An absent maximum stays absent
// rather than turning into a number, so the limiter can tell "unbounded" from a real bound.
std::optional<uint64_t> bytes_of(std::optional<uint64_t> pages) {
    if (!pages) return std::nullopt;
    return *pages * Memory::page_size;
}

}  // namespace

// --- Caller ---------------------------------------------------------------------------------------------

Memory* Caller::memory(std::string_view name) const { return instance ? instance->get_memory(name) : nullptr; }
// A Caller may have no instance, in which case the lookup gives null just as it does for a name
// that is not exported. Host code has to check the pointer before using it.
Function* Caller::function(std::string_view name) const { return instance ? instance->get_func(name) : nullptr; }

// --- Memory ---------------------------------------------------------------------------------------------

namespace detail {

// Only a guarded memory owns a reservation; otherwise the bytes live in bytes_, which frees
// itself. The release is given start_ and not base_, because the reservation may begin below the
// memory's first byte.
MemoryBytes::~MemoryBytes() {
    if (guarded_) native_os::release(start_, reserved_);
}

// Switches an empty memory to a reserved address range. It has to run before the first grow_to
// that adds bytes, since it refuses once bytes_ holds anything. On false no member has changed, so
// the memory goes on working as an ordinary allocation.
bool MemoryBytes::guard(uint64_t first) {
    if (guarded_ || !bytes_.empty() || !native_os::guard_regions_supported()) return false;
    native_os::Reservation r = native_os::reserve(guarded_reach, first);
    if (!r.base) return false;
    // start_ and reserved_ describe the whole reservation for the destructor, while base_ is where
    // byte 0 of the memory lies. size_ is left alone here: grow_to sets it once pages are
    // committed.
    start_ = r.start;
    base_ = r.base;
    reserved_ = r.bytes;
    guarded_ = true;
    return true;
}

// Sets the size in bytes, not the amount to add. An ordinary memory resizes its vector, which
// zero-fills new bytes and may move them, so pointers into it do not survive a growth. A guarded
// memory commits more of its reservation in place, so its base address stays the same. False means
// the size is unchanged.
bool MemoryBytes::grow_to(uint64_t bytes) {
    if (!guarded_) {
        try {
            bytes_.resize(bytes);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
        return true;
    }
    // The reservation cannot be extended, so its reach is the hard ceiling here. A request that is
    // not above the current size succeeds without a commit; that includes the zero bytes of a
    // memory with a minimum of 0.
    if (bytes > guarded_reach) return false;
    if (bytes <= size_) return true;
    // The first commit takes the stretch below the base with it (see native_os::reserve).
    uint8_t* from = size_ == 0 ? start_ : base_ + size_;
    if (!native_os::commit(from, static_cast<size_t>(base_ + bytes - from))) return false;
    size_ = bytes;
    return true;
}

// Brings pages in ahead of a large write and changes no contents. The range is clipped to the
// current size, so callers may pass one that has not been bounds-checked yet. With 4096-byte
// pages, offset 100 and 10000 bytes, begin rounds up to 4096 and end rounds down from 10100 to
// 8192, which leaves one whole page.
void MemoryBytes::prefault(uint64_t offset, uint64_t bytes) {
    if (!guarded_ || offset >= size_) return;
    // Whole pages only: a page written in part faults in anyway.
    uint64_t page = native_os::page_size();
    uint64_t begin = (offset + page - 1) / page * page, end = std::min(offset + bytes, size_) / page * page;
    if (end > begin) native_os::prefault(base_ + begin, end - begin);
}

}  // namespace detail

// The offset is compared first so that the subtraction cannot wrap, and the length is then held
// against what remains; adding offset and length could overflow instead. In a memory of 65536
// bytes, offset 65530 with length 10 fails because only 6 remain. An empty read at offset 65536
// succeeds.
Result<void> Memory::read(uint64_t offset, std::span<uint8_t> out) const {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
        return fail(range_text(offset, out.size(), bytes_.size()));
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
}

// Uses the same bounds test as read, and makes it before the copy, so a refused write leaves the
// memory untouched instead of partly written.
Result<void> Memory::write(uint64_t offset, std::span<const uint8_t> in) {
    if (offset > bytes_.size() || in.size() > bytes_.size() - offset)
        return fail(range_text(offset, in.size(), bytes_.size()));
    if (!in.empty()) std::memcpy(bytes_.data() + offset, in.data(), in.size());
    return {};
}

// Has three outcomes callers must tell apart: the old size in pages on success, an empty optional
// when the growth is refused or cannot be allocated, and an error when the limiter itself fails.
Result<std::optional<uint64_t>> Memory::grow(uint64_t delta) {
    uint64_t old = size_pages();
    // A declared maximum above max_pages is cut down to it. Testing delta alone first keeps old +
    // delta from overflowing. With 2 pages and a maximum of 3, a delta of 2 gives 4 and is
    // refused.
    uint64_t limit = std::min<uint64_t>(max_.value_or(max_pages), max_pages);
    if (delta > limit || old + delta > limit) return std::optional<uint64_t>();
    // Growing by zero is a size query, so it succeeds without asking the limiter.
    if (delta == 0) return std::optional<uint64_t>(old);
    auto allowed = store_->ask_memory(old * page_size, (old + delta) * page_size, bytes_of(max_));
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return std::optional<uint64_t>();
    // The limiter has already agreed by now, so an allocation failure here means it has approved a
    // growth that did not happen.
    if (!bytes_.grow_to((old + delta) * page_size)) return std::optional<uint64_t>();
    return std::optional<uint64_t>(old);
}

// --- Table ----------------------------------------------------------------------------------------------

Result<Value> Table::get(uint64_t index) const {
    // The element comes back as its raw pointer in the value's bits, tagged with the table's
    // element type; a null entry therefore reads as 0 bits.
    if (index >= elems_.size()) return fail("table index " + std::to_string(index) + " is out of bounds");
    return Value{elem_, reinterpret_cast<uintptr_t>(elems_[index])};
}

// The type test matters because entries are stored as bare pointers with no tag: once written,
// nothing in elems_ tells one kind of reference from another.
Result<void> Table::set(uint64_t index, Value v) {
    if (v.type != elem_) return fail("table element of the wrong type");
    if (index >= elems_.size()) return fail("table index " + std::to_string(index) + " is out of bounds");
    elems_[index] = reinterpret_cast<void*>(static_cast<uintptr_t>(v.bits));
    return {};
}

// Follows the same three outcomes as Memory::grow, but counts elements, and the ceiling is
// UINT32_MAX when no smaller maximum is declared. New entries take init; existing ones keep their
// values.
Result<std::optional<uint64_t>> Table::grow(uint64_t delta, Value init) {
    uint64_t old = elems_.size();
    uint64_t limit = std::min<uint64_t>(max_.value_or(UINT32_MAX), UINT32_MAX);
    if (delta > limit || old + delta > limit) return std::optional<uint64_t>();
    if (delta == 0) return std::optional<uint64_t>(old);
    auto allowed = store_->ask_table(old, old + delta, max_);
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return std::optional<uint64_t>();
    try {
        elems_.resize(old + delta, reinterpret_cast<void*>(static_cast<uintptr_t>(init.bits)));
        // The resize may have moved the storage, so this has to follow it; new_table does the same
        // after its first fill.
        resized();
    } catch (const std::bad_alloc&) {
        return std::optional<uint64_t>();
    } catch (const std::length_error&) {
        return std::optional<uint64_t>();
    }
    return std::optional<uint64_t>(old);
}

// --- Global ---------------------------------------------------------------------------------------------

Result<void> Global::set(Value v) {
    // This rule binds the host only through set. Initial values are written straight to bits_ by
    // create_global and instantiate, which is how an immutable global gets its value.
    if (!type_.mut) return fail("the global is immutable");
    if (v.type != type_.type) return fail("global value of the wrong type");
    // The same conversion as in create_global, so a global's bits have one form whether they were
    // set at creation or later.
    bits_ = detail::guest_bits(v);
    return {};
}

// --- Instance -------------------------------------------------------------------------------------------

std::optional<Extern> Instance::get_export(std::string_view name) const {
    // A linear search in export order, returning a copy of the entry. If a name occurred twice the
    // first would win.
    for (const auto& [n, e] : exports_)
        if (n == name) return e;
    return std::nullopt;
}
// This and the three lookups below give null for an unknown name; for a known one, the answer is
// whatever the Extern yields for the requested kind.
Function* Instance::get_func(std::string_view name) const {
    auto e = get_export(name);
    return e ? e->as_func() : nullptr;
}
Memory* Instance::get_memory(std::string_view name) const {
    auto e = get_export(name);
    return e ? e->as_memory() : nullptr;
}
Table* Instance::get_table(std::string_view name) const {
    auto e = get_export(name);
    return e ? e->as_table() : nullptr;
}
Global* Instance::get_global(std::string_view name) const {
    auto e = get_export(name);
    return e ? e->as_global() : nullptr;
}

// --- Store ----------------------------------------------------------------------------------------------

Store::Store(Engine& engine) : engine_(&engine) {}
Store::~Store() = default;

// Replaces the remaining fuel rather than adding to it. Without consume_fuel in the engine's
// settings both this and get_fuel report an error, so a host does not mistake a stored number for
// an active limit.
Result<void> Store::set_fuel(uint64_t fuel) {
    if (!engine_->config().consume_fuel) return fail("fuel is not enabled in this engine's settings");
    fuel_ = fuel;
    return {};
}

Result<uint64_t> Store::get_fuel() const {
    if (!engine_->config().consume_fuel) return fail("fuel is not enabled in this engine's settings");
    return fuel_;
}

// The deadline is given relative to the engine's current epoch but stored as an absolute one: at
// epoch 10, 5 ticks give 15. A sum that would overflow is held at UINT64_MAX, because wrapping
// would put the deadline in the past.
void Store::set_epoch_deadline(uint64_t ticks) {
    uint64_t now = engine_->current_epoch();
    epoch_deadline_ = ticks > UINT64_MAX - now ? UINT64_MAX : now + ticks;
}

void Store::set_epoch_deadline_callback(EpochDeadlineCallback callback) { deadline_cb_ = std::move(callback); }

// Sizes are in bytes here and in elements for ask_table. Without a limiter the answer is yes.
// False is a plain refusal, while an error is a failure of the limiter that callers pass on.
Result<bool> Store::ask_memory(uint64_t cur, uint64_t desired, std::optional<uint64_t> max) {
    if (!limiter_) return true;
    return limiter_->memory_growing(cur, desired, max);
}

Result<bool> Store::ask_table(uint64_t cur, uint64_t desired, std::optional<uint64_t> max) {
    if (!limiter_) return true;
    return limiter_->table_growing(cur, desired, max);
}

// The store owns the function and the caller gets a bare pointer. It stays valid as funcs_ grows,
// since the vector moves the unique_ptrs and not the functions they point to.
Function* Store::create_host_function(FuncType type, HostFunc fn) {
    auto f = std::make_unique<Function>();
    f->store_ = this;
    f->type_id_ = engine_->type_id(type);
    // Points at the engine's own record of the type, not at the parameter, which is gone once this
    // returns.
    f->type_ = &engine_->type_of(f->type_id_);
    f->host_ = std::make_unique<HostFunc>(std::move(fn));
    funcs_.push_back(std::move(f));
    return funcs_.back().get();
}

// Common path for memories made by the host and by instantiate. The count and size are checked
// before the limiter is asked, so it does not hear of requests that would fail anyway, and the
// memory joins the store only once its bytes exist.
Result<Memory*> Store::new_memory(MemoryType type) {
    if (memories_.size() >= limits_.memories)
        return fail("memory count limit of " + std::to_string(limits_.memories) + " reached");
    // Also keeps the multiplications below in range: 65536 pages of 65536 bytes are 2^32 bytes,
    // far from overflowing 64 bits.
    if (type.limits.min > Memory::max_pages) return fail("memory size must be at most 65536 pages (4GiB)");
    auto allowed = ask_memory(0, type.limits.min * Memory::page_size, bytes_of(type.limits.max));
    if (!allowed) return std::unexpected(allowed.error().context("the store's limiter refused a memory"));
    if (!*allowed)
        return fail("memory of " + std::to_string(type.limits.min * Memory::page_size) +
                    " bytes refused by the store's limiter");
    auto m = std::make_unique<Memory>();
    m->store_ = this;
    m->max_ = type.limits.max;
    // Machine code relies on guard regions for a memory that has them; where the system refuses the
    // reservation the memory is an ordinary allocation and machine code checks its accesses explicitly.
    const Config& config = engine_->config();
    // The result can be ignored because a refused reservation leaves the memory unguarded, and the
    // grow_to below then allocates ordinarily. The order matters: guard has to see a memory that
    // is still empty.
    if (config.native_code && config.guard_regions && detail::native_os::supported()) (void)m->bytes_.guard(type.limits.min * Memory::page_size);
    if (!m->bytes_.grow_to(type.limits.min * Memory::page_size))
        return fail("out of memory allocating a memory of " + std::to_string(type.limits.min) + " pages");
    memories_.push_back(std::move(m));
    return memories_.back().get();
}

// The counterpart of new_memory for tables, with init in each starting entry. The pointer is taken
// as it is; matching it to the element type is up to the caller, as create_table does.
Result<Table*> Store::new_table(TableType type, void* init) {
    if (tables_.size() >= limits_.tables)
        return fail("table count limit of " + std::to_string(limits_.tables) + " reached");
    if (type.limits.min > UINT32_MAX) return fail("table size too large");
    auto allowed = ask_table(0, type.limits.min, type.limits.max);
    if (!allowed) return std::unexpected(allowed.error().context("the store's limiter refused a table"));
    if (!*allowed)
        return fail("table of " + std::to_string(type.limits.min) + " elements refused by the store's limiter");
    auto t = std::make_unique<Table>();
    t->store_ = this;
    t->elem_ = type.elem;
    t->max_ = type.limits.max;
    try {
        t->elems_.assign(type.limits.min, init);
        t->resized();
    } catch (const std::bad_alloc&) {
        return fail("out of memory allocating a table of " + std::to_string(type.limits.min) + " elements");
    }
    tables_.push_back(std::move(t));
    return tables_.back().get();
}

// The check of minimum against maximum is made here because new_memory, which instantiate calls
// directly, does not compare the two.
Result<Memory*> Store::create_memory(MemoryType type) {
    if (type.limits.max && type.limits.min > *type.limits.max)
        return fail("size minimum must not be greater than maximum");
    return new_memory(type);
}

// Checks the types while init still carries its tag, since new_table receives only the bare
// pointer.
Result<Table*> Store::create_table(TableType type, Value init) {
    if (!is_ref(type.elem)) return fail("a table holds references");
    if (init.type != type.elem) return fail("table initial value of the wrong type");
    if (type.limits.max && type.limits.min > *type.limits.max)
        return fail("size minimum must not be greater than maximum");
    return new_table(type, reinterpret_cast<void*>(static_cast<uintptr_t>(init.bits)));
}

// Nothing in the new global records its store. Its place in globals_ is the only link, and
// instantiate searches that list to recognise an imported global as its own.
Result<Global*> Store::create_global(GlobalType type, Value init) {
    if (init.type != type.type) return fail("global initial value of the wrong type");
    auto g = std::make_unique<Global>();
    g->type_ = type;
    g->bits_ = detail::guest_bits(init);
    globals_.push_back(std::move(g));
    return globals_.back().get();
}

namespace detail {

// Evaluates a constant expression on a small stack of raw 64-bit values. The type is not derived
// from the operators: the caller names it and it is attached to the result. Nothing is
// bounds-checked, so the module must have been validated, and the globals and functions an
// operator refers to must already be in the two vectors.
Value eval_const(const ConstExpr& expr, ValType type, const std::vector<Global*>& globals,
                 const std::vector<Function*>& funcs) {
    // The value of an operator that takes no operand.
    auto leaf = [&](const ConstOp& c) -> uint64_t {
        switch (c.op) {
            case 0x23: return globals[c.imm]->get().bits;
            case 0xD0: return 0;
            case 0xD2: return reinterpret_cast<uintptr_t>(funcs[c.imm]);
            default: return c.imm;  // 0x41-0x44
        }
    };
    // Nearly every expression is one such operator (validation proved a lone operator is one).
    if (expr.size() == 1) return Value{type, leaf(*expr.begin())};
    // The stack cannot outgrow the number of operators, so one reservation is enough.
    std::vector<uint64_t> stack;
    stack.reserve(expr.size());
    auto pop = [&stack] {
        uint64_t v = stack.back();
        stack.pop_back();
        return v;
    };
    for (const ConstOp& c : expr) {
        switch (c.op) {
            case 0x41: case 0x42: case 0x43: case 0x44: case 0x23: case 0xD0: case 0xD2:
                stack.push_back(leaf(c));
                break;
            default: {
                // Validation proved two operands of the right type are present.
                uint64_t b = pop(), a = pop();
                // The right operand is popped first, which matters for subtraction: pushing 5 and
                // then 3 before 0x6B gives b = 3, a = 5 and the result 2. The first three cases
                // cut the result to 32 bits, so 0 minus 1 becomes 4294967295; the others wrap at
                // 64 bits.
                switch (c.op) {
                    case 0x6A: stack.push_back(static_cast<uint32_t>(a + b)); break;
                    case 0x6B: stack.push_back(static_cast<uint32_t>(a - b)); break;
                    case 0x6C: stack.push_back(static_cast<uint32_t>(a * b)); break;
                    case 0x7C: stack.push_back(a + b); break;
                    case 0x7D: stack.push_back(a - b); break;
                    default: stack.push_back(a * b); break;
                }
            }
        }
    }
    return Value{type, stack.empty() ? 0 : stack.back()};
}

}  // namespace detail

// Checks everything it can before touching the store, then builds the instance's functions,
// tables, memories and globals, copies the active segments and lastly runs the start function.
// Each stage relies on the ones before it. The store owns the result, and the returned pointer is
// only borrowed.
Result<Instance*> Store::instantiate(const Module& module, std::span<const Extern> imports) {
    if (!module.valid()) return fail("the module is empty");
    const detail::CompiledModule& m = module.impl();
    // The module's type ids are looked up in this store's engine further down, so ids issued by
    // another engine would name unrelated types.
    if (m.engine != engine_) return fail("the module was compiled by another engine");
    if (imports.size() != m.imports.size())
        return fail("expected " + std::to_string(m.imports.size()) + " imports, got " + std::to_string(imports.size()));
    if (instances_.size() >= limits_.instances)
        return fail("instance count limit of " + std::to_string(limits_.instances) + " reached");
    // Imported memories and tables already count in their store, so only the ones the module
    // defines are added. With a limit of 2 and one memory present, a module defining two more is
    // refused here, before the first is made.
    size_t new_memories = m.memories.size() - m.num_imported_memories;
    size_t new_tables = m.tables.size() - m.num_imported_tables;
    if (memories_.size() + new_memories > limits_.memories)
        return fail("memory count limit of " + std::to_string(limits_.memories) + " reached");
    if (tables_.size() + new_tables > limits_.tables)
        return fail("table count limit of " + std::to_string(limits_.tables) + " reached");

    auto inst = std::make_unique<Instance>();
    inst->module_ = module;
    // Imports go in first, in declaration order, so they take the lowest indices of each kind; the
    // module's own items follow them. A mismatch returns while inst is still local, leaving the
    // store as it was.
    for (size_t i = 0; i < imports.size(); ++i) {
        const ImportType& want = m.imports[i];
        const Extern& got = imports[i];
        std::string what = "import \"" + want.module + "\" \"" + want.name + "\"";
        if (got.kind != want.kind || got.ptr == nullptr)
            return fail("incompatible import type: " + what + " expects a " + to_string(want.kind));
        switch (want.kind) {
            case ExternKind::Func: {
                Function* f = got.as_func();
                if (f->store_ != this) return fail(what + " comes from another store");
                if (f->type() != want.func)
                    return fail("incompatible import type: " + what + " expects " + to_string(want.func) + ", got " +
                                to_string(f->type()));
                inst->funcs_.push_back(f);
                break;
            }
            case ExternKind::Table: {
                Table* t = got.as_table();
                if (t->store_ != this) return fail(what + " comes from another store");
                if (t->elem_ != want.table.elem || !limits_match(t->type().limits, want.table.limits))
                    return fail("incompatible import type: " + what + " has other table limits or element type");
                inst->tables_.push_back(t);
                break;
            }
            case ExternKind::Memory: {
                Memory* mem = got.as_memory();
                if (mem->store_ != this) return fail(what + " comes from another store");
                if (!limits_match(mem->type().limits, want.memory.limits))
                    return fail("incompatible import type: " + what + " has other memory limits");
                inst->memories_.push_back(mem);
                break;
            }
            case ExternKind::Global: {
                Global* g = got.as_global();
                if (!(g->type_ == want.global)) return fail("incompatible import type: " + what + " has another global type");
                // A global has no store to compare, so ownership is found by searching this
                // store's list.
                bool owned = false;
                for (const auto& own : globals_) owned = owned || own.get() == g;
                if (!owned) return fail(what + " comes from another store");
                inst->globals_.push_back(g);
                break;
            }
        }
    }

    // From here on a failure leaves the instance in the store. Functions hold a bare pointer to
    // it, and element segments may already have put such functions into an imported table, where
    // they outlive a failed instantiation.
    Instance* ip = inst.get();
    instances_.push_back(std::move(inst));

    // index_ counts only the module's own functions, while positions in ip->funcs_ include the
    // imports. With two imported functions, the first defined one has index_ 0 but sits at
    // funcs_[2].
    for (size_t i = 0; i < m.funcs.size(); ++i) {
        auto f = std::make_unique<Function>();
        f->store_ = this;
        uint32_t ti = m.funcs[i].type_index;
        f->type_id_ = m.type_ids[ti];
        f->type_ = &engine_->type_of(f->type_id_);
        f->instance_ = ip;
        f->code_ = &m.funcs[i];
        f->index_ = static_cast<uint32_t>(i);
        ip->funcs_.push_back(f.get());
        funcs_.push_back(std::move(f));
    }
    // Entries start as null; active element segments fill them below. new_table asks the limiter,
    // so this can still fail although the count was checked above.
    for (size_t i = m.num_imported_tables; i < m.tables.size(); ++i) {
        auto t = new_table(m.tables[i], nullptr);
        if (!t) return std::unexpected(t.error());
        ip->tables_.push_back(*t);
    }
    for (size_t i = m.num_imported_memories; i < m.memories.size(); ++i) {
        auto mem = new_memory(m.memories[i]);
        if (!mem) return std::unexpected(mem.error());
        ip->memories_.push_back(*mem);
    }
    // Machine code made for guard regions runs only against a memory that has them.
    ip->native_ = m.native.get();
    // Only memory 0 decides, and an imported one counts too. If it is unguarded, or there is no
    // memory, the choice above stands.
    if (m.native_guarded && !ip->memories_.empty() && ip->memories_[0]->bytes_.guarded())
        ip->native_ = m.native_guarded.get();
    // Each global is appended before the next initialiser is evaluated, so an initialiser can read
    // imported globals and those defined before it. The functions have to exist already, because
    // an initialiser may take a reference to one.
    for (const auto& gd : m.global_defs) {
        auto g = std::make_unique<Global>();
        g->type_ = gd.type;
        g->bits_ = detail::eval_const(gd.init, gd.type.type, ip->globals_, ip->funcs_).bits;
        ip->globals_.push_back(g.get());
        globals_.push_back(std::move(g));
    }
    // Export indices count imports first, so this waits until the four lists are complete.
    for (const auto& e : m.exports) {
        Extern x;
        switch (e.kind) {
            case ExternKind::Func: x = Extern::func(ip->funcs_[e.index]); break;
            case ExternKind::Table: x = Extern::table(ip->tables_[e.index]); break;
            case ExternKind::Memory: x = Extern::memory(ip->memories_[e.index]); break;
            case ExternKind::Global: x = Extern::global(ip->globals_[e.index]); break;
        }
        ip->exports_.emplace_back(e.name, x);
    }

    // The segments' elements are turned into pointers up front, before any table is written, and
    // kept per segment in elem_segments_.
    ip->elem_segments_.resize(m.elems.size());
    for (size_t i = 0; i < m.elems.size(); ++i) {
        const auto& seg = m.elems[i];
        auto& items = ip->elem_segments_[i];
        items.reserve(seg.inits.size());
        for (const auto& init : seg.inits) {
            Value v = detail::eval_const(init, seg.type, ip->globals_, ip->funcs_);
            items.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(v.bits)));
        }
    }
    ip->data_dropped_.assign(m.datas.size(), false);

    for (size_t i = 0; i < m.elems.size(); ++i) {
        const auto& seg = m.elems[i];
        if (seg.mode == detail::SegmentMode::Active) {
            uint64_t offset = detail::eval_const(seg.offset, ValType::I32, ip->globals_, ip->funcs_).as_i32();
            Table* t = ip->tables_[seg.table];
            auto& items = ip->elem_segments_[i];
            // The whole segment is checked before any of it is copied: 3 items at offset 8 of a
            // 10-element table trap because only 2 places remain. Segments copied earlier stay
            // written, which is visible to others if the table is imported. An empty segment still
            // traps when its offset lies past the end.
            if (offset > t->elems_.size() || items.size() > t->elems_.size() - offset)
                return std::unexpected(make_trap(TrapCode::TableOutOfBounds));
            std::copy(items.begin(), items.end(), t->elems_.begin() + static_cast<ptrdiff_t>(offset));
        }
        // Only passive segments keep their items for use after instantiation; the others end up
        // empty, as if dropped.
        if (seg.mode != detail::SegmentMode::Passive) ip->elem_segments_[i].clear();
    }
    // The active segments' offsets, and the runs of memory they fill one after another, had at once: a module
    // can have thousands of segments covering megabytes, and a fault a page costs more than the copy.
    std::vector<uint64_t> data_offsets(m.datas.size());
    // A stretch of one memory, with end exclusive. Segments of 100 bytes at 0 and 50 bytes at 3000
    // merge into 0 to 3050, since 3000 is within 4096 of the first end. One at 10000 then starts a
    // new run, being past 7146. So does a segment that begins before the current run.
    struct Run {
        uint32_t memory;
        uint64_t begin, end;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < m.datas.size(); ++i) {
        const auto& seg = m.datas[i];
        if (seg.mode != detail::SegmentMode::Active) continue;
        uint64_t offset = detail::eval_const(seg.offset, ValType::I32, ip->globals_, ip->funcs_).as_i32();
        data_offsets[i] = offset;
        // Segments laid out with gaps of less than a page share a run (the pages either side are written).
        if (!runs.empty() && runs.back().memory == seg.memory && offset >= runs.back().begin &&
            offset <= runs.back().end + 4096)
            runs.back().end = std::max(runs.back().end, offset + seg.bytes.size());
        else
            runs.push_back({seg.memory, offset, offset + seg.bytes.size()});
    }
    // Runs are not bounds-checked at this point. prefault clips them to the memory's size and does
    // nothing for an unguarded memory, so the check in the loop below still decides whether a
    // segment traps.
    for (const Run& run : runs) ip->memories_[run.memory]->bytes_.prefault(run.begin, run.end - run.begin);
    // Copies in declaration order, so where segments overlap the later one wins. A trap stops at
    // the offending segment and keeps the bytes of those before it.
    for (size_t i = 0; i < m.datas.size(); ++i) {
        const auto& seg = m.datas[i];
        if (seg.mode != detail::SegmentMode::Active) continue;
        uint64_t offset = data_offsets[i];
        Memory* mem = ip->memories_[seg.memory];
        if (offset > mem->bytes_.size() || seg.bytes.size() > mem->bytes_.size() - offset)
            return std::unexpected(make_trap(TrapCode::MemoryOutOfBounds));
        if (!seg.bytes.empty()) std::memcpy(mem->bytes_.data() + offset, seg.bytes.data(), seg.bytes.size());
        // An active segment counts as dropped once it is copied, while passive ones keep the false
        // set above.
        ip->data_dropped_[i] = true;
    }
    // Runs last because the start function may use any table, memory or global of the instance. If
    // it fails the caller gets the error and no pointer, though the instance and its effects
    // remain.
    if (m.start) {
        auto r = detail::Interp::call(*this, ip->funcs_[*m.start], {}, {});
        if (!r) return std::unexpected(r.error());
    }
    return ip;
}

// The host's checked way into a function. Count and types of the arguments are compared with the
// signature here, before Interp::call receives them; instantiate skips this and passes no
// arguments to the start function.
Result<std::vector<Value>> Store::call(Function* func, std::span<const Value> args) {
    if (!func) return fail("no function to call");
    if (func->store_ != this) return fail("the function belongs to another store");
    const FuncType& t = func->type();
    if (args.size() != t.params.size())
        return fail("expected " + std::to_string(t.params.size()) + " arguments, got " + std::to_string(args.size()));
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i].type != t.params[i])
            return fail("argument " + std::to_string(i) + " should be " + to_string(t.params[i]) + ", got " +
                        to_string(args[i].type));
    // The interpreter is handed a result buffer of the exact size, with the types filled in
    // beforehand from the signature. A function without results gets an empty one.
    std::vector<Value> results(t.results.size());
    for (size_t i = 0; i < results.size(); ++i) results[i].type = t.results[i];
    auto r = detail::Interp::call(*this, func, args, results);
    if (!r) return std::unexpected(r.error());
    return results;
}

}  // namespace wasm
