// The loop passes: globals loaded once before loops that cannot change them, constants a dispatch loop's
// header writes followed to their reads, and dispatch blocks copied to the jumps back to them.
#include "opt_gen.h"

namespace wasm::detail::opt {

namespace {

// Operators a copied dispatch block may hold: straight-line code that calls nothing, branches nowhere and
// writes no memory or global.
bool copyable(const Ins& i) {
    uint32_t op = i.op;
    if (operator_is_numeric(op))
        return !((op >= OP_I32_DIV_S && op <= OP_I32_REM_U) || (op >= OP_I64_DIV_S && op <= OP_I64_REM_U));
    if (operator_is_memory(op)) return op < OP_I32_STORE;
    return op == I_NOP || op == I_MOV || op == I_GLOBAL_GET || op == I_SELECT || op == I_SELECT_CMP ||
           op == I_LEA || op == I_FUEL || op == I_EPOCH;
}

}  // namespace

// A global read inside a loop that calls nothing (no call, helper or tail call) and does not set it is loaded
// once before the loop into a register of its own, and each read in the loop becomes a copy of that register.
// Within such a loop only the epoch callback can change a global: the register is loaded again after each
// callback (`finish`), and at each loop entry from other code (`loop_entries`). Branches from before the loop
// that arrive at its header (a block ending where the loop starts) are moved to a label of their own in front
// of the loads, so that every way into the loop passes them.
void OptGen::hoist_globals() {
    size_t n = ir_.size();
    hoisted_global_.assign(static_cast<size_t>(nvregs_), -1);
    // Each loop: its header and its last backward branch, outer loops first.
    std::vector<int64_t> last_back(labels_.size(), -1);
    for (size_t i = 0; i < n; ++i)
        each_target(ir_[i], [&](uint32_t& l) {
            int32_t at = labels_[l].ir;
            if (at >= 0 && static_cast<size_t>(at) <= i) last_back[l] = static_cast<int64_t>(i);
        });
    std::vector<uint32_t> loops;
    for (uint32_t l = 0; l < labels_.size(); ++l)
        if (last_back[l] >= 0) loops.push_back(l);
    std::sort(loops.begin(), loops.end(),
              [&](uint32_t a, uint32_t b) { return labels_[a].ir < labels_[b].ir; });
    struct Hoist {
        uint32_t label;
        int32_t preheader;
        std::vector<std::pair<int32_t, uint32_t>> loads;  // register, global
    };
    std::vector<Hoist> hoists;
    for (uint32_t l : loops) {
        auto from = static_cast<size_t>(labels_[l].ir), to = static_cast<size_t>(last_back[l]);
        std::vector<uint32_t> set;
        bool calls = false;
        for (size_t i = from; i <= to && !calls; ++i) {
            uint32_t op = ir_[i].op;
            calls = op == I_CALL || op == I_CALL_GENERIC || op == I_HELPER || op == I_TAIL_CALL;
            if (op == I_GLOBAL_SET) set.push_back(ir_[i].x);
        }
        if (calls) continue;
        Hoist h{l, -1, {}};
        for (size_t i = from; i <= to; ++i) {
            Ins& ins = ir_[i];
            if (ins.op != I_GLOBAL_GET || std::find(set.begin(), set.end(), ins.x) != set.end()) continue;
            auto it =
                std::find_if(h.loads.begin(), h.loads.end(), [&](auto& p) { return p.second == ins.x; });
            int32_t g;
            if (it != h.loads.end()) {
                g = it->first;
            } else {
                g = nvregs_++;
                var_of_.push_back(nvars_++);
                def_at_.push_back(-1);
                callee_local_.push_back(0);
                hoisted_global_.push_back(ins.x);
                hoisted_.push_back(g);
                h.loads.push_back({g, ins.x});
            }
            Ins copy{I_MOV, ins.dst, vr(g)};
            copy.settle = ins.settle;
            ins = copy;
        }
        if (h.loads.empty()) continue;
        for (size_t i = 0; i < from; ++i)
            each_target(ir_[i], [&](uint32_t& t) {
                if (t != l) return;
                if (h.preheader < 0) {
                    h.preheader = static_cast<int32_t>(labels_.size());
                    labels_.push_back(Label(labels_[l].wasm_pc));
                    labels_.back().preheader = true;
                }
                t = static_cast<uint32_t>(h.preheader);
            });
        hoists.push_back(std::move(h));
    }
    if (hoists.empty()) return;
    std::vector<Ins> out;
    out.reserve(n + 4 * hoists.size());
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (next < hoists.size() && static_cast<size_t>(labels_[hoists[next].label].ir) == i) {
            const Hoist& h = hoists[next++];
            if (h.preheader >= 0) {
                Ins p{I_LABEL};
                p.x = static_cast<uint32_t>(h.preheader);
                out.push_back(p);
            }
            for (auto [g, x] : h.loads) {
                Ins load{I_GLOBAL_GET, g};
                load.x = x;
                out.push_back(load);
            }
        }
        out.push_back(ir_[i]);
    }
    ir_ = std::move(out);
    for (size_t i = 0; i < ir_.size(); ++i)
        if (ir_[i].op == I_LABEL) labels_[ir_[i].x].ir = static_cast<int32_t>(i);
}

