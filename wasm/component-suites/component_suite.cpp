// Runs converted component test scripts (see convert.mjs) against the component layer.
//
//   wasm_component_suite [-v] [--known FILE] <converted dir> [stem prefix]
//
// Every script of the directory (or those whose stem starts with the prefix) is run in order. Per script
// and in total it counts:
//   valid components     accepted / refused as unsupported (the message names the feature) / refused (fault)
//   invalid components   refused / accepted (fault)
//   instantiation        instantiated / left out because their imports need a host / failed (fault)
//   assertions           passed / not run (their component is unsupported or not instantiated) / failed (fault)
//   text                 components jco cannot read, each listed with jco's message
// Faults listed in a known-faults file (`--known FILE`: lines "path:line  reason") are counted apart; a listed
// fault that no longer happens is itself a fault, so that the list stays true.
// Exits 1 when there is any fault, 0 otherwise. `-v` prints every refusal and skipped case.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "wasm/component/instance.h"
#include "wasm/component/linker.h"
#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace fs = std::filesystem;
namespace wc = wasm::component;
using nlohmann::json;

namespace {

// Replays JSON test scripts through compiling, linking, instantiating and calling, and tallies
// what happened. main gives each script its own Script, whose run dispatches the commands in
// order. The order matters: component and instance leave a live instance in current_, and the
// assertions after them call into it. Values turns the literals of a script into typed component
// values, for arguments and expected results alike. Script's faults are looked up in a map of
// known faults that all scripts share, which main examines once the last script has run.
struct Counts {
    int valid_ok = 0, valid_unsupported = 0, valid_fault = 0;
    int invalid_ok = 0, invalid_unsupported = 0, invalid_fault = 0;
    int inst_ok = 0, inst_imports = 0, inst_fault = 0;
    int assert_ok = 0, assert_skipped = 0, assert_fault = 0;
    int unreadable = 0;
    int known = 0;
    void add(const Counts& o) {
        valid_ok += o.valid_ok, valid_unsupported += o.valid_unsupported, valid_fault += o.valid_fault;
        invalid_ok += o.invalid_ok, invalid_unsupported += o.invalid_unsupported, invalid_fault += o.invalid_fault;
        inst_ok += o.inst_ok, inst_imports += o.inst_imports, inst_fault += o.inst_fault;
        assert_ok += o.assert_ok, assert_skipped += o.assert_skipped, assert_fault += o.assert_fault;
        unreadable += o.unreadable;
        known += o.known;
    }
    // Known faults are left out because Script::fault returns 0 for them, so they reach only the
    // known counter. Unsupported, skipped and unreadable cases are not faults either.
    int faults() const { return valid_fault + invalid_fault + inst_fault + assert_fault; }
};

// A refusal of something this runtime does not build: its message names the feature ("… are not supported
// (async)", "… which this engine does not support").
bool is_unsupported(const wasm::Error& e) {
    // The decision rests on the wording of the message alone. An error reworded without either
    // phrase would turn an unsupported component into a fault.
    auto m = e.long_form();
    return m.find("not supported") != std::string::npos || m.find("does not support") != std::string::npos;
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string one_line(std::string s) {
    // Line breaks become spaces so that each report stays on one output line; the cut at 300 bytes
    // keeps long error chains short.
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s.size() > 300 ? s.substr(0, 300) + "…" : s;
}

// Script values ("(u32.const 1)", "(record.const (field "a" u8.const 1))", …) as component values of a type.
class Values {
  public:
    // Recursive conversion driven by the type t, not by the script: v[0] is the literal's keyword,
    // and beyond being required as a string it is consulted only for options and results. On
    // failure the result is empty and why holds the reason set by the innermost call, which outer
    // levels pass on untouched.
    static std::optional<wc::Val> make(const json& v, const wc::ValType& t, std::string& why) {
        if (!v.is_array() || v.empty() || !v[0].is_string()) return bad(why, "malformed value");
        const std::string head = v[0];
        // Reads item i as text, whether it is stored as a bare string or as an object with the
        // text under "s". A missing item or one of another shape gives an empty string, so callers
        // need no bounds check.
        auto text = [&](size_t i) -> std::string {
            if (i >= v.size()) return {};
            if (v[i].is_string()) return v[i];
            if (v[i].is_object() && v[i].contains("s")) return v[i]["s"];
            return {};
        };
        using wc::Kind;
        switch (t.kind) {
            case Kind::Bool:
                return wc::Val::bool_(text(1) == "true");
            case Kind::S8:
            case Kind::U8:
            case Kind::S16:
            case Kind::U16:
            case Kind::S32:
            case Kind::U32:
            case Kind::S64:
            case Kind::U64: {
                // The number is parsed at 64 bits first and then cut to the width of the type. For
                // S8, "255" and "-1" therefore both end as 0xFFFFFFFFFFFFFFFF.
                auto n = integer(text(1));
                if (!n) return bad(why, "bad integer " + text(1));
                wc::Val out(t.kind, *n);
                return narrow(out);
            }
            case Kind::F32: {
                // Parsed directly as a float, since going through double could round twice.
                float f = std::strtof(text(1).c_str(), nullptr);
                return wc::Val::f32(f);
            }
            case Kind::F64:
                return wc::Val::f64(std::strtod(text(1).c_str(), nullptr));
            case Kind::Char: {
                std::string s = text(1);
                return wc::Val::char_(decode_char(s));
            }
            case Kind::String:
                return wc::Val::string(text(1));
            case Kind::List: {
                std::vector<wc::Val> items;
                for (size_t i = 1; i < v.size(); ++i) {
                    // All elements share the one element type, elems[0], so a list has no arity to
                    // check.
                    auto e = make(v[i], *t.elems.at(0), why);
                    if (!e) return std::nullopt;
                    items.push_back(std::move(*e));
                }
                return wc::Val::list(std::move(items));
            }
            case Kind::Tuple: {
                std::vector<wc::Val> items;
                // The keyword takes up v[0], so a tuple of three has v.size() 4, and item i
                // belongs to the type at i - 1. The check must precede the loop, which indexes
                // elems without bounds checks.
                if (v.size() - 1 != t.elems.size()) return bad(why, "tuple arity");
                for (size_t i = 1; i < v.size(); ++i) {
                    auto e = make(v[i], *t.elems[i - 1], why);
                    if (!e) return std::nullopt;
                    items.push_back(std::move(*e));
                }
                return wc::Val::tuple(std::move(items));
            }
            case Kind::Record: {
                std::vector<wc::Val> items;
                if (v.size() - 1 != t.fields.size()) return bad(why, "record arity");
                for (size_t i = 1; i < v.size(); ++i) {
                    // (field "name" <value without its parentheses>)
                    const json& f = v[i];
                    // Three items is the least a field can have: the word field, its name, and the
                    // keyword of its value.
                    if (!f.is_array() || f.size() < 3) return bad(why, "malformed field");
                    // Rebuilds the value as a literal of its own so that make can read it:
                    // ["field", "a", "u8.const", "1"] becomes ["u8.const", "1"]. Fields are
                    // matched to the type by position; the name in f[1] is not compared.
                    json inner = json::array();
                    for (size_t k = 2; k < f.size(); ++k) inner.push_back(f[k]);
                    auto e = make(inner, *t.fields[i - 1].type, why);
                    if (!e) return std::nullopt;
                    items.push_back(std::move(*e));
                }
                return wc::Val::record(std::move(items));
            }
            case Kind::Variant: {
                std::string name = text(1);
                for (uint32_t c = 0; c < t.cases.size(); ++c) {
                    if (t.cases[c].name != name) continue;
                    // A case is identified by its index in the type, not by its name. One without
                    // a payload type is complete here, and whatever follows the name in the
                    // literal is not looked at.
                    if (!t.cases[c].type) return wc::Val::variant(c);
                    if (v.size() < 3) return bad(why, "variant payload missing");
                    auto p = make(v[2], *t.cases[c].type, why);
                    if (!p) return std::nullopt;
                    return wc::Val::variant(c, std::move(*p));
                }
                return bad(why, "unknown case " + name);
            }
            case Kind::Enum: {
                std::string name = text(1);
                for (uint32_t c = 0; c < t.labels.size(); ++c)
                    if (t.labels[c] == name) return wc::Val::enum_(c);
                return bad(why, "unknown enum label " + name);
            }
            case Kind::Flags: {
                uint32_t bits = 0;
                for (size_t i = 1; i < v.size(); ++i) {
                    std::string name = text(i);
                    auto at = std::find(t.labels.begin(), t.labels.end(), name);
                    if (at == t.labels.end()) return bad(why, "unknown flag " + name);
                    // A flag's bit is the position of its label: with labels a, b, c, the flags
                    // "a" and "c" give 1 | 4 = 5. The order in the script does not matter, and
                    // naming a flag twice changes nothing.
                    bits |= 1u << (at - t.labels.begin());
                }
                return wc::Val::flags(bits);
            }
            case Kind::Option: {
                if (head == "option.none") return wc::Val::none();
                // Any keyword other than option.none is taken as a present value.
                if (v.size() < 2) return bad(why, "option payload missing");
                auto p = make(v[1], *t.elems.at(0), why);
                if (!p) return std::nullopt;
                return wc::Val::some(std::move(*p));
            }
            case Kind::Result: {
                bool ok = head == "result.ok";
                // Each side of a result type may lack a payload. When the chosen side has no type,
                // payload stays empty and the literal's remaining items are ignored; when it has
                // one, a payload is required.
                const wc::TypeRef& pt = ok ? t.ok : t.err;
                std::optional<wc::Val> payload;
                if (pt) {
                    if (v.size() < 2) return bad(why, "result payload missing");
                    payload = make(v[1], *pt, why);
                    if (!payload) return std::nullopt;
                }
                return ok ? wc::Val::ok(std::move(payload)) : wc::Val::err(std::move(payload));
            }
            default:
                return bad(why, std::string("values of type ") + wc::to_string(t.kind) + " are not written here");
        }
    }

  private:
    // Returning nullopt_t lets each caller record the reason and leave in a single return
    // statement, whatever optional type it returns.
    static std::nullopt_t bad(std::string& why, std::string m) {
        why = std::move(m);
        return std::nullopt;
    }
    // Digit separators are dropped and the sign is taken off by hand, so strtoull sees the
    // magnitude alone; base 0 lets it accept hexadecimal. A negative number comes back in two's
    // complement: "-1" gives ~1 + 1 = 0xFFFFFFFFFFFFFFFF.
    static std::optional<uint64_t> integer(std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
        if (s.empty()) return std::nullopt;
        bool neg = s[0] == '-';
        if (neg || s[0] == '+') s = s.substr(1);
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // be mistaken for an error. The check of *end then rejects trailing characters.
        errno = 0;
        char* end = nullptr;
        uint64_t u = std::strtoull(s.c_str(), &end, 0);
        if (errno || *end) return std::nullopt;
        return neg ? ~u + 1 : u;
    }
    // Sign- or zero-extends the low bits, as the canonical ABI keeps integers.
    static wc::Val narrow(wc::Val v) {
        using wc::Kind;
        switch (v.kind) {
            // The first cast drops the high bits, the second spreads the sign: 0x80 becomes -128
            // and is stored as 0xFFFFFFFFFFFFFF80. The unsigned kinds mask instead, so 0x1FF as U8
            // becomes 0xFF. 64-bit kinds fill the whole field and pass through unchanged.
            case Kind::S8: v.u = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(v.u))); break;
            case Kind::U8: v.u &= 0xFF; break;
            case Kind::S16: v.u = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v.u))); break;
            case Kind::U16: v.u &= 0xFFFF; break;
            case Kind::S32: v.u = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v.u))); break;
            case Kind::U32: v.u &= 0xFFFFFFFF; break;
            default: break;
        }
        return v;
    }
    static uint32_t decode_char(const std::string& s) {
        if (s.empty()) return 0;
        auto c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) return c;
        // n is the number of continuation bytes, and the mask keeps the payload bits of the lead
        // byte. For E2 82 AC, n is 2 and the lead gives 2; adding six bits at a time yields 0x82
        // and then 0x20AC. Characters after the first are ignored.
        int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        uint32_t cp = c & (0x3F >> n);
        for (int i = 1; i <= n && i < static_cast<int>(s.size()); ++i) cp = cp << 6 | (s[i] & 0x3F);
        return cp;
    }
};

