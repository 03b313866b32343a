// The compiled tier's runtime: the context machine code runs with, the entry from C++ (generated once per
// process), and the helpers machine code calls for what it does not do inline (host calls, calls into other
// instances, epoch callbacks, growth, bulk and table operators, rare numeric operators). Each helper keeps
// the interpreter's rules so that both tiers agree on results, traps, fuel and the store's bookkeeping.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "native.h"
#include "native_os.h"
#include "numeric.h"
#include "opt_compile.h"
#include "x64_asm.h"

namespace wasm::detail {

NativeCode::~NativeCode() { native_os::release(p_, bytes_); }

namespace {

using EnterFn = uint64_t (*)(NativeContext* c, const void* entry, uint64_t* fp);

// Room left on the native stack below the deepest guest frame for helpers and host functions: 256 KiB, or a
// quarter of a smaller thread's stack, so that guest code keeps most of any stack to run in (a thread of 256 KiB
// or less would otherwise have none at all, where the interpreter runs the same code).
uintptr_t native_stack_margin(size_t stack_size) {
    constexpr uintptr_t most = 256 * 1024;
    return stack_size ? std::min<uintptr_t>(most, stack_size / 4) : most;
}

// Where machine code stops taking the native stack: the margin above the thread's stack end, or, when the
// system does not tell the stack's bounds, 1 MiB below `here`.
uintptr_t native_stack_limit(uintptr_t here) {
    if (uintptr_t low = native_os::stack_low()) return low + native_stack_margin(native_os::stack_size());
    return here > (1u << 20) ? here - (1u << 20) : 0;
}

struct Entry {
    std::unique_ptr<NativeCode> code;
    EnterFn enter = nullptr;
    const void* unwind = nullptr;
    const void* lazy = nullptr;
};

// enter(c, entry, fp): saves the system's callee-saved registers, sets up the engine's registers from `c` and
// calls `entry`; gives rax (a single result). `unwind` is where machine code jumps on a trap (with r13 = c):
// it drops every guest frame and returns from `enter` the same way. This and the stub's call of its helper
// are native-call edges, in the system's convention (`x64::host`). Machine code uses no vector register a
// caller keeps (see `x64::Xmm`), so only general registers are saved.
Entry make_entry() {
    using namespace x64;
    Assembler as;
    const std::span<const Reg> saved(host.saved, host.saved_count);
    // Entered with rsp 8 past a 16-byte boundary (the return address); machine code is called with it
    // aligned.
    const int32_t pad = saved.size() % 2 == 0 ? 8 : 0;
    auto leave = [&] {
        if (pad) as.alu_imm(ADD, RSP, pad, true);
        for (size_t i = saved.size(); i-- > 0;) as.pop(saved[i]);
        as.ret();
    };
    for (Reg r : saved) as.push(r);
    if (pad) as.alu_imm(SUB, RSP, pad, true);
    as.mov(R13, host.args[0]);
    as.mov(RBX, host.args[2]);
    as.load(R12, mem(R13, offsetof(NativeContext, fuel)));
    as.load(R14, mem(R13, offsetof(NativeContext, mem_base)));
    as.load(R15, mem(R13, offsetof(NativeContext, mem_size)));
    as.store(mem(R13, offsetof(NativeContext, saved_rsp)), RSP);
    as.call(host.args[1]);
    as.store(mem(R13, offsetof(NativeContext, fuel)), R12);
    leave();
    as.align(16);
    size_t unwind = as.size();
    as.load(RSP, mem(R13, offsetof(NativeContext, saved_rsp)));
    as.store(mem(R13, offsetof(NativeContext, fuel)), R12);
    as.alu(XOR, RAX, RAX, false);
    leave();
    // The stub of a function without machine code: entered like the function it stands for (call or tail
    // jump, eax = the function's index, arguments in the frame at rbx), it has the call run on the
    // interpreter and returns its results the way machine code does, or has the function compiled and jumps
    // to it. Around the helper the engine's registers stay as they are (either system's convention preserves
    // them) except the fuel and the memory, which the interpreter may have changed.
    as.align(16);
    size_t lazy = as.size();
    as.alu_imm(SUB, RSP, 8, true);
    as.store(mem(R13, offsetof(NativeContext, fuel)), R12);
    as.mov(host.args[0], R13);
    as.mov(host.args[1], RAX, false);
    as.mov(host.args[2], RBX);
    as.call_host(reinterpret_cast<const void*>(&NativeHelpers::enter_cold));
    as.alu_imm(ADD, RSP, 8, true);
    as.test(RAX, RAX, true);
    size_t failed = as.jcc(CC_E);
    as.alu_imm(CMP, RAX, 1, true);
    size_t ran = as.jcc(CC_E);
    as.jmp(RAX);
    as.patch_rel(ran, as.size());
    as.load(R12, mem(R13, offsetof(NativeContext, fuel)));
    as.load(R14, mem(R13, offsetof(NativeContext, mem_base)));
    as.load(R15, mem(R13, offsetof(NativeContext, mem_size)));
    as.load(RAX, mem(R13, offsetof(NativeContext, result)));
    as.ret();
    // A failed call unwinds with the fuel the helper left in the context (the interpreter may have used some
    // before it trapped), not the fuel register's, which is from before the call.
    as.patch_rel(failed, as.size());
    as.load(R12, mem(R13, offsetof(NativeContext, fuel)));
    as.jmp_to(unwind);

    Entry e;
    if (!native_os::supported()) return e;
    void* p = native_os::map_writable(as.size());
    if (!p) return e;
    native_os::copy_in(p, as.code.data(), as.size());
    if (!native_os::seal(p, as.size())) {
        native_os::release(p, as.size());
        return e;
    }
    e.code = std::make_unique<NativeCode>(p, as.size());
    e.enter = reinterpret_cast<EnterFn>(const_cast<uint8_t*>(e.code->base()));
    e.unwind = e.code->base() + unwind;
    e.lazy = e.code->base() + lazy;
    return e;
}

const Entry& entry() {
    static const Entry e = make_entry();
    return e;
}

int64_t clamp_fuel(uint64_t f) { return f > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(f); }

// The placed machine code that relies on guard regions, for the fault handler: per region of code, its range
// and its access sites (sorted pairs of offsets from the region's start: the access, the stub it goes on at),
// which lie in the region's own sealed memory. The handler reads it without locks or allocation: each slot is
// a sequence lock (odd while written), and a range is removed before its memory is released. A slot whose
// range holds the faulting instruction belongs to code this thread is running, so it stays valid while read.
class FaultSites {
public:
    static constexpr uint32_t capacity = 1u << 16;