// Constants a dispatch loop's header writes, where they are read. A local or operand register that the
// straight-line code of a loop's header writes with a constant, where that code ends in a table jump
// (QuickJS's dispatch writes a value tag's 64-bit constant into a local there, which its handlers read before
// writing it; other loops gain next to nothing and would only cost compile time) is, at each read that every
// way to it reaches with the same constant since its last write, that constant; an operation of constants
// alone becomes its result (as the translation folds it). So the constant is built where it is read (an immediate, a compare of an upper
// half, a register loaded there) instead of at the header for every round. Where ways that bring the constant
// join ways that do not, the constant is written on those ways: before their jump or conditional branch, or on
// a way of its own from a table to each of its targets that needs it (a dispatch's other handlers pay nothing):
// a write of the value the register holds there already. The header's write then goes where nothing reads it
// (see `drop_unread_constants`). Found by one pass over the blocks in order, which sees every way into a block
// before the block, since the translation lays blocks out so that only loops' back edges go back (a function
// where another way goes back is left as it is); the entry and loop headers (where other code enters with the
// frame as it stands) know nothing.
OptGen::Constants OptGen::constants_at_reads(std::vector<size_t>& block_start, std::vector<int32_t>& block_of,
                                             std::vector<std::vector<int32_t>>& succ) {
    size_t nb = block_start.size(), n = ir_.size();
    // The candidates, found from the loops' labels: most functions have none and pay only for this.
    std::vector<int32_t> cand;  // per local or operand register: its index among the candidates, or -1
    std::vector<int32_t> vreg_of_cand;
    for (size_t l = 0; l < labels_.size(); ++l) {
        const Label& lab = labels_[l];
        if (lab.ir < 0 || !loop_header(lab)) continue;
        auto i = static_cast<size_t>(lab.ir);
        if (i >= n || ir_[i].op != I_LABEL || ir_[i].x != l) continue;
        size_t end = i + 1;
        while (end < n && !ends_block(ir_[end].op) && ir_[end].op != I_LABEL) ++end;
        if (end == n || ir_[end].op != I_BRTABLE) continue;
        for (size_t k = i + 1; k < end; ++k) {
            const Ins& w = ir_[k];
            if (w.op != I_MOV || !w.a.is_const()) continue;
            int32_t var = var_of_[static_cast<size_t>(w.dst)];
            if (var < 0) continue;
            if (cand.empty()) cand.assign(static_cast<size_t>(nvars_), -1);
            if (cand[static_cast<size_t>(var)] >= 0) continue;
            cand[static_cast<size_t>(var)] = static_cast<int32_t>(vreg_of_cand.size());
            vreg_of_cand.push_back(w.dst);
        }
    }
    size_t nc = vreg_of_cand.size();
    if (nc == 0 || uint64_t{nb} * nc > max_liveness_bits / 16) return Constants::none;
    auto foldable = [](uint32_t op) {
        uint64_t r;
        return op < I_NOP && fold(op, 1, 1, r);
    };
    enum : uint8_t { unknown, known, varies };  // unknown: no way here yet
    // Per block and candidate: what it holds where the block starts, and where it ends.
    std::vector<uint8_t> kind(nb * nc, unknown), kind_out(nb * nc, unknown);
    std::vector<uint64_t> value(nb * nc, 0), value_out(nb * nc, 0);
    std::vector<uint8_t> reached(nb, 0), fixed(nb, 0);
    for (size_t b = 0; b < nb; ++b) {
        const Ins& first = ir_[block_start[b]];
        if (b == 0 || (first.op == I_LABEL && loop_header(labels_[first.x]))) {
            std::fill_n(kind.begin() + static_cast<ptrdiff_t>(b * nc), nc, varies);
            reached[b] = fixed[b] = 1;
        }
    }
    for (size_t b = 0; b < nb; ++b)
        for (int32_t s : succ[b])
            if (static_cast<size_t>(s) <= b && !fixed[static_cast<size_t>(s)]) return Constants::none;
    // What each register followed holds while a block is walked: known when its stamp is the walk's (so a new
    // walk forgets the temporaries and inlined callees' locals of the last one). Candidates start each block
    // with what the ways into it bring.
    std::vector<uint8_t> followed(static_cast<size_t>(nvregs_), 0);
    for (int32_t v = 0; v < nvregs_; ++v) followed[static_cast<size_t>(v)] = var_of_[static_cast<size_t>(v)] < 0;
    for (int32_t v : vreg_of_cand) followed[static_cast<size_t>(v)] = 1;
    std::vector<uint32_t> stamp(static_cast<size_t>(nvregs_), 0);
    std::vector<uint64_t> held(static_cast<size_t>(nvregs_), 0);
    uint32_t now = 0;
    std::vector<uint8_t> cur_kind(nc);
    std::vector<uint64_t> cur_value(nc);
    auto walk = [&](size_t b) {
        ++now;
        for (size_t c = 0; c < nc; ++c) {
            auto v = static_cast<size_t>(vreg_of_cand[c]);
            stamp[v] = kind[b * nc + c] == known ? now : 0;
            held[v] = value[b * nc + c];
        }
        auto known_value = [&](const Arg& a, uint64_t& k) {
            if (a.is_const()) {
                k = a.k;
                return true;
            }
            k = held[static_cast<size_t>(a.v)];
            return stamp[static_cast<size_t>(a.v)] == now;
        };
        auto write = [&](int32_t v, bool is_known, uint64_t k) {
            if (!followed[static_cast<size_t>(v)]) return;
            stamp[static_cast<size_t>(v)] = is_known ? now : 0;
            held[static_cast<size_t>(v)] = k;
        };
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        for (size_t at = block_start[b]; at < end; ++at) {
            Ins& i = ir_[at];
            uint64_t ka = 0, kb = 0, r = 0;
            bool is_known = false;
            if (i.dst >= 0) {
                if (i.op == I_MOV)
                    is_known = known_value(i.a, r);
                else if (known_value(i.a, ka) && (is_unary(i.op) || known_value(i.b, kb)) && foldable(i.op))
                    is_known = fold(i.op, ka, kb, r);
            }
            use_args(i, [&](Arg& a) {
                if (uint64_t k; known_value(a, k)) a = konst(k);
            });
            if (is_known && i.op != I_MOV) {
                Ins m{I_MOV, i.dst, konst(r)};
                m.settle = i.settle;
                i = m;
            }
            if (i.dst >= 0) write(i.dst, is_known, r);
            if (i.op == I_CALL || i.op == I_CALL_GENERIC)
                for (uint32_t k = i.z; k < i.nlist; ++k) write(lists_[i.list + k].v, false, 0);
        }
        for (size_t c = 0; c < nc; ++c) {
            auto v = static_cast<size_t>(vreg_of_cand[c]);
            cur_kind[c] = kind_out[b * nc + c] = stamp[v] == now ? known : varies;
            cur_value[c] = value_out[b * nc + c] = held[v];
        }
    };
    for (size_t b = 0; b < nb; ++b) {
        if (!reached[b]) continue;
        walk(b);
        for (int32_t s : succ[b]) {
            auto sb = static_cast<size_t>(s);
            if (fixed[sb]) continue;
            bool first = !reached[sb];
            reached[sb] = 1;
            // Every way here with the same constant, or it varies.
            for (size_t c = 0; c < nc; ++c) {
                uint8_t& k = kind[sb * nc + c];
                uint64_t& v = value[sb * nc + c];
                if (first) {
                    k = cur_kind[c];
                    v = cur_value[c];
                } else if (k == known && (cur_kind[c] != known || cur_value[c] != v)) {
                    k = varies;
                }
            }
        }
    }
    // Instructions to add, in order: before instruction `at` (inside block `block`), or after its end.
    struct Added {
        size_t at;
        size_t block;
        Ins ins;
    };
    std::vector<Added> writes;
    std::vector<uint8_t> written(nc);
    std::vector<std::pair<int32_t, std::vector<size_t>>> split;  // per target of a table: its constants
    std::vector<size_t> seen(nb, SIZE_MAX);
    std::vector<size_t> tables;  // blocks whose table now goes to ways of its own
    size_t ways_from = ways_.size();
    for (size_t b = 0; b < nb; ++b) {
        if (!reached[b]) continue;
        const uint8_t* out_kind = &kind_out[b * nc];
        const uint64_t* out_value = &value_out[b * nc];
        auto write_at = [&](size_t at, size_t c) {
            if (written[c]) return;
            written[c] = 1;
            writes.push_back({at, b, Ins{I_MOV, vreg_of_cand[c], konst(out_value[c])}});
        };
        std::fill(written.begin(), written.end(), 0);
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        Ins& last = ir_[end - 1];
        bool branches = branches_away(last.op);
        split.clear();
        size_t targets = 0;
        for (int32_t s : succ[b]) {
            auto sb = static_cast<size_t>(s);
            if (seen[sb] == b) continue;  // a table's targets repeat
            seen[sb] = b;
            ++targets;
            // Every way into a loop's header that needs the value keeps the write that made it.
            if (fixed[sb]) continue;
            const Ins& first = ir_[block_start[sb]];
            std::vector<size_t> needs;
            for (size_t c = 0; c < nc; ++c)
                if (out_kind[c] == known && kind[sb * nc + c] == varies) needs.push_back(c);
            if (needs.empty()) continue;
            if (last.op == I_BRTABLE && first.op == I_LABEL && block_start[sb] >= end)
                split.push_back({static_cast<int32_t>(first.x), std::move(needs)});
            else
                for (size_t c : needs) write_at(branches ? end - 1 : end, c);
        }
        // When every target needs a way of its own, one write before the table does.
        if (split.size() == targets) {
            for (auto& [l, needs] : split)
                for (size_t c : needs) write_at(end - 1, c);
            continue;
        }
        if (!split.empty()) tables.push_back(b);
        for (auto& [l, needs] : split) {
            int32_t way = new_label();
            labels_[static_cast<size_t>(way)].height = labels_[static_cast<size_t>(l)].height;
            ways_.push_back({way, l});
            for (uint32_t e = 0; e < last.nlist; ++e)
                if (lists_[last.list + e].k == static_cast<uint64_t>(l))
                    lists_[last.list + e].k = static_cast<uint64_t>(way);
            Ins lab{I_LABEL};
            lab.x = static_cast<uint32_t>(way);
            writes.push_back({end, b, lab});
            for (size_t c : needs) writes.push_back({end, b, Ins{I_MOV, vreg_of_cand[c], konst(out_value[c])}});
            Ins j{I_JMP};
            j.x = static_cast<uint32_t>(l);
            writes.push_back({end, b, j});
        }
    }
    if (writes.empty()) return Constants::read;
    // The writes go in, and the blocks move along: a write belongs to the block that added it (a write at its
    // end too, where it falls through), and a way is a block of its own after its table's.
    std::vector<Ins> out;
    out.reserve(n + writes.size());
    std::vector<size_t> starts;
    starts.reserve(nb + ways_.size() - ways_from);
    std::vector<int32_t> moved(nb);  // each block's new index
    size_t next = 0;
    for (size_t b = 0; b < nb; ++b) {
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        moved[b] = static_cast<int32_t>(starts.size());
        starts.push_back(out.size());
        for (size_t from = block_start[b];;) {
            size_t to = next < writes.size() && writes[next].block == b ? writes[next].at : end;
            out.insert(out.end(), ir_.begin() + static_cast<ptrdiff_t>(from), ir_.begin() + static_cast<ptrdiff_t>(to));
            from = to;
            if (next == writes.size() || writes[next].block != b) break;
            if (writes[next].ins.op == I_LABEL) starts.push_back(out.size());
            out.push_back(writes[next++].ins);
        }
    }
    ir_ = std::move(out);
    n = ir_.size();
    for (size_t at : starts)
        if (ir_[at].op == I_LABEL) labels_[ir_[at].x].ir = static_cast<int32_t>(at);
    block_of.assign(n, 0);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        std::fill(block_of.begin() + static_cast<ptrdiff_t>(starts[k]), block_of.begin() + static_cast<ptrdiff_t>(end),
                  static_cast<int32_t>(k));
    }
    auto label_block = [&](uint64_t l) { return block_of[static_cast<size_t>(labels_[static_cast<size_t>(l)].ir)]; };
    std::vector<std::vector<int32_t>> next_of(starts.size());
    for (size_t k = 0; k < nb; ++k) {
        std::vector<int32_t>& s = next_of[static_cast<size_t>(moved[k])];
        s = std::move(succ[k]);
        for (int32_t& t : s) t = moved[static_cast<size_t>(t)];
    }
    for (size_t k : tables) {
        auto m = static_cast<size_t>(moved[k]);
        const Ins& t = ir_[(m + 1 < starts.size() ? starts[m + 1] : n) - 1];
        std::vector<int32_t>& s = next_of[m];
        s.clear();
        for (uint32_t e = 0; e < t.nlist; ++e) s.push_back(label_block(lists_[t.list + e].k));
    }
    for (size_t w = ways_from; w < ways_.size(); ++w)
        next_of[static_cast<size_t>(label_block(static_cast<uint64_t>(ways_[w].label)))] = {
            label_block(static_cast<uint64_t>(ways_[w].target))};
    block_start = std::move(starts);
    succ = std::move(next_of);
    return Constants::written;
}

