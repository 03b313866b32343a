// Moves 1 MiB byte lists and strings across the component boundary through a real component
// (bytes.wat), both ways, and compares each with the host copying the same bytes itself.
#include <malloc.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "wasm/component/instance.h"

using namespace wasm::component;

namespace {

// The host's view of a `list<u8>` as one contiguous buffer.
template <class V = Val>
std::vector<uint8_t> bytes_of(const V& v) {
    if constexpr (requires { v.to_bytes(); }) {
        return v.to_bytes();
    } else {
        std::vector<uint8_t> out;
        out.reserve(v.items.size());
        for (const auto& i : v.items) out.push_back(static_cast<uint8_t>(i.u));
        return out;
    }
}

template <class V = Val>
V make_bytes(const std::vector<uint8_t>& b) {
    if constexpr (requires { V::bytes(b); }) {
        return V::bytes(b);
    } else {
        std::vector<V> items;
        items.reserve(b.size());
        for (uint8_t c : b) items.push_back(V::u8(c));
        return V::list(std::move(items));
    }
}

struct Host {
    size_t seen = 0;
    uint64_t checksum = 0;
    std::vector<uint8_t> payload;
    std::string text;
};

std::string chain(const wasm::Error& e) {
    std::string s = e.message;
    for (const auto& c : e.causes) s += ": " + c;
    return s;
}

[[noreturn]] void die(const std::string& what, const wasm::Error& e) {
    std::cerr << what << ": " << chain(e) << "\n";
    std::exit(1);
}

double seconds_per_call(int reps, const std::function<void()>& f) {
    f();  // warm-up
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / reps;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: component_bench <bytes.wasm> [calls] [measurement name part]\n";
        return 2;
    }
    int reps = argc > 2 ? std::stoi(argv[2]) : 20;
    // Keep freed megabyte buffers in the heap: otherwise glibc maps fresh pages for many of them, and the
    // kernel's page faults (slow in a virtual machine) drown what the boundary itself costs.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr uint32_t kSize = 1u << 20;

    wasm::Engine engine;
    Linker linker;
    auto host = linker.instance("bench:io/host");
    if (!host) die("linker", host.error());
    using Vals = std::vector<Val>;
    auto ok = [](Vals v) -> wasm::Result<Vals> { return v; };
    (void)host->func_new("sink-bytes", FuncType{{{"data", t::list(t::u8())}}, {}},
                         [&](Caller& c, Vals args) -> wasm::Result<Vals> {
                             auto& h = c.data_as<Host>();
                             if constexpr (requires { args[0].packed; }) {
                                 // A packed list is used where it is, as a stream write would.
                                 if (args[0].is_packed()) {
                                     h.seen = args[0].packed.size();
                                     h.checksum += h.seen ? args[0].packed.back() : 0;
                                     return ok({});
                                 }
                             }
                             auto b = bytes_of(args[0]);
                             h.seen = b.size();
                             h.checksum += b.empty() ? 0 : b.back();
                             return ok({});
                         });
    (void)host->func_new(
        "source-bytes", FuncType{{{"n", t::u32()}}, {{"", t::list(t::u8())}}},
        [&](Caller& c, Vals) -> wasm::Result<Vals> { return ok({make_bytes(c.data_as<Host>().payload)}); });
    (void)host->func_new("sink-text", FuncType{{{"text", t::string()}}, {}},
                         [&](Caller& c, Vals args) -> wasm::Result<Vals> {
                             c.data_as<Host>().seen = args[0].s.size();
                             return ok({});
                         });
    (void)host->func_new(
        "source-text", FuncType{{{"n", t::u32()}}, {{"", t::string()}}},
        [&](Caller& c, Vals) -> wasm::Result<Vals> { return ok({Val::string(c.data_as<Host>().text)}); });

