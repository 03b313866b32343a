// Liveness and allocation: liveness of locals and `S` registers over the blocks, locals split into the values
// they hold, one live range per virtual register, linear scan over the machine registers, slots of the native
// frame for the rest, and register copies of values kept in memory over straight-line code.
#include <cmath>

#include "opt_gen.h"

namespace wasm::detail::opt {

bool OptGen::analyse() {
    size_t n = ir_.size();
    if (n == 0) return false;
    // Blocks: a label starts one, a branch, jump, return or trap ends one.
    std::vector<size_t> block_start;
    std::vector<int32_t> block_of_ins(n, 0);
    for (size_t i = 0; i < n; ++i) {
        uint32_t op = ir_[i].op;
        if (i == 0 || op == I_LABEL) {
            if (block_start.empty() || block_start.back() != i) block_start.push_back(i);
        }
        block_of_ins[i] = static_cast<int32_t>(block_start.size() - 1);
        if (ends_block(op) && i + 1 < n && ir_[i + 1].op != I_LABEL) block_start.push_back(i + 1);
    }
    size_t nb = block_start.size();
    size_t words = (static_cast<size_t>(nvars_) + 63) / 64;
    if (uint64_t{nb} * words * 64 > max_liveness_bits) return false;
    std::vector<std::vector<int32_t>> succ(nb);
    auto label_block = [&](uint32_t l) -> int32_t {
        int32_t at = labels_[l].ir;
        return at < 0 ? -1 : block_of_ins[static_cast<size_t>(at)];
    };
    for (size_t b = 0; b < nb; ++b) {
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        const Ins& last = ir_[end - 1];
        switch (last.op) {
            case I_JMP:
                succ[b].push_back(label_block(last.x));
                break;
            case I_BRIF:
            case I_BRCMP:
            case I_BRTEST:
                succ[b].push_back(label_block(last.x));
                if (b + 1 < nb) succ[b].push_back(static_cast<int32_t>(b + 1));
                break;
            case I_BRTABLE:
                for (uint32_t e = 0; e < last.nlist; ++e)
                    succ[b].push_back(label_block(static_cast<uint32_t>(lists_[last.list + e].k)));
                break;
            case I_RET:
            case I_TRAP:
            case I_TAIL_CALL:
                break;
            default:
                if (b + 1 < nb) succ[b].push_back(static_cast<int32_t>(b + 1));
                break;
        }
        for (int32_t s : succ[b])
            if (s < 0) return false;
    }
    Constants constants = constants_at_reads(block_start, block_of_ins, succ);
    n = ir_.size();
    nb = block_start.size();
    if (uint64_t{nb} * words * 64 > max_liveness_bits) return false;
    std::vector<uint64_t> use(nb * words, 0), def(nb * words, 0), in(nb * words, 0), out(nb * words, 0);
    auto bit = [&](std::vector<uint64_t>& set, size_t b, int32_t var) -> uint64_t& {
        return set[b * words + static_cast<size_t>(var) / 64];
    };
    auto mask = [](int32_t var) { return uint64_t{1} << (var % 64); };
    for (size_t b = 0; b < nb; ++b) {
        size_t end = b + 1 < nb ? block_start[b + 1] : n;
        for (size_t i = block_start[b]; i < end; ++i) {
            const Ins& ins = ir_[i];
            uses(ins, [&](int32_t v) {
                int32_t var = var_of_[static_cast<size_t>(v)];
                if (var >= 0 && !(bit(def, b, var) & mask(var))) bit(use, b, var) |= mask(var);
            });
            defs(ins, [&](int32_t v) {
                int32_t var = var_of_[static_cast<size_t>(v)];
                if (var >= 0) bit(def, b, var) |= mask(var);
            });
        }
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t b = nb; b-- > 0;) {
            for (size_t w = 0; w < words; ++w) {
                uint64_t o = 0;
                for (int32_t s : succ[b]) o |= in[static_cast<size_t>(s) * words + w];
                out[b * words + w] = o;
                uint64_t ni = use[b * words + w] | (o & ~def[b * words + w]);
                if (ni != in[b * words + w]) {
                    in[b * words + w] = ni;
                    changed = true;
                }
            }
        }
    }