// Writes of a constant into a local or operand register that nothing reads after them, and into a temporary
// that nothing reads at all, emit nothing (their reads became the constant).
void OptGen::drop_unread_constants(const std::vector<size_t>& block_start, const std::vector<uint64_t>& out,
                                   size_t words) {
    size_t nb = block_start.size(), n = ir_.size();
    std::vector<uint32_t> reads(static_cast<size_t>(nvregs_), 0);
    for (const Ins& i : ir_) uses(i, [&](int32_t v) { ++reads[static_cast<size_t>(v)]; });
    auto drop = [&](Ins& i) {
        bool settle = i.settle;
        i = Ins{};
        i.settle = settle;
    };
    std::vector<uint64_t> live(words);
    for (size_t b = 0; b < nb; ++b) {
        std::copy_n(out.begin() + static_cast<ptrdiff_t>(b * words), words, live.begin());
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        for (size_t at = end; at-- > block_start[b];) {
            Ins& i = ir_[at];
            if (i.op == I_MOV && i.a.is_const()) {
                int32_t var = var_of_[static_cast<size_t>(i.dst)];
                bool unread = var >= 0 ? !(live[static_cast<size_t>(var) / 64] >> (var % 64) & 1)
                                       : reads[static_cast<size_t>(i.dst)] == 0;
                if (unread) {
                    drop(i);
                    continue;
                }
            }
            defs(i, [&](int32_t v) {
                if (int32_t var = var_of_[static_cast<size_t>(v)]; var >= 0)
                    live[static_cast<size_t>(var) / 64] &= ~(uint64_t{1} << (var % 64));
            });
            uses(i, [&](int32_t v) {
                if (int32_t var = var_of_[static_cast<size_t>(v)]; var >= 0)
                    live[static_cast<size_t>(var) / 64] |= uint64_t{1} << (var % 64);
            });
        }
    }
}

