// Runs one official reference-test file against the core engine.
//
//   wasm_spectest [--may-refuse <proposal>[,<proposal>...]] [--valid-now <line>[,...]] <file.json | file.bin.wast>
//
// Reads the file as it was converted from the .wast at build time (convert_wast.cmake), with its modules beside
// it: wabt's wast2json writes <file>.json, the reference interpreter writes <file>.bin.wast (every module binary,
// which script.cpp reads; the newer text syntax that wabt cannot read goes this way). Then runs every command in
// it. Prints a pass/fail count; exits 0 when every command passed, 1 otherwise, 77 when the file is skipped (the
// reason is printed). Commands that test the text format (assert_malformed/assert_invalid of .wat modules) are
// not about this engine and are counted separately as "text-format checks not applicable".
//
// A module refused for a proposal this engine does not build ("the module uses GC (...), which this engine does not
// support") fails the file unless --may-refuse names that proposal; the commands that need the refused module are
// then counted as not run. A proposal named by --may-refuse that no module needed fails the file too, so that the
// list follows the engine. Such refusals are counted apart, neither passed nor failed, and a file whose every module
// was refused (nothing passed) is skipped. --valid-now names the lines of assert_invalid checks (of the older suite) whose modules
// are valid in Wasm 3.0: those modules must be accepted instead.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "script.h"
#include "wasm/core/module.h"
#include "wasm/core/store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Skip {
    const char* prefix;
    const char* reason;
};

const Skip skipped_files[] = {
    {"simd_", "needs SIMD (v128), a feature not built yet"},
};

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The proposal a refusal names: the engine refuses what it does not build with "the module uses <proposal> ...,
// which this engine does not support".
std::optional<std::string> refused_for(const wasm::Error& e) {
    const std::string lead = "the module uses ", tail = ", which this engine does not support";
    std::vector<const std::string*> texts{&e.message};
    for (const auto& c : e.causes) texts.push_back(&c);
    for (const std::string* m : texts) {
        size_t at = m->find(lead);
        size_t end = m->rfind(tail);
        if (at != std::string::npos && end != std::string::npos && end > at)
            return m->substr(at + lead.size(), end - at - lead.size());
    }
    return std::nullopt;
}

class Runner {
public:
    // `interpreted_calls` also bounds the loop back-edges a call takes on the interpreter before it goes on
    // as machine code.
    // `guards`: memories with guard regions where the machine has them; else explicit bounds checks.
    // `optimized`: machine code made by the optimising compiler; else by the baseline alone.
    static wasm::Config config(bool native, uint32_t interpreted_calls, bool guards, bool optimized) {
        wasm::Config c{true, true, native, interpreted_calls};
        c.interpreted_back_edges = interpreted_calls;
        c.guard_regions = guards;
        c.optimize_after = optimized ? 0 : UINT32_MAX;
        return c;
    }
    Runner(fs::path dir, bool native, uint32_t interpreted_calls, bool guards, bool optimized,
           std::vector<std::string> may_refuse, std::set<int> valid_now)
        : dir_(std::move(dir)),
          may_refuse_(std::move(may_refuse)),
          valid_now_(std::move(valid_now)),
          engine_(config(native, interpreted_calls, guards, optimized)),
          store_(engine_),
          native_(native),
          // Every function compiled at its first call: the serialised form carries all of them as machine code,
          // which the loaded module then runs. Mixed tiers keep their first calls on the interpreter, and
          // optimised code is never kept.
          keep_machine_code_(native && interpreted_calls == 0 && !optimized) {
        (void)store_.set_fuel(UINT64_MAX / 2);
        store_.set_epoch_deadline(UINT64_MAX / 2);
        make_spectest();
    }