class Script {
  public:
    Script(const fs::path& dir, bool verbose, std::map<std::string, bool>& known)
        : dir_(dir), verbose_(verbose), known_(known) {}

    // Meant for one call per object: features_, defined_ and counts_ build up during the run and
    // are not reset at its start.
    Counts run(const json& script) {
        file_ = script.at("file");
        for (const auto& f : script.at("features")) features_ += (features_.empty() ? "" : ",") + f.get<std::string>();
        for (const auto& cmd : script.at("commands")) {
            // Set before the command is dispatched because note and fault take the position they
            // report from it.
            line_ = cmd.value("line", 0);
            const std::string type = cmd.at("type");
            if (type == "component" || type == "assert_trap_component")
                component(cmd);
            else if (type == "instance")
                instance(cmd);
            else if (type == "assert_invalid" || type == "assert_malformed" || type == "assert_unlinkable")
                invalid(cmd);
            else if (type == "assert_return" || type == "assert_trap" || type == "invoke")
                assertion(cmd);
            else
                note("skipped: " + cmd.value("reason", type));
        }
        return counts_;
    }

  private:
    struct Defined {
        std::shared_ptr<const wc::CompiledComponent> compiled;  // null: refused as unsupported
    };
    // The instance is declared after its store and is therefore destroyed before it.
    struct Live {
        std::unique_ptr<wasm::Store> store;
        std::optional<wc::ComponentInstance> instance;
    };