// A local or operand register written once, with a constant, and not live where the function starts (so that
// every read sees that write): each read is the constant, and the write goes.
void OptGen::propagate_constants(std::vector<uint64_t>& in, std::vector<uint64_t>& out, size_t words) {
    std::vector<uint32_t> writes(static_cast<size_t>(nvregs_), 0);
    std::vector<int32_t> written_at(static_cast<size_t>(nvregs_), -1);
    for (size_t i = 0; i < ir_.size(); ++i)
        defs(ir_[i], [&](int32_t v) {
            ++writes[static_cast<size_t>(v)];
            written_at[static_cast<size_t>(v)] = static_cast<int32_t>(i);
        });
    std::vector<uint8_t> constant(static_cast<size_t>(nvregs_), 0);
    std::vector<uint64_t> value(static_cast<size_t>(nvregs_), 0);
    bool any = false;
    for (int32_t v = 0; v < nvregs_; ++v) {
        int32_t var = var_of_[static_cast<size_t>(v)];
        if ((var < 0 && !callee_local_[static_cast<size_t>(v)]) || writes[static_cast<size_t>(v)] != 1)
            continue;
        const Ins& w = ir_[static_cast<size_t>(written_at[static_cast<size_t>(v)])];
        if (w.op != I_MOV || !w.a.is_const()) continue;
        if (var >= 0 && (in[static_cast<size_t>(var) / 64] >> (var % 64) & 1)) continue;  // live at the entry
        constant[static_cast<size_t>(v)] = 1;
        value[static_cast<size_t>(v)] = w.a.k;
        any = true;
    }
    if (!any) return;
    for (Ins& i : ir_)
        use_args(i, [&](Arg& a) {
            if (constant[static_cast<size_t>(a.v)]) a = konst(value[static_cast<size_t>(a.v)]);
        });
    for (int32_t v = 0; v < nvregs_; ++v) {
        if (!constant[static_cast<size_t>(v)]) continue;
        Ins& w = ir_[static_cast<size_t>(written_at[static_cast<size_t>(v)])];
        bool settle = w.settle;
        w = Ins{};
        w.settle = settle;
        // Read nowhere now: live nowhere.
        if (int32_t var = var_of_[static_cast<size_t>(v)]; var >= 0) {
            uint64_t bit = ~(uint64_t{1} << (var % 64));
            for (size_t k = static_cast<size_t>(var) / 64; k < in.size(); k += words) {
                in[k] &= bit;
                out[k] &= bit;
            }
        }
    }
}