    int run(const json& commands) {
        for (const auto& cmd : commands) {
            std::string type = cmd.at("type");
            line_ = cmd.value("line", 0);
            std::string failure = run_command(type, cmd);
            if (failure == "n/a") {
                ++not_applicable_;
            } else if (failure == "not run") {
                ++not_run_;
            } else if (failure == "refused") {
                ++refused_;
            } else if (failure.empty()) {
                ++passed_;
            } else {
                ++failed_;
                std::cout << "  FAIL line " << line_ << " (" << type << "): " << failure << "\n";
            }
        }
        for (const auto& p : may_refuse_) {
            if (!refusals_.contains(p)) {
                ++failed_;
                std::cout << "  FAIL: no module was refused for " << p << ", which the file is listed as needing\n";
            }
        }
        for (int line : valid_now_) {
            if (!valid_now_met_.contains(line)) {
                ++failed_;
                std::cout << "  FAIL: line " << line << " is listed as a check that Wasm 3.0 made valid; there is none\n";
            }
        }
        return failed_ == 0 ? 0 : 1;
    }

    void summary(const std::string& file, const char* tier) const {
        std::cout << file << " (" << tier << "): " << passed_ << " passed, " << failed_ << " failed";
        if (not_applicable_) std::cout << ", " << not_applicable_ << " text-format checks not applicable";
        if (!valid_now_met_.empty())
            std::cout << ", " << valid_now_met_.size() << " checks of modules invalid before Wasm 3.0 now accepted";
        if (!refusals_.empty()) {
            std::cout << ", " << refused_ << " refused as unsupported (";
            const char* sep = "";
            for (const auto& [p, n] : refusals_) {
                std::cout << sep << p << " " << n;
                sep = ", ";
            }
            std::cout << ") and " << not_run_ << " checks on them not run";
        }
        std::cout << "\n";
    }

    // Nothing was checked: every module the file has was refused for a proposal this engine does not build.
    bool all_refused() const { return passed_ == 0 && failed_ == 0 && refused_ > 0; }

    // Refusals for a listed proposal are neither passes nor failures: they are counted apart.
    int passed_ = 0, failed_ = 0, not_applicable_ = 0, not_run_ = 0, refused_ = 0;

private:
    // A module, an instance or a registered name: present, or refused for a proposal (then `refused` names it;
    // `fresh` when the refusal came from compiling the module in the current command, which counts it).
    struct Def {
        std::optional<wasm::Module> module;
        std::string refused;
        bool fresh = false;
    };
    struct Inst {
        wasm::Instance* instance = nullptr;
        std::string refused;
        bool fresh = false;
    };

    fs::path dir_;
    std::vector<std::string> may_refuse_;
    std::set<int> valid_now_, valid_now_met_;
    std::map<std::string, int> refusals_;
    // Registered instances that a module refused later may have imported from: that module's segments and start
    // function would have changed their memories, tables or globals.
    std::set<const wasm::Instance*> exposed_;
    wasm::Engine engine_;
    wasm::Store store_;
    bool native_;
    bool keep_machine_code_;
    std::map<std::string, Inst> registered_;
    std::map<std::string, Inst> named_;
    std::map<std::string, Def> definitions_;
    Def last_definition_;
    Inst current_;
    std::map<std::string, wasm::Extern> spectest_;
    int line_ = 0;

    void make_spectest() {
        using wasm::FuncType;
        using wasm::ValType;
        auto print = [this](std::string name, std::vector<ValType> params) {
            auto* f = store_.create_host_function(FuncType{params, {}},
                                                  [](wasm::Caller&, std::span<const wasm::Value>,
                                                     std::span<wasm::Value>) -> wasm::Result<void> { return {}; });
            spectest_[name] = wasm::Extern::func(f);
        };
        print("print", {});
        print("print_i32", {ValType::I32});
        print("print_i64", {ValType::I64});
        print("print_f32", {ValType::F32});
        print("print_f64", {ValType::F64});
        print("print_i32_f32", {ValType::I32, ValType::F32});
        print("print_f64_f64", {ValType::F64, ValType::F64});
        spectest_["global_i32"] = wasm::Extern::global(*store_.create_global({ValType::I32, false}, wasm::Value::i32(666)));
        spectest_["global_i64"] = wasm::Extern::global(*store_.create_global({ValType::I64, false}, wasm::Value::i64(666)));
        spectest_["global_f32"] =
            wasm::Extern::global(*store_.create_global({ValType::F32, false}, wasm::Value::f32(666.6f)));
        spectest_["global_f64"] =
            wasm::Extern::global(*store_.create_global({ValType::F64, false}, wasm::Value::f64(666.6)));
        spectest_["table"] = wasm::Extern::table(
            *store_.create_table({ValType::FuncRef, {10, 20}}, wasm::Value::null_of(ValType::FuncRef)));
        spectest_["memory"] = wasm::Extern::memory(*store_.create_memory({{1, 2}}));
    }