    // The slot registered, or UINT32_MAX when all are taken.
    uint32_t add(uintptr_t begin, uintptr_t end, const uint32_t* sites, uint32_t count) {
        std::lock_guard lock(mutex_);
        uint32_t i;
        if (!free_.empty()) {
            i = free_.back();
            free_.pop_back();
        } else if (used_.load(std::memory_order_relaxed) < capacity) {
            i = used_.load(std::memory_order_relaxed);
        } else {
            return UINT32_MAX;
        }
        write(slots_[i], begin, end, sites, count);
        if (i == used_.load(std::memory_order_relaxed)) used_.store(i + 1, std::memory_order_release);
        return i;
    }
    void remove(uint32_t i) {
        std::lock_guard lock(mutex_);
        write(slots_[i], 0, 0, nullptr, 0);
        free_.push_back(i);
    }
    // Where a fault at `pc` goes on, or null when `pc` is no registered access site.
    const void* redirect(uintptr_t pc) const {
        uint32_t n = used_.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < n; ++i) {
            const Slot& s = slots_[i];
            uint64_t seq = s.seq.load(std::memory_order_acquire);
            if (seq & 1) continue;  // being written: not code that is running
            uintptr_t begin = s.begin.load(std::memory_order_relaxed), end = s.end.load(std::memory_order_relaxed);
            const uint32_t* sites = s.sites.load(std::memory_order_relaxed);
            uint32_t count = s.count.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s.seq.load(std::memory_order_relaxed) != seq || pc < begin || pc >= end) continue;
            auto at = static_cast<uint32_t>(pc - begin);
            uint32_t lo = 0, hi = count;
            while (lo < hi) {
                uint32_t mid = lo + (hi - lo) / 2;
                if (sites[2 * mid] < at)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo < count && sites[2 * lo] == at) return reinterpret_cast<const void*>(begin + sites[2 * lo + 1]);
            return nullptr;  // in code relying on guard regions, but not at an access: not a fault to take
        }
        return nullptr;
    }

private:
    struct Slot {
        std::atomic<uint64_t> seq{0};
        std::atomic<uintptr_t> begin{0}, end{0};
        std::atomic<const uint32_t*> sites{nullptr};
        std::atomic<uint32_t> count{0};
    };
    static void write(Slot& s, uintptr_t begin, uintptr_t end, const uint32_t* sites, uint32_t count) {
        uint64_t seq = s.seq.load(std::memory_order_relaxed);
        s.seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        s.begin.store(begin, std::memory_order_relaxed);
        s.end.store(end, std::memory_order_relaxed);
        s.sites.store(sites, std::memory_order_relaxed);
        s.count.store(count, std::memory_order_relaxed);
        s.seq.store(seq + 2, std::memory_order_release);
    }
    Slot slots_[capacity];
    std::atomic<uint32_t> used_{0};
    std::mutex mutex_;
    std::vector<uint32_t> free_;
};

FaultSites fault_sites;

const void* redirect_fault(uintptr_t pc, uintptr_t) { return fault_sites.redirect(pc); }

}  // namespace

bool take_guard_faults() { return native_os::install_fault_handler(redirect_fault); }

const void* cold_entry() {
    return entry().lazy;
}

// Everything of the store's structures the compiled tier reaches into.
struct NativeAccess {
    static void init(NativeContext& c, Store& s, Instance* inst, Error* err) {
        c.deadline = s.epoch_deadline_;
        c.max_depth = s.limits_.max_call_depth;
        c.depth_left = s.depth_ < c.max_depth ? c.max_depth - s.depth_ : 0;
        c.stack_left = s.stack_left_;
        c.stack_end = s.stack_.get() + s.limits_.value_stack_slots;
        c.native_limit = native_stack_limit(reinterpret_cast<uintptr_t>(&c));
        c.fuel = clamp_fuel(s.fuel_);
        c.unwind = entry().unwind;
        c.store = &s;
        c.err = err;
        instance(c, inst);
    }
    static void instance(NativeContext& c, Instance* inst) {
        c.inst = inst;
        c.globals = inst->globals_.data();
        std::copy_n(inst->globals_.data(), std::min<size_t>(first_globals_count, inst->globals_.size()),
                    c.first_globals);
        c.funcs = inst->funcs_.data();
        c.tables = inst->tables_.data();
        memory(c);
    }
    static void memory(NativeContext& c) {
        if (!c.inst->memories_.empty()) {
            Memory* m0 = c.inst->memories_[0];
            c.mem_base = m0->bytes_.data();
            c.mem_size = m0->bytes_.size();
        } else {
            c.mem_base = nullptr;
            c.mem_size = 0;
        }
    }
    // Before host code runs: the store sees the fuel, the top of the value stack and the call depth.
    static void sync_out(NativeContext& c, uint64_t* stack_top) {
        Store& s = *c.store;
        if (s.engine_->config().consume_fuel) s.fuel_ = c.fuel < 0 ? 0 : static_cast<uint64_t>(c.fuel);
        s.stack_top_ = stack_top;
        s.depth_ = c.max_depth - c.depth_left;
        s.stack_left_ = c.stack_left;
    }
    // After it: what the host may have changed (fuel, deadline, memory).
    static void sync_in(NativeContext& c) {
        Store& s = *c.store;
        c.fuel = clamp_fuel(s.fuel_);
        if (s.epoch_deadline_ != c.deadline) deadline(c, s.epoch_deadline_);
        memory(c);
    }
    // Sets the deadline of `c`, which is running.
    static void deadline(NativeContext& c, uint64_t d) {
        Engine& e = *c.store->engine_;
        e.watch_->set_deadline(c, d, e.epoch_);
    }
    static uint32_t fail_with(NativeContext& c, TrapCode code) {
        c.status = status_of(code);
        return c.status;
    }
    static uint32_t fail_error(NativeContext& c) {
        c.status = status_error;
        return c.status;
    }
    static Table* table(NativeContext& c, uint32_t i) { return c.inst->tables_[i]; }
    static std::vector<void*>& elems(Table* t) { return t->elems_; }
    static Function* func(NativeContext& c, uint32_t i) { return c.inst->funcs_[i]; }
    static bool is_host(Function* f) { return f->host_ != nullptr; }
    static const CompiledFunc* code(Function* f) { return f->code_; }
    static uint32_t type_id(Function* f) { return f->type_id_; }
    static Store& store(NativeContext& c) { return *c.store; }
    static const CompiledModule& module_of(Function* f) { return f->instance_->module_.impl(); }
    static NativeModule* native_of(Function* f) { return f->instance_->native_; }
    static NativeModule* native_of(Instance* i) { return i->native_; }
    static uint32_t index_of(Function* f) { return f->index_; }
    static std::vector<std::vector<void*>>& elem_segments(Instance* i) { return i->elem_segments_; }
    static std::vector<bool>& data_dropped(Instance* i) { return i->data_dropped_; }
    static size_t global_bits() { return offsetof(Global, bits_); }
    // The place of `field` in `object` (the types are not all of standard layout, so no `offsetof`).
    template <class T, class F>
    static int32_t place(const T& object, const F& field) {
        return static_cast<int32_t>(reinterpret_cast<const char*>(&field) -
                                    reinterpret_cast<const char*>(&object));
    }
    static NativeHelpers::ObjectOffsets object_offsets() {
        Table t;
        Function f;
        return {place(t, t.elems_data_), place(t, t.elems_size_), place(f, f.type_id_), place(f, f.instance_),
                place(f, f.index_)};
    }
    static std::vector<Memory*>& memories(Instance* i) { return i->memories_; }
    // After a run: the store's fuel (zero once it ran out, as the interpreter leaves it).
    static void finish(NativeContext& c) {
        Store& s = *c.store;
        if (!s.engine_->config().consume_fuel) return;
        s.fuel_ = c.fuel < 0 || c.status == status_of(TrapCode::OutOfFuel) ? 0 : static_cast<uint64_t>(c.fuel);
    }