    void note(const std::string& m) {
        if (verbose_) std::cout << "  " << file_ << ":" << line_ << ": " << one_line(m) << "\n";
    }
    // Every fault goes through here: 1 for a fault, 0 for one the known-faults list names.
    int fault(const std::string& m) {
        // The key is the position alone, so a listed line covers any fault reported there,
        // whatever its message. Marking the entry as seen is what keeps main from reporting it as
        // out of date.
        std::string at = file_ + ":" + std::to_string(line_);
        if (auto k = known_.find(at); k != known_.end()) {
            k->second = true;
            counts_.known++;
            std::cout << "  known " << at << ": " << one_line(m) << "\n";
            return 0;
        }
        std::cout << "  FAULT " << at << ": " << one_line(m) << "\n";
        return 1;
    }

    bool unreadable(const json& cmd) {
        // An "error" entry takes the place of a usable component. The true result tells the caller
        // to drop the command, which is counted as unreadable and not as a fault.
        if (!cmd.contains("error")) return false;
        counts_.unreadable++;
        std::cout << "  jco cannot read " << file_ << ":" << line_ << ": " << one_line(cmd["error"]) << "\n";
        return true;
    }

    wasm::Result<std::shared_ptr<const wc::CompiledComponent>> compile(const json& cmd) {
        auto bytes = read_file(dir_ / cmd.at("file").get<std::string>());
        return wc::CompiledComponent::compile(engine_, bytes);
    }