void OptGen::find_dispatch_blocks() {
    constexpr size_t longest = 32;  // instructions of a block worth copying
    dispatch_end_.assign(labels_.size(), -1);
    table_at_.assign(ir_.size(), SIZE_MAX);
    slow_of_.assign(ir_.size(), -1);
    for (size_t l = 0; l < labels_.size(); ++l) {
        const Label& lab = labels_[l];
        if (!loop_header(lab) || lab.ir < 0) continue;
        for (auto k = static_cast<size_t>(lab.ir) + 1;
             k < ir_.size() && k <= static_cast<size_t>(lab.ir) + longest; ++k) {
            if (ir_[k].op == I_BRTABLE) {
                dispatch_end_[l] = static_cast<int32_t>(k);
                break;
            }
            if (!copyable(ir_[k])) break;
        }
    }
}

// A jump back to a dispatch block emits the block again in the jump's place, ending in an indirect jump of
// its own through the block's table, so that each handler of an interpreter loop dispatches the next one
// itself (its own branch history) instead of going through one shared jump. Every value keeps its place, so
// the copy does exactly what the jump and the block did: the header's charge, its epoch check (with a slow
// path of its own that resumes in the copy), the same loads and the same traps. Values that only the jump's
// side held are dead past the jump, so the registers the block's own values take are free there too.
bool OptGen::copy_dispatch(int32_t l) {
    constexpr size_t most = 8192;  // instructions copied per function
    const Label& lab = labels_[static_cast<size_t>(l)];
    int32_t end = dispatch_end_[static_cast<size_t>(l)];
    // Only backward jumps: the block and its table are in place.
    if (end < 0 || table_at_[static_cast<size_t>(end)] == SIZE_MAX) return false;
    auto len = static_cast<size_t>(end - lab.ir);
    if (dispatch_copied_ + len > most) return false;
    dispatch_copied_ += len;
    // What the code after the jump expects, as the jump leaves it.
    FuelCharges fuel = fuel_;
    std::vector<std::pair<int32_t, uint64_t>> checks;
    for (int32_t v : checked_) checks.push_back({v, checked_end_[static_cast<size_t>(v)]});
    uint64_t const_end = checked_const_end_;
    // As at the label: branches may bring an untested charge; a loop header starts with no checks.
    fuel_.pending = has_fuel_;
    fuel_.flags_at = SIZE_MAX;
    forget_checks();
    for (auto k = static_cast<size_t>(lab.ir) + 1; k <= static_cast<size_t>(end); ++k) {
        before(k);
        if (k == static_cast<size_t>(end)) {
            if (ir_[k].settle) settle_fuel();
            emit_br_table(k, table_at_[k]);
        } else {
            emit(k);
        }
        after(k);
    }
    fuel_ = fuel;
    forget_checks();
    for (auto [v, e] : checks) {
        checked_end_[static_cast<size_t>(v)] = e;
        checked_.push_back(v);
    }
    checked_const_end_ = const_end;
    return true;
}

}  // namespace wasm::detail::opt