    static uint64_t run(NativeContext& c, const void* code, uint64_t* fp) {
        Engine& e = *c.store->engine_;
        if (!e.config().epoch_interruption) return entry().enter(&c, code, fp);
        e.watch_->enter(c, e.epoch_);
        uint64_t result = entry().enter(&c, code, fp);
        e.watch_->leave(c);
        return result;
    }

    // Runs host code (a host function, the epoch callback, the limiter) for machine code, which has no unwind
    // information: an exception it throws becomes a host failure of the guest instead of ending the process.
    template <class F>
    static bool host_code(NativeContext& c, F&& fn) {
        try {
            return fn();
        } catch (const std::exception& e) {
            *c.err = make_trap(TrapCode::Host, std::string("host code threw: ") + e.what());
        } catch (...) {
            *c.err = make_trap(TrapCode::Host, "host code threw");
        }
        return false;
    }

    // A guest function run from a helper (another instance, a module without machine code, or a function
    // that is not hot yet): on the interpreter, or as machine code in a context of its own.
    static uint32_t call_guest(NativeContext& c, Function* f, uint64_t* args) {
        Store& s = *c.store;
        const CompiledFunc* cf = f->code_;
        const void* code = nullptr;
        if (NativeModule* nm = native_of(f)) code = nm->warm(module_of(f), index_of(f));
        if (!code) {
            if (reinterpret_cast<uintptr_t>(&code) < c.native_limit) return fail_with(c, TrapCode::CallStackExhausted);
            sync_out(c, args + cf->num_params);
            bool ok = host_code(c, [&] {
                auto r = Interp::run(&s, f, args);
                if (!r) *c.err = std::move(r).error();
                return r.has_value();
            });
            sync_in(c);
            return ok ? 0 : fail_error(c);
        }
        NativeContext inner;
        init(inner, s, f->instance_, c.err);
        inner.depth_left = c.depth_left;
        inner.stack_left = c.stack_left;
        inner.fuel = c.fuel;
        inner.deadline = c.deadline;
        inner.native_limit = c.native_limit;
        uint64_t result = run(inner, code, args);
        c.fuel = inner.fuel;
        if (s.epoch_deadline_ != c.deadline) deadline(c, s.epoch_deadline_);
        memory(c);
        if (inner.status) {
            c.status = inner.status;
            return c.status;
        }
        if (cf->num_results == 1) args[0] = result;
        return 0;
    }
};

size_t NativeHelpers::global_bits_offset() { return NativeAccess::global_bits(); }

const NativeHelpers::ObjectOffsets& NativeHelpers::object_offsets() {
    static const ObjectOffsets offsets = NativeAccess::object_offsets();
    return offsets;
}

uint32_t NativeHelpers::call_function(NativeContext* c, Function* f, uint64_t* args, uint64_t* tail_fp) {
    using A = NativeAccess;
    const FuncType& t = f->type();
    size_t np = t.params.size(), nr = t.results.size();
    if (A::is_host(f)) {
        if (static_cast<size_t>(c->stack_end - args) < nr) return A::fail_with(*c, TrapCode::CallStackExhausted);
        A::sync_out(*c, args + np);
        bool ok = A::host_code(*c, [&] { return Interp::call_host(*c->store, f, c->inst, args, *c->err); });
        A::sync_in(*c);
        if (!ok) return A::fail_error(*c);
        if (tail_fp && nr) std::memmove(tail_fp, args, nr * sizeof(uint64_t));
        return 0;
    }
    if (!tail_fp) {
        if (c->depth_left == 0) return A::fail_with(*c, TrapCode::CallStackExhausted);
        return A::call_guest(*c, f, args);
    }
    // A tail call into another instance: the callee takes this frame's place (its arguments move to the frame's
    // start and the depth does not grow), though its machine code runs below this frame's until it returns.
    if (np) std::memmove(tail_fp, args, np * sizeof(uint64_t));
    ++c->depth_left;
    uint32_t status = A::call_guest(*c, f, tail_fp);
    --c->depth_left;
    return status;
}

uint32_t NativeHelpers::resolve_indirect(NativeContext* c, uint32_t table, uint32_t type_id, uint32_t index) {
    using A = NativeAccess;
    auto& elems = A::elems(A::table(*c, table));
    if (index >= elems.size()) return A::fail_with(*c, TrapCode::UndefinedElement);
    Function* f = static_cast<Function*>(elems[index]);
    if (!f) return A::fail_with(*c, TrapCode::UninitializedElement);
    if (A::type_id(f) != type_id) return A::fail_with(*c, TrapCode::IndirectCallTypeMismatch);
    c->callee = f;
    return 0;
}

const void* NativeHelpers::enter_cold(NativeContext* c, uint32_t index, uint64_t* fp) {
    using A = NativeAccess;
    Instance* inst = c->inst;
    const CompiledModule& m = inst->module().impl();
    if (const void* code = A::native_of(inst)->warm(m, index)) return code;
    Function* f = A::func(*c, m.num_imported_funcs + index);
    if (reinterpret_cast<uintptr_t>(&inst) < c->native_limit) {
        A::fail_with(*c, TrapCode::CallStackExhausted);
        return nullptr;
    }
    const CompiledFunc* cf = A::code(f);
    A::sync_out(*c, fp + cf->num_params);
    bool ok = A::host_code(*c, [&] {
        auto r = Interp::run(c->store, f, fp);
        if (!r) *c->err = std::move(r).error();
        return r.has_value();
    });
    A::sync_in(*c);
    if (!ok) {
        A::fail_error(*c);
        return nullptr;
    }
    if (cf->num_results == 1) c->result = fp[0];
    return ran_cold;
}