    auto compiled = CompiledComponent::compile(engine, binary);
    if (!compiled) die("compile", compiled.error());
    auto pre = linker.instantiate_pre((*compiled)->ast);
    if (!pre) die("link", pre.error());
    wasm::Store store(engine);
    Host h;
    store.user_data = &h;
    h.payload.resize(kSize);
    for (uint32_t i = 0; i < kSize; ++i) h.payload[i] = static_cast<uint8_t>(i * 131 + 7);
    // Mostly ASCII text with some two- and three-byte characters, as a JavaScript runtime's strings are.
    while (h.text.size() < kSize) h.text += "plain ascii words and numbers 12345, caf\xC3\xA9 \xE2\x82\xAC\n";
    h.text.resize(kSize - 64);
    while (h.text.size() < kSize) h.text += 'x';
    (void)store.set_fuel(~0ull >> 2);
    auto inst = ComponentInstance::instantiate(store, *pre, *compiled);
    if (!inst) die("instantiate", inst.error());
    auto func = [&](const char* name, FuncType type) {
        auto at = pre->instance_export("bench:io/api", name);
        if (!at) die(name, at.error());
        auto f = inst->typed_func(*pre, *at, type);
        if (!f) die(name, f.error());
        return *f;
    };
    auto fill = func("fill", FuncType{{{"n", t::u32()}}, {}});
    auto push_bytes = func("push-bytes", FuncType{{{"n", t::u32()}}, {}});
    auto push_text = func("push-text", FuncType{{{"n", t::u32()}}, {}});
    auto pull_bytes = func("pull-bytes", FuncType{{{"n", t::u32()}}, {{"", t::u32()}}});
    auto pull_text = func("pull-text", FuncType{{{"n", t::u32()}}, {{"", t::u32()}}});
    auto echo_bytes = func("echo-bytes", FuncType{{{"data", t::list(t::u8())}}, {{"", t::list(t::u8())}}});
    auto echo_text = func("echo-text", FuncType{{{"text", t::string()}}, {{"", t::string()}}});

    Vals n{Val::u32(kSize)};
    if (auto r = fill.call(store, n); !r) die("fill", r.error());
    auto call = [&](const ComponentFunc& f, const Vals& args, const char* what) {
        auto r = f.call(store, args);
        if (!r) die(what, r.error());
        return *r;
    };

    // The peer: the host copying the same megabyte itself (as one memcpy, and for text also checking it).
    std::vector<uint8_t> scratch(kSize);
    double peer = seconds_per_call(reps * 20, [&] {
        std::memcpy(scratch.data(), h.payload.data(), kSize);
        asm volatile("" : : "r"(scratch.data()) : "memory");
    });

    struct Row {
        const char* name;
        double s;
    };
    std::vector<Row> rows;
    std::string only = argc > 3 ? argv[3] : "";
    // Runs one measurement unless a third argument names another.
    auto add_row = [&](const char* name, const std::function<void()>& f) {
        if (only.empty() || std::string(name).find(only) != std::string::npos)
            rows.push_back({name, seconds_per_call(reps, f)});
    };
    add_row("guest -> host list<u8> (host import)", [&] {
        call(push_bytes, n, "push-bytes");
        if (h.seen != kSize) die("push-bytes", wasm::Error("wrong length"));
    });
    add_row("host -> guest list<u8> (host import result)", [&] {
        auto r = call(pull_bytes, n, "pull-bytes");
        if (r[0].u != kSize) die("pull-bytes", wasm::Error("wrong length"));
    });
    add_row("guest -> host string (host import)", [&] {
        call(push_text, n, "push-text");
        if (h.seen != kSize) die("push-text", wasm::Error("wrong length"));
    });
    add_row("host -> guest string (host import result)", [&] {
        auto r = call(pull_text, n, "pull-text");
        if (r[0].u != kSize) die("pull-text", wasm::Error("wrong length"));
    });
    Vals bytes_arg{make_bytes(h.payload)};
    add_row("list<u8> round trip (export param + result)", [&] {
        auto r = call(echo_bytes, bytes_arg, "echo-bytes");
        if (bytes_of(r[0]).size() != kSize) die("echo-bytes", wasm::Error("wrong length"));
    });
    Vals text_arg{Val::string(h.text)};
    add_row("string round trip (export param + result)", [&] {
        auto r = call(echo_text, text_arg, "echo-text");
        if (r[0].s != h.text) die("echo-text", wasm::Error("text changed"));
    });

    std::cout << "1 MiB per call, " << reps << " calls each; peer: host memcpy of 1 MiB = " << peer * 1e6
              << " us\n";
    for (const auto& r : rows)
        std::cout << "  " << r.name << ": " << r.s * 1e3 << " ms/call, " << (kSize / r.s) / (1 << 20)
                  << " MiB/s, " << r.s / peer << "x memcpy\n";
    return 0;
}