    // A refusal for a proposal: counted when the file may need that proposal, else the failure's text.
    std::string refusal(const std::string& feature) {
        for (const auto& p : may_refuse_) {
            if (feature.rfind(p, 0) == 0 && (feature.size() == p.size() || feature[p.size()] == ' ')) {
                ++refusals_[p];
                for (const auto& [name, inst] : registered_)
                    if (inst.instance) exposed_.insert(inst.instance);
                return "refused";
            }
        }
        return "refused, as it uses " + feature + " (not listed for this file)";
    }

    // Compiles a module file; round-trips it through the serialised form (with every function's machine code on
    // the compiled tier) so that every reference test covers it.
    wasm::Result<wasm::Module> compile(const std::string& filename) {
        auto bytes = read_file(dir_ / filename);
        auto module = engine_.compile(bytes);
        if (!module) return std::unexpected(module.error());
        auto loaded = engine_.deserialize(
            module->serialize(keep_machine_code_ ? wasm::MachineCode::all : wasm::MachineCode::none));
        if (!loaded) return std::unexpected(loaded.error().context("serialised form did not load back"));
        if (native_ && (!module->has_native_code() || !loaded->has_native_code()))
            return wasm::fail("the module was not compiled to machine code");
        if (loaded->machine_code_compiled() != 0 ||
            (keep_machine_code_ && module->defined_functions() && !loaded->machine_code_loaded()))
            return wasm::fail("the module's machine code did not come back with its serialised form");
        return *loaded;
    }

    // Instantiates with the spectest module's and the registered instances' exports. Gives a refusal (in
    // `refused`) when an import comes from a registered instance whose module was refused.
    wasm::Result<wasm::Instance*> instantiate(const wasm::Module& module, std::string& refused) {
        std::vector<wasm::Extern> imports;
        for (const auto& imp : module.imports()) {
            std::optional<wasm::Extern> e;
            if (imp.module == "spectest") {
                auto it = spectest_.find(imp.name);
                if (it != spectest_.end()) e = it->second;
            } else if (auto it = registered_.find(imp.module); it != registered_.end()) {
                if (!it->second.refused.empty()) {
                    refused = it->second.refused;
                    return nullptr;
                }
                e = it->second.instance->get_export(imp.name);
            }
            if (!e) return wasm::fail("unknown import \"" + imp.module + "\" \"" + imp.name + "\"");
            imports.push_back(*e);
        }
        return store_.instantiate(module, imports);
    }

    // The definition a (nested) module command makes: compiled from its file, or looked up by name.
    wasm::Result<Def> definition_of(const json& cmd) {
        if (cmd.value("type", std::string()) == "module_instance") {
            if (!cmd.contains("definition")) return last_definition_;
            auto it = definitions_.find(cmd.at("definition").get<std::string>());
            if (it == definitions_.end()) return wasm::fail("no module definition " + cmd.at("definition").dump());
            Def def = it->second;
            def.fresh = false;
            return def;
        }
        auto m = compile(cmd.at("filename"));
        if (m) return Def{*m, "", false};
        if (auto feature = refused_for(m.error())) return Def{std::nullopt, *feature, true};
        return std::unexpected(m.error());
    }

    // Makes the instance of a module or module_instance command; a refused module gives a refused instance.
    wasm::Result<Inst> instance_of(const json& cmd) {
        auto def = definition_of(cmd);
        if (!def) return std::unexpected(def.error());
        if (!def->refused.empty()) return Inst{nullptr, def->refused, def->fresh};
        if (!def->module) return wasm::fail("no module definition to instantiate");
        std::string refused;
        auto inst = instantiate(*def->module, refused);
        if (!refused.empty()) return Inst{nullptr, refused, false};
        if (!inst) return std::unexpected(inst.error());
        return Inst{*inst, "", false};
    }

    const Inst* instance_for(const json& action) {
        if (action.contains("module")) {
            auto it = named_.find(action.at("module").get<std::string>());
            return it == named_.end() ? nullptr : &it->second;
        }
        return &current_;
    }