LoopEntryTable::LoopEntryTable(size_t funcs) : slots_(static_cast<Slot*>(std::calloc(funcs ? funcs : 1, sizeof(Slot)))) {
    if (!slots_) throw std::bad_alloc();
}

void LoopEntryTable::set(uint32_t index, const std::vector<std::pair<uint32_t, uint32_t>>& loops,
                         const uint8_t* code) {
    if (loops.empty()) return;
    std::vector<Entry> entries;
    entries.reserve(loops.size());
    for (auto [pos, offset] : loops) entries.push_back({pos, code + offset});
    kept_.push_back(std::move(entries));
    slots_[index] = {kept_.back().data(), kept_.back().size()};
}

NativeModule::NativeModule(size_t funcs, const Config& config, bool guarded)
    : table_(new std::atomic<const void*>[funcs]),
      calls_(new std::atomic<uint32_t>[funcs]),
      loops_(funcs),
      funcs_(funcs),
      threshold_(config.interpreted_calls == cold_forever ? cold_forever - 1 : config.interpreted_calls),
      stub_(entry().lazy),
      guarded_(guarded),
      tiering_(tiering_of(config)) {
    for (size_t i = 0; i < funcs; ++i) {
        table_[i].store(stub_, std::memory_order_relaxed);
        calls_[i].store(0, std::memory_order_relaxed);
    }
    if (tiering_ == Tiering::counting) {
        heat_.reset(new std::atomic<int32_t>[funcs]);
        opt_loops_ = std::make_unique<LoopEntryTable>(funcs);
        optimized_.reset(new std::atomic<uint8_t>[funcs]);
        auto start = static_cast<int32_t>(std::min<uint32_t>(config.optimize_after, INT32_MAX));
        held_count_ = static_cast<int32_t>(
            std::min<uint64_t>(uint64_t{config.optimize_after} * Engine::held_optimize_factor, INT32_MAX));
        for (size_t i = 0; i < funcs; ++i) {
            heat_[i].store(start, std::memory_order_relaxed);
            optimized_[i].store(0, std::memory_order_relaxed);
        }
    }
}

const void* NativeModule::heat(const CompiledModule& m, uint32_t index) {
    Error err;
    const void* code = this->code(m, index, err);
    if (!code) calls_[index].store(cold_forever, std::memory_order_relaxed);
    return code;
}

const void* NativeModule::loop_entry(const CompiledModule& m, const uint32_t* pc, const CompiledFunc*& func) {
    // The function holding `pc`: functions lie one after another in the module's code.
    auto it = std::upper_bound(m.funcs.begin(), m.funcs.end(), pc,
                               [](const uint32_t* p, const CompiledFunc& f) { return p < f.code; });
    if (it == m.funcs.begin()) return nullptr;
    const CompiledFunc& f = *--it;
    if (pc < f.code || pc >= f.code + f.code_size) return nullptr;
    auto index = static_cast<uint32_t>(&f - m.funcs.data());
    if (index >= funcs_) return nullptr;
    if (table_[index].load(std::memory_order_acquire) == stub_) {
        if (calls_[index].load(std::memory_order_relaxed) == cold_forever || !heat(m, index)) return nullptr;
    }
    func = &f;
    auto pos = static_cast<uint32_t>(pc - f.code);
    bool optimized = optimized_ && optimized_[index].load(std::memory_order_acquire) == 1;
    auto entries = optimized ? opt_loops_->of(index) : loops_.of(index);
    auto e = std::lower_bound(entries.begin(), entries.end(), pos,
                              [](const std::pair<uint32_t, const void*>& x, uint32_t p) { return x.first < p; });
    return e != entries.end() && e->first == pos ? e->second : nullptr;
}

NativeModule::~NativeModule() {
    for (uint32_t slot : fault_slots_) fault_sites.remove(slot);
    for (const Chunk& ch : chunks_) native_os::release(ch.p, ch.size);
}

namespace {

// Adds `by` to the 8-byte words at the offsets `words` of `code` (code offsets becoming addresses).
void add_to_words(uint8_t* code, const std::vector<uint32_t>& words, uint64_t by) {
    for (uint32_t w : words) {
        uint64_t v;
        std::memcpy(&v, code + w, 8);
        v += by;
        std::memcpy(code + w, &v, 8);
    }
}

}  // namespace

uint8_t* NativeModule::place(std::vector<uint8_t>& code, const std::vector<uint32_t>& words) {
    size_t page = native_os::page_size();
    size_t need = (code.size() + page - 1) / page * page;
    // The code begins where the last placement's ended within its page, as if the two lay one after the
    // other, or as late as its pages allow when that would take one more page. Batches of one function (each
    // function the optimising compiler makes as it gets hot) would otherwise all begin at a page's start, and
    // their entries would all fall in the same few sets of the instruction cache and evict one another.
    constexpr size_t line = 64;
    size_t lead = std::min(next_lead_, (need - code.size()) / line * line);
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < need) {
        constexpr size_t chunk_bytes = size_t{1} << 20;
        size_t size = std::max(chunk_bytes, need);
        void* p = native_os::map_writable(size);
        if (!p) return nullptr;
        chunks_.push_back({static_cast<uint8_t*>(p), size, 0});
    }
    Chunk& ch = chunks_.back();
    uint8_t* at = ch.p + ch.used;
    add_to_words(code.data(), words, reinterpret_cast<uintptr_t>(at + lead));
    native_os::copy_in(at + lead, code.data(), code.size());
    if (!native_os::seal(at, need)) return nullptr;  // the pages stay writable and are never run
    ch.used += need;
    next_lead_ = (lead + code.size() + line - 1) / line * line % page;
    return at + lead;
}

const uint8_t* NativeModule::place_batch(std::vector<uint8_t>& all, const std::vector<uint32_t>& sites,
                                         Error& err, const std::vector<uint32_t>& words) {
    // The sites go after the code, sealed with it, so that they live exactly as long.
    size_t code_end = all.size(), sites_at = (code_end + 3) & ~size_t{3};
    if (guarded_) {
        all.resize(sites_at + sites.size() * sizeof(uint32_t), 0xCC);
        if (!sites.empty()) std::memcpy(all.data() + sites_at, sites.data(), sites.size() * sizeof(uint32_t));
        fault_slots_.reserve(fault_slots_.size() + 1);
    }
    const uint8_t* at = place(all, words);
    if (!at) {
        err = Error("the system refused memory for machine code");
        return nullptr;
    }
    if (guarded_) {
        uint32_t slot = fault_sites.add(reinterpret_cast<uintptr_t>(at), reinterpret_cast<uintptr_t>(at + code_end),
                                        reinterpret_cast<const uint32_t*>(at + sites_at),
                                        static_cast<uint32_t>(sites.size() / 2));
        if (slot == UINT32_MAX) {
            err = Error("too much machine code relying on guard regions");
            return nullptr;  // placed but never published: it never runs
        }
        fault_slots_.push_back(slot);
    }
    return at;
}