    void component(const json& cmd) {
        // Cleared before anything can fail. Otherwise the assertions after a refused component
        // would run against the instance of an earlier one.
        current_.reset();
        if (unreadable(cmd)) return;
        auto c = compile(cmd);
        std::string name = cmd.value("name", json()).is_string() ? cmd["name"].get<std::string>() : "";
        if (!c) {
            if (is_unsupported(c.error())) {
                counts_.valid_unsupported++;
                note("unsupported: " + c.error().long_form());
            } else if (!features_.empty()) {
                // The script turns on features beyond the default set; its components may use them.
                counts_.valid_unsupported++;
                note("unsupported (the script needs " + features_ + "): " + c.error().long_form());
            } else {
                counts_.valid_fault += fault("valid component refused: " + c.error().long_form());
            }
            // The name is recorded even for a refused component, with a null pointer. A later
            // instance command then finds it and only leaves a note, instead of reporting a
            // missing definition as a fault.
            if (!name.empty()) defined_[name] = Defined{};
            return;
        }
        counts_.valid_ok++;
        // A definition is only stored; current_ stays empty until an instance command names it.
        if (cmd.value("definition", false)) {
            defined_[name] = Defined{*c};
            return;
        }
        instantiate(*c, cmd["type"] == "assert_trap_component" ? cmd.value("text", "") : std::string());
    }

    void instance(const json& cmd) {
        current_.reset();
        auto d = defined_.find(cmd.at("of").get<std::string>());
        if (d == defined_.end()) {
            counts_.inst_fault += fault("no component definition " + cmd["of"].get<std::string>());
            return;
        }
        // Not counted here, since the refusal was already counted when the definition was
        // compiled.
        if (!d->second.compiled) return note("instance of an unsupported component");
        instantiate(d->second.compiled, {});
    }