    static wasm::Value parse_value(const json& v) {
        std::string type = v.at("type");
        std::string text = v.contains("value") && v.at("value").is_string() ? v.at("value").get<std::string>() : "";
        if (type == "i32") return wasm::Value::i32(static_cast<uint32_t>(std::stoull(text)));
        if (type == "i64") return wasm::Value::i64(std::stoull(text));
        if (type == "f32") return wasm::Value::f32_bits(static_cast<uint32_t>(std::stoull(text)));
        if (type == "f64") return wasm::Value::f64_bits(std::stoull(text));
        if (type == "externref") {
            if (text == "null") return wasm::Value::null_of(wasm::ValType::ExternRef);
            // Host references are opaque pointers; number n becomes n + 1 so that 0 stays distinct from null.
            return wasm::Value::externref(reinterpret_cast<void*>(static_cast<uintptr_t>(std::stoull(text) + 1)));
        }
        if (type == "funcref" && text == "null") return wasm::Value::null_of(wasm::ValType::FuncRef);
        throw std::runtime_error("unsupported value type " + type);
    }

    // Runs an action; a refusal of the module it needs gives "not run" in `refused`.
    wasm::Result<std::vector<wasm::Value>> perform(const json& action, bool& refused) {
        refused = false;
        const Inst* target = instance_for(action);
        if (!target || (!target->instance && target->refused.empty())) return wasm::fail("no module instance for the action");
        if (!target->refused.empty()) {
            refused = true;
            return std::vector<wasm::Value>{};
        }
        wasm::Instance* inst = target->instance;
        std::string field = action.at("field");
        if (action.at("type") == "get") {
            wasm::Global* g = inst->get_global(field);
            if (!g) return wasm::fail("no global export " + field);
            return std::vector<wasm::Value>{g->get()};
        }
        wasm::Function* f = inst->get_func(field);
        if (!f) return wasm::fail("no function export " + field);
        std::vector<wasm::Value> args;
        for (const auto& a : action.at("args")) args.push_back(parse_value(a));
        return store_.call(f, args);
    }

    static std::string describe(const wasm::Value& v) {
        std::ostringstream s;
        s << wasm::to_string(v.type) << ":" << v.bits;
        return s.str();
    }