const void* NativeModule::optimize(const CompiledModule& m, uint32_t index, uint32_t pc) {
    if (index >= funcs_ || !heat_) return nullptr;
    constexpr uint8_t deferred = 3;
    uint8_t unmade = 0;
    if (m.engine->optimizing_held() &&
        optimized_[index].compare_exchange_strong(unmade, deferred, std::memory_order_relaxed)) {
        heat_[index].store(held_count_, std::memory_order_relaxed);
        return nullptr;  // the call or loop goes on in the baseline code
    }
    // Whatever happens, this function's baseline code stops asking.
    heat_[index].store(INT32_MAX, std::memory_order_relaxed);
    auto pending = [&](std::memory_order order) {
        uint8_t state = optimized_[index].load(order);
        return state == 0 || state == deferred;
    };
    if (pending(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        if (pending(std::memory_order_relaxed)) {
            uint8_t state = 2;
            // No exception may reach machine code, which has no unwind information.
            try {
                std::vector<uint8_t> bytes;
                std::vector<std::pair<uint32_t, uint32_t>> loops, func_sites;
                std::vector<uint32_t> words;
                if (compile_optimized(m, index, table_.get(), bytes, nullptr, &loops,
                                      guarded_ ? &func_sites : nullptr, words)) {
                    std::vector<uint32_t> sites;
                    for (auto [site, stub] : func_sites) {
                        sites.push_back(site);
                        sites.push_back(stub);
                    }
                    Error err;
                    if (const uint8_t* at = place_batch(bytes, sites, err, words)) {
                        opt_loops_->set(index, loops, at);
                        table_[index].store(at, std::memory_order_release);
                        optimized_count_.fetch_add(1, std::memory_order_relaxed);
                        state = 1;
                    }
                }
            } catch (const std::bad_alloc&) {
            }
            optimized_[index].store(state, std::memory_order_release);
        }
    }
    if (pc == UINT32_MAX || optimized_[index].load(std::memory_order_acquire) != 1) return nullptr;
    auto entries = opt_loops_->of(index);
    auto e = std::lower_bound(entries.begin(), entries.end(), pc,
                              [](const std::pair<uint32_t, const void*>& x, uint32_t p) { return x.first < p; });
    return e != entries.end() && e->first == pc ? e->second : nullptr;
}

const void* NativeHelpers::tier_up(NativeContext* c, uint32_t index, uint32_t pc) {
    Instance* inst = c->inst;
    return NativeAccess::native_of(inst)->optimize(inst->module().impl(), index, pc);
}

const void* NativeModule::code(const CompiledModule& m, uint32_t index, Error& err) {
    if (index >= funcs_) {
        err = Error("function " + std::to_string(index) + " is not defined by the module");
        return nullptr;
    }
    const void* lazy = entry().lazy;
    const void* p = table_[index].load(std::memory_order_acquire);
    if (p != lazy) return p;
    std::lock_guard lock(mutex_);
    p = table_[index].load(std::memory_order_acquire);
    if (p != lazy) return p;
    // No exception may reach machine code, which has no unwind information.
    try {
        // The function and, breadth first, the functions it calls that have no machine code yet and are
        // about to be hot, up to a batch: one region sealed at once instead of one system call per function,
        // at the price of compiling some functions that may never run as machine code.
        constexpr size_t batch_functions = 64, batch_bytes = 256 * 1024;
        std::vector<uint32_t> order{index}, callees;
        std::vector<size_t> starts;
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> loops;  // per function of the batch
        std::vector<std::pair<uint32_t, uint32_t>> func_loops, func_sites;
        std::vector<uint32_t> sites;  // with guard regions: the batch's access sites (see `FaultSites`)
        std::vector<uint32_t> words, func_words;  // jump tables' entries (see `place_batch`)
        std::vector<uint8_t> all, bytes;
        std::vector<bool> queued(funcs_, false);
        queued[index] = true;
        for (size_t next = 0; next < order.size() && starts.size() < batch_functions && all.size() < batch_bytes;
             ++next) {
            uint32_t fi = order[next];
            if (fi != index && (table_[fi].load(std::memory_order_relaxed) != lazy ||
                                calls_[fi].load(std::memory_order_relaxed) < threshold_ / 2)) {
                starts.push_back(SIZE_MAX);
                loops.emplace_back();
                continue;
            }
            callees.clear();
            if (!compile_function(m, fi, table_.get(), bytes, &callees, &func_loops,
                                  guarded_ ? &func_sites : nullptr, nullptr, tiering_ == Tiering::optimized,
                                  heat_.get(), &func_words)) {
                if (fi != index) {
                    starts.push_back(SIZE_MAX);  // it fails on its own first call
                    loops.emplace_back();
                    continue;
                }
                err = Error("function " + std::to_string(index + m.num_imported_funcs) + " has no machine code");
                return nullptr;
            }
            all.resize((all.size() + 15) & ~size_t{15}, 0xCC);
            starts.push_back(all.size());
            loops.push_back(func_loops);
            for (auto [site, stub] : func_sites) {
                sites.push_back(static_cast<uint32_t>(all.size() + site));
                sites.push_back(static_cast<uint32_t>(all.size() + stub));
            }
            all.insert(all.end(), bytes.begin(), bytes.end());
            add_to_words(all.data() + starts.back(), func_words, starts.back());
            for (uint32_t w : func_words) words.push_back(static_cast<uint32_t>(starts.back() + w));
            for (uint32_t c : callees)
                if (c < funcs_ && !queued[c]) {
                    queued[c] = true;
                    order.push_back(c);
                }
        }
        const uint8_t* at = place_batch(all, sites, err, words);
        if (!at) return nullptr;
        for (size_t i = 0; i < starts.size(); ++i) {
            if (starts[i] == SIZE_MAX) continue;
            loops_.set(order[i], loops[i], at + starts[i]);
            table_[order[i]].store(at + starts[i], std::memory_order_release);
            compiled_.fetch_add(1, std::memory_order_relaxed);
        }
        return at;
    } catch (const std::bad_alloc&) {
        err = Error("out of memory for machine code");
        return nullptr;
    }
}

void EpochWatch::advanced(uint64_t now) {
    std::lock_guard lock(mutex);
    for (NativeContext* c = head; c; c = c->next)
        if (now >= c->deadline) c->floor.store(floor_reached);
}

void EpochWatch::enter(NativeContext& c, const std::atomic<uint64_t>& epoch) {
    std::lock_guard lock(mutex);
    c.prev = nullptr;
    c.next = head;
    if (head) head->prev = &c;
    head = &c;
    c.floor.store(epoch.load() >= c.deadline ? floor_reached : -1);
}

void EpochWatch::leave(NativeContext& c) {
    std::lock_guard lock(mutex);
    if (c.prev)
        c.prev->next = c.next;
    else
        head = c.next;
    if (c.next) c.next->prev = c.prev;
    c.prev = c.next = nullptr;
}

void EpochWatch::set_deadline(NativeContext& c, uint64_t deadline, const std::atomic<uint64_t>& epoch) {
    // Under the lock, so that an advance either comes before the epoch is read here or sees the new deadline.
    std::lock_guard lock(mutex);
    c.deadline = deadline;
    c.floor.store(epoch.load() >= deadline ? floor_reached : -1);
}

uint32_t NativeHelpers::epoch_reached(NativeContext* c, uint64_t* stack_top) {
    using A = NativeAccess;
    // Machine code came here because its fuel register is at or below the floor and not negative: the floor
    // was raised for the deadline, which may have moved since (the callback of a nested call, a host
    // function): only a deadline that is still reached runs the callback.
    A::deadline(*c, c->deadline);
    if (c->floor.load() != floor_reached) return 0;
    A::sync_out(*c, stack_top);
    bool go_on = A::host_code(*c, [&] { return Interp::on_epoch_deadline(*c->store, *c->err); });
    A::sync_in(*c);
    return go_on ? 0 : A::fail_error(*c);
}

namespace {

using A = NativeAccess;

uint32_t trap(NativeContext* c, TrapCode code) { return A::fail_with(*c, code); }

// A trapping float → int conversion, as the interpreter does it.
template <class I, class U, bool F64, bool (*Fits)(double)>
uint32_t trunc_helper(NativeContext* c, uint64_t* s, uint32_t, uint32_t) {
    double d = F64 ? as_f64(s[0]) : static_cast<double>(as_f32(s[0]));
    if (std::isnan(d)) return trap(c, TrapCode::InvalidConversion);
    if (!Fits(d)) return trap(c, TrapCode::IntegerOverflow);
    s[0] = static_cast<U>(static_cast<I>(d));
    return 0;
}

template <class I, class U, bool F64>
uint32_t sat_helper(NativeContext*, uint64_t* s, uint32_t, uint32_t) {
    s[0] = F64 ? static_cast<U>(sat<I>(as_f64(s[0]))) : static_cast<U>(sat<I>(as_f32(s[0])));
    return 0;
}

}  // namespace

NativeHelpers::SlotHelper NativeHelpers::slot_helper(uint32_t op) {
#define UNARY(expr) [](NativeContext*, uint64_t* s, uint32_t, uint32_t) -> uint32_t { \
        uint64_t a = s[0];                                                           \
        (void)a;                                                                     \
        s[0] = (expr);                                                               \
        return 0;                                                                    \
    }
#define BINARY(expr) [](NativeContext*, uint64_t* s, uint32_t, uint32_t) -> uint32_t { \
        uint64_t a = s[0], b = s[1];                                                  \
        s[0] = (expr);                                                                \
        return 0;                                                                     \
    }
    switch (op) {
        case OP_I32_POPCNT: return UNARY(static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(a))));
        case OP_I64_POPCNT: return UNARY(static_cast<uint64_t>(std::popcount(a)));
        case OP_F32_CEIL: return UNARY(from_f32(wasm_ceil(as_f32(a))));
        case OP_F32_FLOOR: return UNARY(from_f32(wasm_floor(as_f32(a))));
        case OP_F32_TRUNC: return UNARY(from_f32(wasm_trunc(as_f32(a))));
        case OP_F32_NEAREST: return UNARY(from_f32(wasm_nearest(as_f32(a))));
        case OP_F64_CEIL: return UNARY(from_f64(wasm_ceil(as_f64(a))));
        case OP_F64_FLOOR: return UNARY(from_f64(wasm_floor(as_f64(a))));
        case OP_F64_TRUNC: return UNARY(from_f64(wasm_trunc(as_f64(a))));
        case OP_F64_NEAREST: return UNARY(from_f64(wasm_nearest(as_f64(a))));
        case OP_F32_MIN: return BINARY(from_f32(wasm_min(as_f32(a), as_f32(b))));
        case OP_F32_MAX: return BINARY(from_f32(wasm_max(as_f32(a), as_f32(b))));
        case OP_F64_MIN: return BINARY(from_f64(wasm_min(as_f64(a), as_f64(b))));
        case OP_F64_MAX: return BINARY(from_f64(wasm_max(as_f64(a), as_f64(b))));
        case OP_F32_CONVERT_I64_U: return UNARY(from_f32(static_cast<float>(a)));
        case OP_F64_CONVERT_I64_U: return UNARY(from_f64(static_cast<double>(a)));
        case OP_I32_TRUNC_F32_S: return trunc_helper<int32_t, uint32_t, false, fits_i32_s>;
        case OP_I32_TRUNC_F32_U: return trunc_helper<uint32_t, uint32_t, false, fits_i32_u>;
        case OP_I32_TRUNC_F64_S: return trunc_helper<int32_t, uint32_t, true, fits_i32_s>;
        case OP_I32_TRUNC_F64_U: return trunc_helper<uint32_t, uint32_t, true, fits_i32_u>;
        case OP_I64_TRUNC_F32_S: return trunc_helper<int64_t, uint64_t, false, fits_i64_s>;
        case OP_I64_TRUNC_F32_U: return trunc_helper<uint64_t, uint64_t, false, fits_i64_u>;
        case OP_I64_TRUNC_F64_S: return trunc_helper<int64_t, uint64_t, true, fits_i64_s>;
        case OP_I64_TRUNC_F64_U: return trunc_helper<uint64_t, uint64_t, true, fits_i64_u>;
        case OP_I32_TRUNC_SAT_F32_S: return sat_helper<int32_t, uint32_t, false>;
        case OP_I32_TRUNC_SAT_F32_U: return sat_helper<uint32_t, uint32_t, false>;
        case OP_I32_TRUNC_SAT_F64_S: return sat_helper<int32_t, uint32_t, true>;
        case OP_I32_TRUNC_SAT_F64_U: return sat_helper<uint32_t, uint32_t, true>;
        case OP_I64_TRUNC_SAT_F32_S: return sat_helper<int64_t, uint64_t, false>;
        case OP_I64_TRUNC_SAT_F32_U: return sat_helper<uint64_t, uint64_t, false>;
        case OP_I64_TRUNC_SAT_F64_S: return sat_helper<int64_t, uint64_t, true>;
        case OP_I64_TRUNC_SAT_F64_U: return sat_helper<uint64_t, uint64_t, true>;

        case OP_MEMORY_GROW:
            return [](NativeContext* c, uint64_t* s, uint32_t, uint32_t) -> uint32_t {
                A::sync_out(*c, s);
                bool ok = A::host_code(*c, [&] { return Interp::grow_memory(A::memories(c->inst)[0], s, *c->err); });
                A::sync_in(*c);
                return ok ? 0 : A::fail_error(*c);
            };
        case OP_TABLE_GROW:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t) -> uint32_t {
                A::sync_out(*c, s + 1);
                bool ok = A::host_code(*c, [&] { return Interp::grow_table(A::table(*c, a), s, *c->err); });
                A::sync_in(*c);
                return ok ? 0 : A::fail_error(*c);
            };
        case OP_TABLE_GET:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t) -> uint32_t {
                auto& e = A::elems(A::table(*c, a));
                uint32_t i = static_cast<uint32_t>(s[0]);
                if (i >= e.size()) return trap(c, TrapCode::TableOutOfBounds);
                s[0] = reinterpret_cast<uintptr_t>(e[i]);
                return 0;
            };
        case OP_TABLE_SET:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t) -> uint32_t {
                auto& e = A::elems(A::table(*c, a));
                uint32_t i = static_cast<uint32_t>(s[0]);
                if (i >= e.size()) return trap(c, TrapCode::TableOutOfBounds);
                e[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(s[1]));
                return 0;
            };
        case OP_TABLE_SIZE:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t) -> uint32_t {
                s[0] = static_cast<uint32_t>(A::elems(A::table(*c, a)).size());
                return 0;
            };
        case OP_TABLE_FILL:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t) -> uint32_t {
                auto& e = A::elems(A::table(*c, a));
                uint64_t d = static_cast<uint32_t>(s[0]), n = static_cast<uint32_t>(s[2]);
                void* v = reinterpret_cast<void*>(static_cast<uintptr_t>(s[1]));
                if (d + n > e.size()) return trap(c, TrapCode::TableOutOfBounds);
                for (uint64_t i = 0; i < n; ++i) e[d + i] = v;
                return 0;
            };
        case OP_TABLE_COPY:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t b) -> uint32_t {
                auto& de = A::elems(A::table(*c, a));
                auto& se = A::elems(A::table(*c, b));
                uint64_t d = static_cast<uint32_t>(s[0]), src = static_cast<uint32_t>(s[1]),
                         n = static_cast<uint32_t>(s[2]);
                if (src + n > se.size() || d + n > de.size()) return trap(c, TrapCode::TableOutOfBounds);
                if (n) std::memmove(de.data() + d, se.data() + src, n * sizeof(void*));
                return 0;
            };
        case OP_TABLE_INIT:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t b) -> uint32_t {
                auto& e = A::elems(A::table(*c, b));
                const auto& items = A::elem_segments(c->inst)[a];
                uint64_t d = static_cast<uint32_t>(s[0]), src = static_cast<uint32_t>(s[1]),
                         n = static_cast<uint32_t>(s[2]);
                if (src + n > items.size() || d + n > e.size()) return trap(c, TrapCode::TableOutOfBounds);
                for (uint64_t i = 0; i < n; ++i) e[d + i] = items[src + i];
                return 0;
            };
        case OP_ELEM_DROP:
            return [](NativeContext* c, uint64_t*, uint32_t a, uint32_t) -> uint32_t {
                auto& items = A::elem_segments(c->inst)[a];
                items.clear();
                items.shrink_to_fit();
                return 0;
            };
        case OP_MEMORY_INIT:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t) -> uint32_t {
                uint64_t d = static_cast<uint32_t>(s[0]), src = static_cast<uint32_t>(s[1]),
                         n = static_cast<uint32_t>(s[2]);
                const auto& bytes = c->inst->module().impl().datas[a].bytes;
                uint64_t len = A::data_dropped(c->inst)[a] ? 0 : bytes.size();
                if (src + n > len || d + n > c->mem_size) return trap(c, TrapCode::MemoryOutOfBounds);
                if (n) std::memcpy(c->mem_base + d, bytes.data() + src, n);
                return 0;
            };
        case OP_DATA_DROP:
            return [](NativeContext* c, uint64_t*, uint32_t a, uint32_t) -> uint32_t {
                A::data_dropped(c->inst)[a] = true;
                return 0;
            };
        case OP_MEMORY_COPY:
            return [](NativeContext* c, uint64_t* s, uint32_t, uint32_t) -> uint32_t {
                uint64_t d = static_cast<uint32_t>(s[0]), src = static_cast<uint32_t>(s[1]),
                         n = static_cast<uint32_t>(s[2]);
                if (src + n > c->mem_size || d + n > c->mem_size) return trap(c, TrapCode::MemoryOutOfBounds);
                if (n) std::memmove(c->mem_base + d, c->mem_base + src, n);
                return 0;
            };
        case OP_MEMORY_FILL:
            return [](NativeContext* c, uint64_t* s, uint32_t, uint32_t) -> uint32_t {
                uint64_t d = static_cast<uint32_t>(s[0]), n = static_cast<uint32_t>(s[2]);
                uint8_t v = static_cast<uint8_t>(s[1]);
                if (d + n > c->mem_size) return trap(c, TrapCode::MemoryOutOfBounds);
                if (n) std::memset(c->mem_base + d, v, n);
                return 0;
            };
        case OP_REF_FUNC:
            return [](NativeContext* c, uint64_t* s, uint32_t a, uint32_t) -> uint32_t {
                s[0] = reinterpret_cast<uintptr_t>(A::func(*c, a));
                return 0;
            };
        default: return nullptr;
    }