    void instantiate(std::shared_ptr<const wc::CompiledComponent> c, const std::string& expect_trap) {
        // Nothing is registered with this linker, so a component that needs a host import stops at
        // instantiate_pre. That counts as needing imports and not as a fault, even where a trap
        // was expected.
        wc::Linker linker;
        auto pre = linker.instantiate_pre(c->ast);
        if (!pre) {
            counts_.inst_imports++;
            note("not instantiated: " + pre.error().long_form());
            return;
        }
        auto live = std::make_shared<Live>();
        // Each instance gets a store of its own. The fuel set next bounds runaway guests and is
        // not topped up later, so instantiation and all calls into the instance draw on the same
        // amount.
        live->store = std::make_unique<wasm::Store>(engine_);
        (void)live->store->set_fuel(1'000'000'000);
        auto inst = wc::ComponentInstance::instantiate(*live->store, *pre, c);
        // With an expected trap, success and any error other than a trap are both faults. The
        // trap's message is not compared, and current_ stays empty in each of these outcomes.
        if (!expect_trap.empty()) {
            if (inst) return (void)(counts_.assert_fault += fault("instantiation should trap: " + expect_trap));
            if (!inst.error().is_trap())
                return (void)(counts_.assert_fault += fault("expected a trap, got " + inst.error().long_form()));
            counts_.assert_ok++;
            return;
        }
        if (!inst) {
            counts_.inst_fault += fault("instantiation failed: " + inst.error().long_form());
            return;
        }
        counts_.inst_ok++;
        // Published only after instantiation has succeeded, so assertions never see a half-built
        // Live.
        live->instance = std::move(*inst);
        current_ = live;
    }

    void invalid(const json& cmd) {
        // Unlike component, this leaves current_ alone, so assertions that follow still reach the
        // instance made before it.
        if (unreadable(cmd)) return;
        auto c = compile(cmd);
        if (c) {
            // A component refused only when linked is invalid all the same; the linker here has nothing.
            if (cmd["type"] == "assert_unlinkable") {
                wc::Linker linker;
                if (!linker.instantiate_pre((*c)->ast)) return (void)counts_.invalid_ok++;
            }
            counts_.invalid_fault += fault("invalid component accepted (expected: " + cmd.value("text", "") + ")");
            return;
        }
        // Kept apart from proper refusals: an unsupported feature may have stopped the compiler
        // before it reached the error the script is about.
        if (is_unsupported(c.error())) {
            counts_.invalid_unsupported++;
            note("invalid, refused as unsupported: " + c.error().long_form());
        } else {
            // Any other refusal passes. The expected text is only printed next to the actual
            // message, not compared with it.
            counts_.invalid_ok++;
            note("refused: " + c.error().long_form() + " (expected: " + cmd.value("text", "") + ")");
        }
    }

    void assertion(const json& cmd) {
        const std::string type = cmd.at("type");
        // Covers every way of having no instance: component refused, imports missing,
        // instantiation failed, or none defined yet. These assertions are counted as skipped, so
        // one cause does not turn into many faults.
        if (!current_ || !current_->instance) {
            counts_.assert_skipped++;
            note(type + " not run: no instance");
            return;
        }
        auto f = current_->instance->func(cmd.at("func").get<std::string>());
        if (!f) return (void)(counts_.assert_fault += fault(f.error().long_form()));
        const wc::FuncType& ft = f->type();
        std::vector<wc::Val> args;
        const auto& jargs = cmd.at("args");
        // Must come before the loop, which uses the index of each argument to pick its parameter
        // type.
        if (jargs.size() != ft.params.size()) return (void)(counts_.assert_fault += fault("argument count"));
        for (size_t i = 0; i < jargs.size(); ++i) {
            std::string why;
            auto v = Values::make(jargs[i], *ft.params[i].type, why);
            if (!v) return (void)(counts_.assert_fault += fault("argument: " + why));
            args.push_back(std::move(*v));
        }
        // One call serves all three command types; what follows only judges its outcome.
        auto r = f->call(*current_->store, args);
        if (type == "assert_trap") {
            if (r) return (void)(counts_.assert_fault += fault("expected a trap: " + cmd.value("text", "")));
            // A trap, or a refusal to run that says what the script expects (an instance that trapped
            // earlier is refused without a new trap).
            std::string expected = cmd.value("text", "");
            if (!r.error().is_trap() && r.error().long_form().find(expected) == std::string::npos)
                return (void)(counts_.assert_fault +=
                              fault("expected a trap (" + expected + "), got " + r.error().long_form()));
            counts_.assert_ok++;
            note("trapped: " + r.error().long_form() + " (expected: " + cmd.value("text", "") + ")");
            return;
        }
        if (!r) return (void)(counts_.assert_fault += fault("call failed: " + r.error().long_form()));
        // A plain invoke is run for its effect on the instance. Its failure is a fault, but its
        // success adds to no counter and its results are not examined.
        if (type == "invoke") return;
        const auto& expected = cmd.at("expected");
        if (expected.size() != r->size())
            return (void)(counts_.assert_fault += fault("result count " + std::to_string(r->size())));
        for (size_t i = 0; i < expected.size(); ++i) {
            std::string why;
            // The expected literal is read with the function's declared result type, so both sides
            // of the comparison are values of the same type.
            auto v = Values::make(expected[i], *ft.results[i].type, why);
            if (!v) return (void)(counts_.assert_fault += fault("expected value: " + why));
            if (!(*v == (*r)[i]))
                return (void)(counts_.assert_fault += fault("result " + std::to_string(i) + " differs"));
        }
        counts_.assert_ok++;
    }

    fs::path dir_;
    bool verbose_;
    std::string file_;
    std::string features_;  // those the script's RUN line turns on
    std::map<std::string, bool>& known_;  // "path:line" of known faults -> seen
    int line_ = 0;
    wasm::Engine engine_{wasm::Config{true, false}};
    std::map<std::string, Defined> defined_;
    // Null whenever there is no instance to call.
    std::shared_ptr<Live> current_;
    Counts counts_;
};

void print(const std::string& what, const Counts& c) {
    std::cout << what << ": valid " << c.valid_ok << " accepted, " << c.valid_unsupported << " unsupported, "
              << c.valid_fault << " refused; invalid " << c.invalid_ok << " refused, " << c.invalid_unsupported
              << " refused as unsupported, " << c.invalid_fault << " accepted; instantiated " << c.inst_ok << ", "
              << c.inst_imports << " need imports, " << c.inst_fault << " failed; assertions " << c.assert_ok
              << " passed, " << c.assert_skipped << " not run, " << c.assert_fault << " failed; " << c.unreadable
              << " unreadable by jco; " << c.known << " known faults\n";
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    std::vector<std::string> args;
    std::map<std::string, bool> known;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (std::strcmp(argv[i], "--known") == 0 && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            std::string line;
            // The key ends at the first space or tab, and the rest of the line is the reason:
            // "a/b.wast:12  reason" gives "a/b.wast:12". Blank lines and those starting with # are
            // skipped. Each entry starts as false, meaning not seen yet.
            while (std::getline(in, line))
                if (!line.empty() && line[0] != '#') known[line.substr(0, line.find_first_of(" \t"))] = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty() || args.size() > 2) {
        std::cerr << "usage: wasm_component_suite [-v] [--known FILE] <converted dir> [stem prefix]\n";
        return 2;
    }
    fs::path dir = args[0];
    std::string prefix = args.size() > 1 ? args[1] : "";
    std::vector<fs::path> scripts;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".json" && e.path().stem().string().starts_with(prefix))
            scripts.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes the output comparable from run to run.
    std::sort(scripts.begin(), scripts.end());
    if (scripts.empty()) {
        std::cerr << "no converted scripts in " << dir << "\n";
        // An empty selection is a failure, so a mistyped directory or prefix cannot pass for a
        // good run.
        return 1;
    }
    Counts total;
    for (const auto& p : scripts) {
        std::ifstream in(p);
        json script = json::parse(in);
        // A new object per script keeps definitions, instances and the engine from leaking into
        // the next; only the known map carries over.
        Script s(dir, verbose, known);
        Counts c = s.run(script);
        if (verbose || c.faults()) print(script.at("file").get<std::string>(), c);
        total.add(c);
    }
    // A listed fault of a script that ran but did not happen: the list must lose it.
    int stale = 0;
    for (const auto& [at, seen] : known) {
        if (seen) continue;
        // Entries name the script's "file" value, not the JSON path, so the scripts are parsed
        // again to compare it with the key up to its last colon. An entry whose script was not
        // selected matches nothing and is not reported.
        for (const auto& p : scripts) {
            std::ifstream in(p);
            if (json::parse(in).at("file").get<std::string>() == at.substr(0, at.rfind(':'))) {
                std::cout << "  FAULT " << at << ": listed as a known fault but passes now\n";
                ++stale;
                break;
            }
        }
    }
    print("total (" + std::to_string(scripts.size()) + " scripts)", total);
    // The sum is evaluated before the conditional, so either kind of fault gives exit code 1.
    return total.faults() + stale ? 1 : 0;
}