    static bool matches(const json& expected, const wasm::Value& got) {
        std::string type = expected.at("type");
        if (type == "either") {
            for (const auto& e : expected.at("values"))
                if (matches(e, got)) return true;
            return false;
        }
        if (type == "refnull") return (got.type == wasm::ValType::FuncRef || got.type == wasm::ValType::ExternRef) && got.is_null();
        bool has_value = expected.contains("value") && expected.at("value").is_string();
        std::string text = has_value ? expected.at("value").get<std::string>() : "";
        if (type == "f32" && (text == "nan:canonical" || text == "nan:arithmetic")) {
            uint32_t b = static_cast<uint32_t>(got.bits);
            if (got.type != wasm::ValType::F32 || (b & 0x7F800000u) != 0x7F800000u) return false;
            if (text == "nan:canonical") return (b & 0x7FFFFFFFu) == 0x7FC00000u;
            return (b & 0x00400000u) != 0;
        }
        if (type == "f64" && (text == "nan:canonical" || text == "nan:arithmetic")) {
            uint64_t b = got.bits;
            if (got.type != wasm::ValType::F64 || (b & 0x7FF0000000000000ull) != 0x7FF0000000000000ull) return false;
            if (text == "nan:canonical") return (b & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
            return (b & 0x0008000000000000ull) != 0;
        }
        if (type == "funcref") {
            if (got.type != wasm::ValType::FuncRef) return false;
            return text == "null" ? got.is_null() : !got.is_null();
        }
        if (type == "externref" && !has_value) return got.type == wasm::ValType::ExternRef && !got.is_null();
        wasm::Value want = parse_value(expected);
        return want.type == got.type && want.bits == got.bits;
    }

    std::string expect_trap(const wasm::Result<std::vector<wasm::Value>>& r, const json& cmd) {
        if (r) return "expected a trap (" + cmd.value("text", std::string()) + "), got a result";
        if (!r.error().trap) return "expected a trap, got a non-trap error: " + r.error().message;
        return "";
    }

    std::string run_command(const std::string& type, const json& cmd) {
        if (type == "module" || type == "module_instance") {
            if (cmd.value("module_type", std::string("binary")) == "text") return "n/a";
            auto inst = instance_of(cmd);
            if (!inst) {
                current_ = Inst{};  // later checks of the current instance fail too, rather than run on an older one
                return "module failed: " + inst.error().long_form();
            }
            current_ = *inst;
            if (cmd.contains("name")) named_[cmd.at("name")] = current_;
            if (inst->refused.empty()) return "";
            return inst->fresh ? refusal(inst->refused) : "not run";
        }
        if (type == "module_definition") {
            auto def = definition_of(cmd);
            if (!def) return "module failed: " + def.error().long_form();
            last_definition_ = *def;
            last_definition_.fresh = false;
            if (cmd.contains("name")) definitions_[cmd.at("name")] = last_definition_;
            return def->refused.empty() ? "" : refusal(def->refused);
        }
        if (type == "register") {
            Inst inst = current_;
            if (cmd.contains("name")) inst = named_[cmd.at("name")];
            if (!inst.instance && inst.refused.empty()) return "nothing to register";
            registered_[cmd.at("as")] = inst;
            return "";
        }
        std::string failure = run_check(type, cmd);
        if (!failure.empty() && failure != "not run" && failure != "n/a" && failure != "refused" &&
            cmd.contains("action")) {
            // A check on an instance that a refused module may have changed is not run, not failed.
            const Inst* target = instance_for(cmd.at("action"));
            if (target && exposed_.contains(target->instance)) return "not run";
        }
        return failure;
    }

    // The commands that check something.
    std::string run_check(const std::string& type, const json& cmd) {
        bool refused = false;
        if (type == "action") {
            auto r = perform(cmd.at("action"), refused);
            if (refused) return "not run";
            return r ? "" : "action failed: " + r.error().long_form();
        }
        if (type == "assert_return") {
            auto r = perform(cmd.at("action"), refused);
            if (refused) return "not run";
            if (!r) return "failed: " + r.error().long_form();
            const auto& expected = cmd.at("expected");
            if (expected.size() != r->size()) return "result count differs";
            for (size_t i = 0; i < r->size(); ++i)
                if (!matches(expected[i], (*r)[i]))
                    return "result " + std::to_string(i) + " is " + describe((*r)[i]) + ", expected " +
                           expected[i].dump();
            return "";
        }
        if (type == "assert_trap") {
            auto r = perform(cmd.at("action"), refused);
            if (refused) return "not run";
            return expect_trap(r, cmd);
        }
        if (type == "assert_exhaustion") {
            auto r = perform(cmd.at("action"), refused);
            if (refused) return "not run";
            if (r) return "expected call stack exhaustion, got a result";
            if (r.error().trap != wasm::TrapCode::CallStackExhausted)
                return "expected call stack exhaustion, got: " + r.error().message;
            return "";
        }
        if (type == "assert_exception") {
            // Exceptions are not built: only a module refused for them can come with this check.
            auto r = perform(cmd.at("action"), refused);
            if (refused) return "not run";
            return "expected an exception from a module that was not refused";
        }
        if (type == "assert_malformed" || type == "assert_invalid") {
            if (cmd.value("module_type", std::string("binary")) != "binary") return "n/a";
            auto r = compile(cmd.at("filename"));
            if (type == "assert_invalid" && valid_now_.contains(line_)) {
                valid_now_met_.insert(line_);
                return r ? "" : "a module valid in Wasm 3.0 was refused: " + r.error().long_form();
            }
            if (r) return "module was accepted, expected: " + cmd.value("text", std::string());
            if (auto feature = refused_for(r.error())) return refusal(*feature);
            return "";
        }
        if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
            const json& module = cmd.contains("module") ? cmd.at("module") : cmd;
            auto inst = instance_of(module);
            if (inst && !inst->refused.empty()) return inst->fresh ? refusal(inst->refused) : "not run";
            if (inst) return "module instantiated, expected: " + cmd.value("text", std::string());
            if (type == "assert_uninstantiable" && !inst.error().trap)
                return "expected a trap at instantiation, got: " + inst.error().message;
            return "";
        }
        return "unknown command " + type;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> may_refuse;
    std::set<int> valid_now;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--may-refuse" || a == "--valid-now") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--valid-now") {
                for (size_t at = 0; at < v.size();) {
                    size_t end = std::min(v.find(',', at), v.size());
                    if (end > at) valid_now.insert(std::stoi(v.substr(at, end - at)));
                    at = end + 1;
                }
            } else {
                for (size_t at = 0; at <= v.size();) {
                    size_t end = v.find(',', at);
                    if (end == std::string::npos) end = v.size();
                    size_t first = v.find_first_not_of(' ', at);
                    if (first < end) may_refuse.push_back(v.substr(first, end - first));
                    at = end + 1;
                }
            }
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) {
        std::cerr << "usage: wasm_spectest [--may-refuse <proposal>[,...]] [--valid-now <line>[,...]] "
                     "<file.json | file.bin.wast>\n";
        return 2;
    }
    fs::path converted = positional[0];
    fs::path dir = converted.parent_path();
    std::string file = converted.filename().string();
    const std::string binary_script_suffix = ".bin.wast";
    bool binary_script = file.ends_with(binary_script_suffix);
    std::string name = binary_script ? file.substr(0, file.size() - binary_script_suffix.size()) : converted.stem().string();
    std::string wast = name + ".wast";
    if (!binary_script) {
        for (const auto& s : skipped_files) {
            if (name.rfind(s.prefix, 0) == 0) {
                std::cout << "SKIPPED " << wast << ": " << s.reason << "\n";
                return 77;
            }
        }
    }
    if (auto why = read_file(dir / "conversion-failed.txt"); !why.empty()) {
        std::cout << "FAILED " << wast << ": could not be converted: " << std::string(why.begin(), why.end()) << "\n";
        return 1;
    }
    json doc;
    if (binary_script) {
        auto read = spectest::read_binary_script(converted, dir);
        if (!read) {
            std::cout << "FAILED: unreadable script " << read.error() << "\n";
            return 1;
        }
        doc = std::move(*read);
    } else {
        std::ifstream in(converted, std::ios::binary);
        doc = json::parse(in, nullptr, false);
        if (doc.is_discarded()) {
            std::cout << "FAILED: unreadable " << converted << "\n";
            return 1;
        }
    }
    // Every file runs on the interpreter and, where this machine runs machine code, on the compiled tier
    // (every function compiled at its first call; with guard regions where the machine has them, and with
    // explicit bounds checks) and with the tiers mixed (a function's first call on the interpreter, later
    // ones as machine code, and a call that goes round a loop switching to machine code at the loop's header
    // after one back-edge), and with the optimising compiler making every function's machine code (with guard
    // regions, and with explicit bounds checks).
    int rc = 0;
    bool all_refused = true;
    struct Tier {
        const char* name;
        bool native;
        uint32_t interpreted_calls;
        bool guards;
        bool optimized = false;
    };
    for (Tier t : {Tier{"interpreter", false, 0, true}, Tier{"compiled tier", true, 0, true},
                   Tier{"compiled tier, explicit bounds checks", true, 0, false},
                   Tier{"mixed tiers", true, 1, true}, Tier{"optimizing tier", true, 0, true, true},
                   Tier{"optimizing tier, explicit bounds checks", true, 0, false, true}}) {
        if (t.native && !wasm::Engine::native_code_available()) {
            std::cout << t.name << ": not available on this machine\n";
            continue;
        }
        Runner runner(dir, t.native, t.interpreted_calls, t.guards, t.optimized, may_refuse, valid_now);
        try {
            rc |= runner.run(doc.at("commands"));
        } catch (const std::exception& e) {
            std::cout << "FAILED " << wast << " (" << t.name << "): driver error at a command: " << e.what() << "\n";
            return 1;
        }
        runner.summary(wast, t.name);
        all_refused = all_refused && runner.all_refused();
    }
    if (rc == 0 && all_refused) {
        std::cout << "SKIPPED " << wast << ": every module of the file was refused for a proposal this engine does not build\n";
        return 77;
    }
    return rc;
}