#undef UNARY
#undef BINARY
}

const void* NativeHelpers::address(uint32_t id) {
    switch (id) {
        case helper_epoch_reached: return reinterpret_cast<const void*>(&NativeHelpers::epoch_reached);
        case helper_resolve_indirect: return reinterpret_cast<const void*>(&NativeHelpers::resolve_indirect);
        case helper_call_function: return reinterpret_cast<const void*>(&NativeHelpers::call_function);
        case helper_tier_up: return reinterpret_cast<const void*>(&NativeHelpers::tier_up);
        default:
            if (id < helper_slot) return nullptr;
            return reinterpret_cast<const void*>(slot_helper(id - helper_slot));
    }
}

namespace {

// Raised whenever what machine code relies on changes in a way the build identity cannot see.
constexpr uint32_t machine_code_format = 2;

struct Fnv {
    uint64_t h = 0xCBF29CE484222325ull;
    void add(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<const uint8_t*>(p)[i];
            h *= 0x100000001B3ull;
        }
    }
    template <class T>
    void add(const T& v) {
        add(&v, sizeof v);
    }
};

}  // namespace

Tiering tiering_of(const Config& config) {
    if (config.optimize_after == 0) return Tiering::optimized;
    return config.optimize_after == UINT32_MAX ? Tiering::baseline : Tiering::counting;
}

