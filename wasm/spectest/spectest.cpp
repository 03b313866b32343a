// Runs one official .wast reference-test file against the core engine.
//
//   wasm_spectest <file.wast> <work dir>
//
// Converts the file with wabt's wast2json into the work dir, then runs every command in it. Prints a
// pass/fail count; exits 0 when every command passed, 1 otherwise, 77 when the file is skipped (the reason is
// printed). Commands that test the text format (assert_malformed/assert_invalid of .wat modules) are not
// about this engine and are counted separately as "text-format checks not applicable".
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
#include <sstream>
#include <string>
#include <vector>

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

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Runner {
public:
    Runner(fs::path dir, bool native)
        : dir_(std::move(dir)), engine_(wasm::Config{true, true, native}), store_(engine_), native_(native) {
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
            } else if (failure.empty()) {
                ++passed_;
            } else {
                ++failed_;
                std::cout << "  FAIL line " << line_ << " (" << type << "): " << failure << "\n";
            }
        }
        return failed_ == 0 ? 0 : 1;
    }

    int passed_ = 0, failed_ = 0, not_applicable_ = 0;

private:
    fs::path dir_;
    wasm::Engine engine_;
    wasm::Store store_;
    bool native_;
    std::map<std::string, wasm::Instance*> registered_;
    std::map<std::string, wasm::Instance*> named_;
    wasm::Instance* current_ = nullptr;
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

    wasm::Result<wasm::Instance*> load(const json& cmd, bool instantiate = true) {
        auto bytes = read_file(dir_ / cmd.at("filename").get<std::string>());
        auto module = engine_.compile(bytes);
        if (!module) return std::unexpected(module.error());
        // Round-trip through the serialised form so every reference test also covers it.
        auto loaded = engine_.deserialize(module->serialize());
        if (!loaded) return std::unexpected(loaded.error().context("serialised form did not load back"));
        if (native_ && (!module->has_native_code() || !loaded->has_native_code()))
            return wasm::fail("the module was not compiled to machine code");
        if (!instantiate) return nullptr;
        std::vector<wasm::Extern> imports;
        for (const auto& imp : loaded->imports()) {
            std::optional<wasm::Extern> e;
            if (imp.module == "spectest") {
                auto it = spectest_.find(imp.name);
                if (it != spectest_.end()) e = it->second;
            } else {
                auto it = registered_.find(imp.module);
                if (it != registered_.end()) e = it->second->get_export(imp.name);
            }
            if (!e) return wasm::fail("unknown import \"" + imp.module + "\" \"" + imp.name + "\"");
            imports.push_back(*e);
        }
        return store_.instantiate(*loaded, imports);
    }

    wasm::Instance* instance_for(const json& action) {
        if (action.contains("module")) {
            auto it = named_.find(action.at("module").get<std::string>());
            return it == named_.end() ? nullptr : it->second;
        }
        return current_;
    }

    static wasm::Value parse_value(const json& v) {
        std::string type = v.at("type");
        std::string text = v.at("value").is_string() ? v.at("value").get<std::string>() : "";
        if (type == "i32") return wasm::Value::i32(static_cast<uint32_t>(std::stoull(text)));
        if (type == "i64") return wasm::Value::i64(std::stoull(text));
        if (type == "f32") return wasm::Value::f32_bits(static_cast<uint32_t>(std::stoull(text)));
        if (type == "f64") return wasm::Value::f64_bits(std::stoull(text));
        if (type == "externref") {
            if (text == "null") return wasm::Value::null_of(wasm::ValType::ExternRef);
            // Host references are opaque pointers; number n becomes n + 1 so that 0 stays distinct from null.
            return wasm::Value::externref(reinterpret_cast<void*>(static_cast<uintptr_t>(std::stoull(text) + 1)));
        }
        if (type == "funcref") return wasm::Value::null_of(wasm::ValType::FuncRef);
        throw std::runtime_error("unsupported value type " + type);
    }

    wasm::Result<std::vector<wasm::Value>> perform(const json& action) {
        wasm::Instance* inst = instance_for(action);
        if (!inst) return wasm::fail("no module instance for the action");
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
        std::string text = expected.contains("value") && expected.at("value").is_string()
                               ? expected.at("value").get<std::string>()
                               : "";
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
        wasm::Value want = parse_value(expected);
        return want.type == got.type && want.bits == got.bits;
    }

    std::string expect_trap(const wasm::Result<std::vector<wasm::Value>>& r, const json& cmd) {
        if (r) return "expected a trap (" + cmd.value("text", std::string()) + "), got a result";
        if (!r.error().trap) return "expected a trap, got a non-trap error: " + r.error().message;
        return "";
    }

    std::string run_command(const std::string& type, const json& cmd) {
        if (type == "module") {
            auto inst = load(cmd);
            if (!inst) return "module failed: " + inst.error().long_form();
            current_ = *inst;
            if (cmd.contains("name")) named_[cmd.at("name")] = current_;
            return "";
        }
        if (type == "register") {
            wasm::Instance* inst = current_;
            if (cmd.contains("name")) inst = named_[cmd.at("name")];
            if (!inst) return "nothing to register";
            registered_[cmd.at("as")] = inst;
            return "";
        }
        if (type == "action") {
            auto r = perform(cmd.at("action"));
            return r ? "" : "action failed: " + r.error().long_form();
        }
        if (type == "assert_return") {
            auto r = perform(cmd.at("action"));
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
            auto r = perform(cmd.at("action"));
            return expect_trap(r, cmd);
        }
        if (type == "assert_exhaustion") {
            auto r = perform(cmd.at("action"));
            if (r) return "expected call stack exhaustion, got a result";
            if (r.error().trap != wasm::TrapCode::CallStackExhausted)
                return "expected call stack exhaustion, got: " + r.error().message;
            return "";
        }
        if (type == "assert_malformed" || type == "assert_invalid") {
            if (cmd.value("module_type", std::string("binary")) != "binary") return "n/a";
            auto r = load(cmd, false);
            if (r) return "module was accepted, expected: " + cmd.value("text", std::string());
            return "";
        }
        if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
            auto r = load(cmd);
            if (r) return "module instantiated, expected: " + cmd.value("text", std::string());
            if (type == "assert_uninstantiable" && !r.error().trap)
                return "expected a trap at instantiation, got: " + r.error().message;
            return "";
        }
        return "unknown command " + type;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: wasm_spectest <file.wast> <work dir>\n";
        return 2;
    }
    fs::path wast = argv[1];
    fs::path dir = argv[2];
    std::string name = wast.stem().string();
    for (const auto& s : skipped_files) {
        if (name.rfind(s.prefix, 0) == 0) {
            std::cout << "SKIPPED " << wast.filename().string() << ": " << s.reason << "\n";
            return 77;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    fs::path json_path = dir / (name + ".json");
    // wabt's --enable-all also turns on typed function references, under which its own validator complains
    // about some plain reference-types modules (it still writes them; the complaints are hidden). Should the
    // conversion fail outright, retry with just the proposals this engine builds beyond wabt's defaults.
    std::string base = "wast2json " + shell_quote(wast.string()) + " -o " + shell_quote(json_path.string());
    if (std::system((base + " --enable-all 2>/dev/null").c_str()) != 0 &&
        std::system((base + " --enable-tail-call --enable-extended-const").c_str()) != 0) {
        std::cout << "FAILED " << wast.filename().string() << ": wast2json could not convert it\n";
        return 1;
    }
    std::ifstream in(json_path);
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded()) {
        std::cout << "FAILED: unreadable " << json_path << "\n";
        return 1;
    }
    // Every file runs on the interpreter and, where this machine runs machine code, on the compiled tier.
    int rc = 0;
    for (bool native : {false, true}) {
        if (native && !wasm::Engine::native_code_available()) {
            std::cout << "compiled tier: not available on this machine\n";
            continue;
        }
        const char* tier = native ? "compiled tier" : "interpreter";
        Runner runner(dir, native);
        try {
            rc |= runner.run(doc.at("commands"));
        } catch (const std::exception& e) {
            std::cout << "FAILED " << wast.filename().string() << " (" << tier
                      << "): driver error at a command: " << e.what() << "\n";
            return 1;
        }
        std::cout << wast.filename().string() << " (" << tier << "): " << runner.passed_ << " passed, "
                  << runner.failed_ << " failed";
        if (runner.not_applicable_) std::cout << ", " << runner.not_applicable_ << " text-format checks not applicable";
        std::cout << "\n";
    }
    return rc;
}