    if (constants != Constants::none) drop_unread_constants(block_start, out, words);
    // A table's way whose writes all went: the table goes to the target itself again (the way is unreachable).
    for (const Way& w : ways_) {
        auto at = static_cast<size_t>(labels_[static_cast<size_t>(w.label)].ir);
        bool empty = true;
        for (size_t k = at + 1; empty && ir_[k].op != I_JMP; ++k) empty = ir_[k].op == I_NOP;
        if (!empty) continue;
        for (size_t k = at; k-- > 0;) {
            Ins& t = ir_[k];
            if (t.op != I_BRTABLE) continue;
            for (uint32_t e = 0; e < t.nlist; ++e)
                if (lists_[t.list + e].k == static_cast<uint64_t>(w.label)) lists_[t.list + e].k = static_cast<uint64_t>(w.target);
            break;
        }
    }
    propagate_constants(in, out, words);
    split_locals(block_start, succ, in, out, words);

    // One range per virtual register.
    std::vector<int32_t> reg_of_var(static_cast<size_t>(nvars_), -1);
    for (int32_t v = 0; v < nvregs_; ++v)
        if (var_of_[static_cast<size_t>(v)] >= 0)
            reg_of_var[static_cast<size_t>(var_of_[static_cast<size_t>(v)])] = v;
    // The register a variable live at the start (or end) of block b is in.
    auto live_reg = [&](bool at_start, size_t b, size_t var) {
        if (var < split_of_.size() && split_of_[var] >= 0)
            return (at_start ? split_in_ : split_out_).find(b, split_of_[var]);
        return reg_of_var[var];
    };
    start_.assign(static_cast<size_t>(nvregs_), INT32_MAX);
    end_.assign(static_cast<size_t>(nvregs_), -1);
    auto extend = [&](int32_t v, int32_t p) {
        start_[static_cast<size_t>(v)] = std::min(start_[static_cast<size_t>(v)], p);
        end_[static_cast<size_t>(v)] = std::max(end_[static_cast<size_t>(v)], p);
    };
    for (size_t b = 0; b < nb; ++b) {
        size_t last = (b + 1 < nb ? block_start[b + 1] : n) - 1;
        for (size_t w = 0; w < words; ++w) {
            for (uint64_t bits = in [b * words + w]; bits; bits &= bits - 1) {
                size_t var = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                extend(live_reg(true, b, var), static_cast<int32_t>(2 * block_start[b]));
            }
            for (uint64_t bits = out[b * words + w]; bits; bits &= bits - 1) {
                size_t var = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                extend(live_reg(false, b, var), static_cast<int32_t>(2 * last + 1));
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        uses(ir_[i], [&](int32_t v) { extend(v, static_cast<int32_t>(2 * i)); });
        defs(ir_[i], [&](int32_t v) { extend(v, static_cast<int32_t>(2 * i + 1)); });
    }
    // What the entry and each loop header take from the frame.
    auto live_list = [&](size_t b) {
        std::vector<int32_t> l;
        for (size_t w = 0; w < words; ++w)
            for (uint64_t bits = in [b * words + w]; bits; bits &= bits - 1)
                l.push_back(live_reg(true, b, w * 64 + static_cast<size_t>(std::countr_zero(bits))));
        return l;
    };
    if (nb) live_in_entry_ = live_list(0);
    live_in_loop_.assign(labels_.size(), {});
    for (size_t l = 0; l < labels_.size(); ++l) {
        const Label& lab = labels_[l];
        if (lab.ir < 0 || !loop_header(lab)) continue;
        live_in_loop_[l] = live_list(static_cast<size_t>(block_of_ins[static_cast<size_t>(lab.ir)]));
    }
    return true;
}

// A declared local (not a parameter) that holds unrelated values one after another, e.g. one reused for the
// counters of two loops, would be one range over both and everything between: each value it holds (the writes
// and reads that reach each other, joined across every edge where the local is live) becomes a register of
// its own, so that a loop's values are not weighed against a range that only passes by it. The register live
// at the function's start keeps the local's number (it starts at zero there); a loop entry takes each from
// the local's place in the interpreter's frame (`home_local`).
void OptGen::split_locals(const std::vector<size_t>& block_start,
                          const std::vector<std::vector<int32_t>>& succ, const std::vector<uint64_t>& in,
                          const std::vector<uint64_t>& out, size_t words) {
    size_t nb = block_start.size(), n = ir_.size();
    split_of_.assign(nlocals_, -1);
    split_home_.clear();
    split_base_ = nvregs_;
    // Writes of each local that do not read it: a local written once that way holds one value (besides the
    // zero it starts with), so it is not looked at.
    std::vector<uint32_t> fresh_writes(nlocals_, 0);
    for (const Ins& ins : ir_)
        defs(ins, [&](int32_t v) {
            if (v < 0 || static_cast<uint32_t>(v) >= nlocals_) return;
            bool reads = false;
            uses(ins, [&](int32_t u) { reads |= u == v; });
            if (!reads) ++fresh_writes[static_cast<size_t>(v)];
        });
    std::vector<int32_t> local_of;  // per candidate
    for (uint32_t x = f_.num_params; x < nlocals_; ++x)
        if (var_of_[x] == static_cast<int32_t>(x) && fresh_writes[x] > 1) {
            split_of_[x] = static_cast<int32_t>(local_of.size());
            local_of.push_back(static_cast<int32_t>(x));
        }
    size_t nc = local_of.size();
    auto give_up = [&] { split_of_.assign(nlocals_, -1); };
    if (nc == 0) return give_up();
    // The work is one step per block and candidate live at its start (and per edge): where that is large
    // against the function's size (a long dispatch loop with many locals live through it), the function is
    // left as it is, for its compile time.
    size_t steps = 0;
    for (size_t b = 0; b < nb; ++b)
        for (size_t w = 0; w < words && w * 64 < nlocals_; ++w)
            steps += static_cast<size_t>(std::popcount(in[b * words + w]));
    if (steps > 2 * n) return give_up();
    // Each candidate live in `set` at block b, in order.
    auto each_live = [&](const std::vector<uint64_t>& set, size_t b, auto&& fn) {
        for (size_t w = 0; w < words && w * 64 < nlocals_; ++w)
            for (uint64_t bits = set[b * words + w]; bits; bits &= bits - 1) {
                size_t var = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                if (var < nlocals_ && split_of_[var] >= 0) fn(static_cast<size_t>(split_of_[var]));
            }
    };
    BlockLists seg_in, seg_out;  // the segment live at each end of a block
    std::vector<int32_t> parent, seg_local, reg_of_seg;
    std::vector<std::pair<int32_t, int32_t>> joined;  // segments that are to share a register
    std::vector<int32_t> seg_lo, seg_hi;              // the first and last instruction of each segment
    int32_t at = 0;
    std::vector<int32_t> cur(nc, -1);
    std::vector<size_t> touched;
    auto candidate = [&](int32_t v) {
        return v >= 0 && static_cast<uint32_t>(v) < nlocals_ ? split_of_[static_cast<size_t>(v)] : -1;
    };
    // Walks every read and write of the candidates in order, making a segment at each block start where one
    // is live and at each write; with `rename`, gives each read and write its segment's register.
    auto walk = [&](bool rename) {
        int32_t segs = 0;
        auto fresh = [&](size_t c) {
            cur[c] = segs++;
            if (!rename) {
                parent.push_back(cur[c]);
                seg_local.push_back(static_cast<int32_t>(c));
                seg_lo.push_back(at);
                seg_hi.push_back(at);
            }
            touched.push_back(c);
        };
        auto reach = [&](size_t c) {
            if (!rename) seg_hi[static_cast<size_t>(cur[c])] = at;
        };
        bool ok = true;
        std::vector<std::pair<int32_t, int32_t>> read_here;  // (local, segment) the instruction reads
        auto read = [&](int32_t& v) {
            int32_t c = candidate(v);
            if (c < 0) return;
            if (cur[static_cast<size_t>(c)] < 0) {
                ok = false;
                return;
            }
            if (!rename) read_here.push_back({c, cur[static_cast<size_t>(c)]});
            reach(static_cast<size_t>(c));
            if (rename) v = reg_of_seg[static_cast<size_t>(cur[static_cast<size_t>(c)])];
        };
        auto write = [&](int32_t& v) {
            int32_t c = candidate(v);
            if (c < 0) return;
            fresh(static_cast<size_t>(c));
            if (rename) {
                v = reg_of_seg[static_cast<size_t>(cur[static_cast<size_t>(c)])];
                return;
            }
            // A value made from the local's own (x = x + 1, a clamp) stays in its register: in place.
            for (auto [rc, seg] : read_here)
                if (rc == c) joined.push_back({cur[static_cast<size_t>(c)], seg});
        };
        for (size_t b = 0; b < nb && ok; ++b) {
            for (size_t c : touched) cur[c] = -1;
            touched.clear();
            at = static_cast<int32_t>(block_start[b]);
            if (!rename) seg_in.begin_block();
            each_live(in, b, [&](size_t c) {
                fresh(c);
                if (rename) return;
                seg_in.local.push_back(static_cast<int32_t>(c));
                seg_in.value.push_back(cur[c]);
            });
            size_t end = b + 1 < nb ? block_start[b + 1] : n;
            for (size_t i = block_start[b]; i < end; ++i) {
                Ins& ins = ir_[i];
                at = static_cast<int32_t>(i);
                read_here.clear();
                use_args(ins, [&](Arg& a) { read(a.v); });
                if (ins.dst >= 0) write(ins.dst);
                if (ins.op == I_CALL || ins.op == I_CALL_GENERIC)
                    for (uint32_t k = ins.z; k < ins.nlist; ++k) write(lists_[ins.list + k].v);
            }
            at = static_cast<int32_t>(end - 1);
            if (!rename) seg_out.begin_block();
            each_live(out, b, [&](size_t c) {
                if (cur[c] < 0) {
                    ok = false;
                    return;
                }
                reach(c);
                if (rename) return;
                seg_out.local.push_back(static_cast<int32_t>(c));
                seg_out.value.push_back(cur[c]);
            });
        }
        for (size_t c : touched) cur[c] = -1;
        touched.clear();
        if (!rename) {
            seg_in.begin_block();
            seg_out.begin_block();
        }
        return ok;
    };
    if (!walk(false)) return give_up();
    auto find = [&](int32_t s) {
        while (parent[static_cast<size_t>(s)] != s) {
            parent[static_cast<size_t>(s)] = parent[static_cast<size_t>(parent[static_cast<size_t>(s)])];
            s = parent[static_cast<size_t>(s)];
        }
        return s;
    };
    bool joins = true;
    for (size_t b = 0; b < nb; ++b)
        for (int32_t t : succ[b])
            each_live(in, static_cast<size_t>(t), [&](size_t c) {
                int32_t s = seg_in.find(static_cast<size_t>(t), static_cast<int32_t>(c));
                int32_t o = seg_out.find(b, static_cast<int32_t>(c));
                if (s < 0 || o < 0) {
                    joins = false;
                    return;
                }
                parent[static_cast<size_t>(find(s))] = find(o);
            });
    if (!joins) return give_up();
    for (auto [a, b] : joined) parent[static_cast<size_t>(find(a))] = find(b);
    // Only values that follow one another: a local whose values' stretches of code interleave (inside one
    // loop, say) stays one register, since each of them would cost a register over the same code.
    {
        std::vector<int32_t> lo(parent.size(), INT32_MAX), hi(parent.size(), -1);
        for (size_t k = 0; k < parent.size(); ++k) {
            auto r = static_cast<size_t>(find(static_cast<int32_t>(k)));
            lo[r] = std::min(lo[r], seg_lo[k]);
            hi[r] = std::max(hi[r], seg_hi[k]);
        }
        std::vector<std::vector<std::pair<int32_t, int32_t>>> spans(nc);
        for (size_t k = 0; k < parent.size(); ++k)
            if (find(static_cast<int32_t>(k)) == static_cast<int32_t>(k))
                spans[static_cast<size_t>(seg_local[k])].push_back({lo[k], hi[k]});
        std::vector<int32_t> first(nc, -1);
        std::vector<uint8_t> interleaved(nc, 0);
        for (size_t c = 0; c < nc; ++c) {
            auto& sp = spans[c];
            std::sort(sp.begin(), sp.end());
            for (size_t k = 1; k < sp.size(); ++k)
                if (sp[k].first <= sp[k - 1].second) interleaved[c] = 1;
        }
        for (size_t k = 0; k < parent.size(); ++k) {
            auto c = static_cast<size_t>(seg_local[k]);
            if (!interleaved[c]) continue;
            if (first[c] < 0)
                first[c] = find(static_cast<int32_t>(k));
            else
                parent[static_cast<size_t>(find(static_cast<int32_t>(k)))] = find(first[c]);
        }
    }
    // Each value's register: the local's own for the one live at the function's start (or else the first
    // found), a new one for each other.
    {
        std::vector<uint8_t> seen(nc, 0);
        reg_of_seg.assign(parent.size(), -1);
        std::vector<int32_t> reg_of_root(parent.size(), -1);
        // The segment live at the function's start keeps the local's number.
        for (size_t c = 0; c < nc; ++c)
            if (int32_t s = seg_in.find(0, static_cast<int32_t>(c)); s >= 0) {
                reg_of_root[static_cast<size_t>(find(s))] = local_of[c];
                seen[c] = 1;
            }
        for (size_t s = 0; s < parent.size(); ++s) {
            int32_t root = find(static_cast<int32_t>(s));
            int32_t& r = reg_of_root[static_cast<size_t>(root)];
            if (r < 0) {
                size_t c = static_cast<size_t>(seg_local[s]);
                if (!seen[c]) {
                    seen[c] = 1;
                    r = local_of[c];
                } else {
                    r = nvregs_++;
                    var_of_.push_back(nvars_++);
                    def_at_.push_back(-1);
                    callee_local_.push_back(0);
                    hoisted_global_.push_back(-1);
                    split_home_.push_back(local_of[c]);
                }
            }
            reg_of_seg[s] = r;
        }
    }
    walk(true);
    for (int32_t& v : seg_in.value) v = reg_of_seg[static_cast<size_t>(v)];
    for (int32_t& v : seg_out.value) v = reg_of_seg[static_cast<size_t>(v)];
    split_in_ = std::move(seg_in);
    split_out_ = std::move(seg_out);
}

// Virtual registers in the order their ranges start (of equal starts, by number).
void OptGen::sort_by_start(std::vector<int32_t>& vs) const {
    std::sort(vs.begin(), vs.end(), [&](int32_t a, int32_t b) {
        return start_[static_cast<size_t>(a)] < start_[static_cast<size_t>(b)] ||
               (start_[static_cast<size_t>(a)] == start_[static_cast<size_t>(b)] && a < b);
    });
}

void OptGen::allocate() {
    size_t n = ir_.size();
    reg_.assign(static_cast<size_t>(nvregs_), NOREG);
    slot_.assign(static_cast<size_t>(nvregs_), -1);
    // Parameters the function never writes keep their place in the interpreter's frame as their home: nothing
    // else writes there while the function runs (callees' frames begin above its locals), except a tail
    // call's arguments and several results, which are written there one after the other; so a parameter read
    // by those other than at its own place is left out.
    in_frame_.assign(static_cast<size_t>(nvregs_), 0);
    for (uint32_t p = 0; p < f_.num_params && p < nlocals_; ++p) in_frame_[p] = 1;
    for (const Ins& i : ir_) {
        defs(i, [&](int32_t v) { in_frame_[static_cast<size_t>(v)] = 0; });
        if (i.op == I_TAIL_CALL || (i.op == I_RET && i.nlist > 1))
            for (uint32_t k = 0; k < i.nlist; ++k)
                if (const Arg& a = lists_[i.list + k]; !a.is_const() && a.v != static_cast<int32_t>(k))
                    in_frame_[static_cast<size_t>(a.v)] = 0;
    }
    // Positions where rdx (division) and rcx (a shift by a variable count) are clobbered.
    std::vector<int32_t> clobber_rdx, clobber_rcx;
    for (size_t i = 0; i < n; ++i) {
        uint32_t op = ir_[i].op;
        if ((op >= OP_I32_DIV_S && op <= OP_I32_REM_U) || (op >= OP_I64_DIV_S && op <= OP_I64_REM_U))
            clobber_rdx.push_back(static_cast<int32_t>(i));
        bool shift = (op >= OP_I32_SHL && op <= OP_I32_ROTR) || (op >= OP_I64_SHL && op <= OP_I64_ROTR);
        if (shift && !ir_[i].b.is_const()) clobber_rcx.push_back(static_cast<int32_t>(i));
    }
    auto crosses = [](const std::vector<int32_t>& at, int32_t s, int32_t e) {
        // A range crosses instruction p when it is live before it (s < 2p) and after it (e > 2p + 1).
        auto it = std::upper_bound(at.begin(), at.end(), s / 2);
        return it != at.end() && 2 * *it + 1 < e;
    };
    auto allowed = [&](Reg r, int32_t v) {
        int32_t s = start_[static_cast<size_t>(v)], e = end_[static_cast<size_t>(v)];
        if (r == RDX) return !crosses(clobber_rdx, s, e);
        if (r == RCX) return !crosses(clobber_rcx, s, e);
        return true;
    };
    // What keeping a range in memory would cost: its uses and writes, each weighted by 8 per loop around it.
    std::vector<int32_t> nest(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        each_target(ir_[i], [&](uint32_t l) {
            int32_t at = labels_[l].ir;
            if (at >= 0 && static_cast<size_t>(at) <= i) {
                ++nest[static_cast<size_t>(at)];
                --nest[i + 1];
            }
        });
    std::vector<uint64_t> weight(static_cast<size_t>(nvregs_), 0);
    for (size_t i = 0, depth = 0; i < n; ++i) {
        depth = static_cast<size_t>(static_cast<int64_t>(depth) + nest[i]);
        uint64_t w = uint64_t{1} << (3 * std::min<size_t>(depth, 6));
        uses(ir_[i], [&](int32_t v) { weight[static_cast<size_t>(v)] += w; });
        defs(ir_[i], [&](int32_t v) { weight[static_cast<size_t>(v)] += w; });
    }
    std::vector<int32_t> order;
    for (int32_t v = 0; v < nvregs_; ++v)
        if (end_[static_cast<size_t>(v)] >= 0) order.push_back(v);
    sort_by_start(order);
    std::vector<int32_t> active;  // holding a register
    uint32_t free = 0;
    for (size_t k = 0; k < pool_size(); ++k) free |= 1u << pool[k];
    for (int32_t v : order) {
        int32_t s = start_[static_cast<size_t>(v)];
        for (size_t k = 0; k < active.size();) {
            int32_t a = active[k];
            if (end_[static_cast<size_t>(a)] < s) {
                free |= 1u << reg_[static_cast<size_t>(a)];
                active[k] = active.back();
                active.pop_back();
            } else {
                ++k;
            }
        }
        Reg got = NOREG;
        for (size_t k = 0; k < pool_size(); ++k)
            if (Reg r = pool[k]; (free & (1u << r)) && allowed(r, v)) {
                got = r;
                break;
            }
        if (got != NOREG) {
            reg_[static_cast<size_t>(v)] = got;
            free &= ~(1u << got);
            active.push_back(v);
            continue;
        }
        // Spill whichever costs least in memory: an active range (if its register suits this one) or this
        // one; of equal costs, the one that lives longest.
        auto cheaper = [&](int32_t a, int32_t b) {
            // Cost per instruction held, the length counted by its square root: a long range used little
            // gives way to short busy ones, but one busy in an inner loop is not lost to a short one in the
            // loop around it.
            double la = std::sqrt(end_[static_cast<size_t>(a)] - start_[static_cast<size_t>(a)] + 2.0);
            double lb = std::sqrt(end_[static_cast<size_t>(b)] - start_[static_cast<size_t>(b)] + 2.0);
            double wa = static_cast<double>(weight[static_cast<size_t>(a)]) / la;
            double wb = static_cast<double>(weight[static_cast<size_t>(b)]) / lb;
            return wa < wb || (wa == wb && end_[static_cast<size_t>(a)] > end_[static_cast<size_t>(b)]);
        };
        size_t victim = SIZE_MAX;
        for (size_t k = 0; k < active.size(); ++k) {
            int32_t a = active[k];
            if (!allowed(reg_[static_cast<size_t>(a)], v)) continue;
            if (victim == SIZE_MAX || cheaper(a, active[victim])) victim = k;
        }
        if (victim != SIZE_MAX && cheaper(active[victim], v)) {
            int32_t a = active[victim];
            reg_[static_cast<size_t>(v)] = reg_[static_cast<size_t>(a)];
            reg_[static_cast<size_t>(a)] = NOREG;
            slot_of(a);
            active[victim] = v;
        } else {
            slot_of(v);
        }
    }
    // Registers live across each call, helper or epoch check are kept in their slots around it.
    saved_index_.assign(n, -1);
    std::vector<int32_t> by_start;
    for (int32_t v : order)
        if (reg_[static_cast<size_t>(v)] != NOREG) by_start.push_back(v);
    size_t next = 0;
    std::vector<int32_t> live;
    for (size_t i = 0; i < n; ++i) {
        uint32_t op = ir_[i].op;
        if (op != I_CALL && op != I_CALL_GENERIC && op != I_HELPER && op != I_EPOCH) continue;
        int32_t p = static_cast<int32_t>(2 * i);
        while (next < by_start.size() && start_[static_cast<size_t>(by_start[next])] <= p)
            live.push_back(by_start[next++]);
        std::vector<int32_t> keep;
        for (size_t k = 0; k < live.size();) {
            int32_t v = live[k];
            if (end_[static_cast<size_t>(v)] <= p + 1) {
                live[k] = live.back();
                live.pop_back();
                continue;
            }
            keep.push_back(v);
            ++k;
        }
        for (int32_t v : keep) slot_of(v);
        std::sort(keep.begin(), keep.end());
        saved_index_[i] = static_cast<int32_t>(saved_at_.size());
        saved_at_.push_back(std::move(keep));
    }
    share_slots();
    // The frame: 8 bytes of alignment (as the baseline's) plus the slots, keeping rsp 16-byte aligned at
    // calls.
    frame_bytes_ = 8 + 16 * ((nslots_ + 1) / 2);
}

// Ranges that do not overlap share a slot: every use of a value's slot (reads, writes, copies kept in
// registers, stores around calls and epoch checks, loop entries) lies within its range. So the frame holds
// about as many slots as values are ever live at once in memory, not one per value that ever was, which keeps
// it within the native stack a call counts for (`CompiledFunc::stack_charge`).
void OptGen::share_slots() {
    std::vector<int32_t> held;
    for (int32_t v = 0; v < nvregs_; ++v)
        if (slot_[static_cast<size_t>(v)] >= 0) held.push_back(v);
    sort_by_start(held);
    // Slots in use, by the end of the range holding them (soonest first), and the slots free again.
    std::vector<std::pair<int32_t, int32_t>> busy;
    std::vector<int32_t> free;
    auto later = [](const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) { return a > b; };
    int32_t count = 0;
    for (int32_t v : held) {
        int32_t s = start_[static_cast<size_t>(v)];
        while (!busy.empty() && busy.front().first < s) {
            free.push_back(busy.front().second);
            std::pop_heap(busy.begin(), busy.end(), later);
            busy.pop_back();
        }
        int32_t slot = count;
        if (!free.empty()) {
            slot = free.back();
            free.pop_back();
        } else {
            ++count;
        }
        slot_[static_cast<size_t>(v)] = slot;
        busy.push_back({end_[static_cast<size_t>(v)], slot});
        std::push_heap(busy.begin(), busy.end(), later);
    }
    nslots_ = count;
}

// Values that live in memory (their ranges lost the registers) are read from their slots at each use. Within
// a stretch of straight-line code that calls nothing, a value read more than once (or written and then read)
// gets a copy in a register that no range holds over that stretch: loaded at its first read, written through
// to its slot at each write (so that whatever runs after the stretch finds it there), dropped after its last
// read. A stretch ends at a label, a call, a helper or an epoch check (whose callback may run).
void OptGen::copy_spilled() {
    size_t n = ir_.size();
    copies_from_.assign(n, {});
    copies_to_.assign(n, {});
    copied_.assign(static_cast<size_t>(nvregs_), 0);
    // Per register, the positions ranges hold it over (disjoint, in order).
    std::vector<std::vector<std::pair<int32_t, int32_t>>> held(16);
    for (int32_t v = 0; v < nvregs_; ++v)
        if (reg_[static_cast<size_t>(v)] != NOREG && end_[static_cast<size_t>(v)] >= 0)
            held[reg_[static_cast<size_t>(v)]].push_back(
                {start_[static_cast<size_t>(v)], end_[static_cast<size_t>(v)]});
    for (auto& h : held) std::sort(h.begin(), h.end());
    auto is_free = [&](Reg r, int32_t s, int32_t e) {
        const auto& h = held[r];
        auto it =
            std::lower_bound(h.begin(), h.end(), s, [](const auto& p, int32_t x) { return p.second < x; });
        return it == h.end() || it->first > e;
    };
    auto take = [&](Reg r, int32_t s, int32_t e) {
        auto& h = held[r];
        h.insert(std::upper_bound(h.begin(), h.end(), std::pair{s, e}), {s, e});
    };
    struct Access {
        int32_t first = -1, last_use = -1;
        uint32_t uses = 0;
        bool load = false;
    };
    std::vector<Access> acc(static_cast<size_t>(nvregs_));
    std::vector<int32_t> seen;
    auto spilled = [&](int32_t v) { return reg_[static_cast<size_t>(v)] == NOREG; };
    for (size_t from = 0; from < n;) {
        size_t to = from;
        auto breaks = [&](uint32_t op) {
            return op == I_LABEL || op == I_CALL || op == I_CALL_GENERIC || op == I_HELPER || op == I_EPOCH ||
                   op == I_TAIL_CALL || op == I_RET || op == I_TRAP || op == I_JMP || op == I_BRTABLE;
        };
        while (to < n && !breaks(ir_[to].op)) ++to;
        // [from, to) calls nothing and has no label inside.
        seen.clear();
        for (size_t i = from; i < to; ++i) {
            auto at = static_cast<int32_t>(i);
            int32_t last_counted = -1;
            uses(ir_[i], [&](int32_t v) {
                if (!spilled(v)) return;
                Access& a = acc[static_cast<size_t>(v)];
                if (a.first < 0) {
                    a.first = at;
                    a.load = true;
                    seen.push_back(v);
                }
                a.last_use = at;
                if (last_counted != v) ++a.uses;
                last_counted = v;
            });
            defs(ir_[i], [&](int32_t v) {
                if (!spilled(v)) return;
                Access& a = acc[static_cast<size_t>(v)];
                if (a.first < 0) {
                    a.first = at;
                    seen.push_back(v);
                }
            });
        }
        // The most used first.
        std::sort(seen.begin(), seen.end(), [&](int32_t a, int32_t b) {
            return acc[static_cast<size_t>(a)].uses > acc[static_cast<size_t>(b)].uses ||
                   (acc[static_cast<size_t>(a)].uses == acc[static_cast<size_t>(b)].uses && a < b);
        });
        for (int32_t v : seen) {
            Access a = acc[static_cast<size_t>(v)];
            acc[static_cast<size_t>(v)] = Access{};
            if (a.last_use <= a.first || a.uses < (a.load ? 2u : 1u)) continue;
            int32_t s = 2 * a.first, e = 2 * a.last_use + 1;
            bool divides = false, shifts = false;
            for (int32_t i = a.first; i <= a.last_use; ++i) {
                const Ins& ins = ir_[static_cast<size_t>(i)];
                uint32_t op = ins.op;
                divides |=
                    (op >= OP_I32_DIV_S && op <= OP_I32_REM_U) || (op >= OP_I64_DIV_S && op <= OP_I64_REM_U);
                shifts |=
                    ((op >= OP_I32_SHL && op <= OP_I32_ROTR) || (op >= OP_I64_SHL && op <= OP_I64_ROTR)) &&
                    !ins.b.is_const();
            }
            for (size_t k = 0; k < pool_size(); ++k) {
                Reg r = pool[k];
                if ((r == RDX && divides) || (r == RCX && shifts) || !is_free(r, s, e)) continue;
                take(r, s, e);
                copies_from_[static_cast<size_t>(a.first)].push_back({v, r, a.load});
                copies_to_[static_cast<size_t>(a.last_use)].push_back(v);
                break;
            }
        }
        from = to + 1;
    }
}

int32_t OptGen::slot_of(int32_t v) {
    if (slot_[static_cast<size_t>(v)] < 0 && !in_frame_[static_cast<size_t>(v)])
        slot_[static_cast<size_t>(v)] = nslots_++;
    return slot_[static_cast<size_t>(v)];
}

}  // namespace wasm::detail::opt