uint64_t machine_code_identity(bool guarded, Tiering tiering) {
    static const uint64_t build = [] {
        std::vector<uint8_t> id = native_os::build_id();
        if (id.empty()) return uint64_t{0};
        Fnv f;
        f.add(Engine::version(), std::strlen(Engine::version()));
        f.add(machine_code_format);
        f.add(id.data(), id.size());
        f.add(native_os::cpu_features());
        f.add(sizeof(NativeContext));
        f.add(NativeHelpers::global_bits_offset());
        const NativeHelpers::ObjectOffsets& o = NativeHelpers::object_offsets();
        f.add(o.table_data);
        f.add(o.table_size);
        f.add(o.func_type_id);
        f.add(o.func_instance);
        f.add(o.func_index);
        f.add(Interp::dispatch_fingerprint());
        return f.h;
    }();
    if (!build) return 0;
    Fnv f;
    f.add(build);
    f.add(guarded);
    f.add(tiering);
    return f.h ? f.h : 1;
}

bool compile_portable(const CompiledModule& m, uint32_t index, const NativeModule& native, PortableCode& out) {
    out.index = index;
    if (!compile_function(m, index, native.table(), out.made, nullptr, &out.loops,
                          native.guarded() ? &out.sites : nullptr, &out.relocs, false, native.countdowns()))
        return false;
    for (const Reloc& r : out.relocs)
        std::memset(out.made.data() + r.at, 0, (r.what & reloc_kind_mask) == reloc_type_id ? 4 : 8);
    out.code = out.made;
    return true;
}

std::vector<uint32_t> NativeModule::functions_with_code() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < funcs_; ++i)
        if (table_[i].load(std::memory_order_acquire) != stub_) out.push_back(static_cast<uint32_t>(i));
    return out;
}

bool NativeModule::adopt(const CompiledModule& m, const std::vector<PortableCode>& code) {
    if (code.empty()) return true;
    std::lock_guard lock(mutex_);
    try {
        // Laid out and relocated as `code()` lays out a batch: each function 16-byte aligned, the access sites
        // (sorted) after the code, sealed with it.
        std::vector<uint8_t> all;
        std::vector<size_t> starts;
        std::vector<uint32_t> sites;
        std::vector<bool> seen(funcs_, false);
        for (const PortableCode& f : code) {
            if (f.index >= funcs_ || seen[f.index] || f.code.empty() ||
                table_[f.index].load(std::memory_order_acquire) != stub_)
                return false;
            if (!guarded_ && !f.sites.empty()) return false;
            seen[f.index] = true;
            all.resize((all.size() + 15) & ~size_t{15}, 0xCC);
            size_t start = all.size();
            starts.push_back(start);
            all.insert(all.end(), f.code.begin(), f.code.end());
            for (const Reloc& r : f.relocs) {
                uint32_t index = r.what & reloc_index_mask;
                uint64_t value = 0;
                size_t width = 8;
                switch (r.what & reloc_kind_mask) {
                    case reloc_helper: {
                        const void* a = NativeHelpers::address(index);
                        if (!a) return false;
                        value = reinterpret_cast<uintptr_t>(a);
                        break;
                    }
                    case reloc_entry:
                        if (index >= funcs_) return false;
                        value = reinterpret_cast<uintptr_t>(table_.get() + index);
                        break;
                    case reloc_type_id:
                        if (index >= m.type_ids.size()) return false;
                        value = m.type_ids[index];
                        width = 4;
                        break;
                    case reloc_heat:
                        if (!heat_ || index >= funcs_) return false;
                        value = reinterpret_cast<uintptr_t>(heat_.get() + index);
                        break;
                    default: return false;
                }
                if (r.at > f.code.size() || f.code.size() - r.at < width) return false;
                for (size_t b = 0; b < width; ++b) all[start + r.at + b] = static_cast<uint8_t>(value >> (8 * b));
            }
            for (auto [site, stub] : f.sites) {
                if (site >= f.code.size() || stub >= f.code.size()) return false;
                if (!sites.empty() && sites[sites.size() - 2] >= start + site) return false;
                sites.push_back(static_cast<uint32_t>(start + site));
                sites.push_back(static_cast<uint32_t>(start + stub));
            }
            int64_t previous = -1;  // entries are looked up by position: they must be sorted
            for (auto [pos, offset] : f.loops) {
                if (pos >= m.funcs[f.index].code_size || offset >= f.code.size() || int64_t{pos} <= previous)
                    return false;
                previous = pos;
            }
        }
        if (all.size() > UINT32_MAX) return false;
        Error err;
        const uint8_t* at = place_batch(all, sites, err);
        if (!at) return false;
        for (size_t i = 0; i < code.size(); ++i) {
            loops_.set(code[i].index, code[i].loops, at + starts[i]);
            table_[code[i].index].store(at + starts[i], std::memory_order_release);
        }
        loaded_.fetch_add(code.size(), std::memory_order_relaxed);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint64_t native_stack_budget(uintptr_t here) {
    // Without machine code the interpreter keeps no guest frame on the native stack.
    if (!native_os::supported()) return UINT64_MAX;
    uintptr_t limit = native_stack_limit(here);
    if (here <= limit) return 0;
    // The frames between here and the first guest frame (the entry into machine code, or the interpreter's
    // loop): 16 KiB, or a quarter of less room.
    uint64_t room = here - limit;
    room -= std::min<uint64_t>(16 * 1024, room / 4);
    return room & ~uint64_t{1023};
}

Result<void> run_native(Store& store, Function* func, uint64_t* base) {
    const void* code = entry().enter ? NativeAccess::native_of(func)->warm(NativeAccess::module_of(func),
                                                                           NativeAccess::index_of(func))
                                     : nullptr;
    if (!code) return Interp::run(&store, func, base);
    return run_machine_code(store, func, code, base);
}

Result<void> run_machine_code(Store& store, Function* func, const void* code, uint64_t* base) {
    Error err;
    NativeContext c;
    NativeAccess::init(c, store, func->instance(), &err);
    uint64_t result = NativeAccess::run(c, code, base);
    NativeAccess::finish(c);
    if (c.status) {
        if (c.status == status_error) return std::unexpected(std::move(err));
        return std::unexpected(make_trap(static_cast<TrapCode>(c.status - 1)));
    }
    if (NativeAccess::code(func)->num_results == 1) base[0] = result;
    return {};
}

}  // namespace wasm::detail
