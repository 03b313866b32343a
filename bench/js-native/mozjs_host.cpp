// A tiny host of Debian's SpiderMonkey (libmozjs-102) for the js-native benchmark: the native peer of the
// SpiderMonkey component, of another version than the component's. Every JIT is switched off (baseline
// interpreter, baseline compiler, Ion, native regular expressions), since SpiderMonkey compiled to
// WebAssembly has none of them and runs on its interpreter. The benchmark script is compiled in
// (workload_js.h).
//
//   js_native_mozjs <rounds> <repeats>   prints "<ms> <checksum>" per repeat, one line each
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Initialization.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "workload_js.h"

namespace {

const JSClass global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

int report(JSContext* cx, const char* what) {
    std::fprintf(stderr, "js-native: %s failed\n", what);
    if (JS_IsExceptionPending(cx)) {
        JS::RootedValue e(cx);
        if (JS_GetPendingException(cx, &e)) {
            JS::RootedString s(cx, JS::ToString(cx, e));
            if (s) {
                JS::UniqueChars text = JS_EncodeStringToUTF8(cx, s);
                if (text) std::fprintf(stderr, "js-native: %s\n", text.get());
            }
        }
    }
    return 1;
}

int run_benchmark(JSContext* cx, uint32_t rounds, int repeats) {
    JS::RealmOptions options;
    JS::RootedObject global(cx,
                            JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return report(cx, "making the global object");
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) return report(cx, "the standard classes");

    JS::CompileOptions compile(cx);
    compile.setFileAndLine("workload.js", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, reinterpret_cast<const char*>(workload_js), workload_js_len,
                     JS::SourceOwnership::Borrowed))
        return report(cx, "reading the script");
    JS::RootedValue result(cx);
    if (!JS::Evaluate(cx, compile, source, &result)) return report(cx, "evaluating the script");

    for (int i = 0; i < repeats; ++i) {
        JS::RootedValueArray<1> args(cx);
        args[0].setInt32(static_cast<int32_t>(rounds));
        auto t0 = std::chrono::steady_clock::now();
        if (!JS_CallFunctionName(cx, global, "jsBench", args, &result)) return report(cx, "jsBench");
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        uint32_t h = 0;
        if (!JS::ToUint32(cx, result, &h)) return report(cx, "reading the checksum");
        std::printf("%.3f %u\n", ms, h);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: js_native_mozjs <rounds> <repeats>\n");
        return 2;
    }
    uint32_t rounds = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    int repeats = std::atoi(argv[2]);
    if (!JS_Init()) return 1;
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx) return 1;
    for (auto option : {JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, JSJITCOMPILER_BASELINE_ENABLE,
                        JSJITCOMPILER_ION_ENABLE, JSJITCOMPILER_NATIVE_REGEXP_ENABLE})
        JS_SetGlobalJitCompilerOption(cx, option, 0);
    if (!JS::InitSelfHostedCode(cx)) return report(cx, "the self-hosted code");
    int status = run_benchmark(cx, rounds, repeats);
    JS_DestroyContext(cx);
    JS_ShutDown();
    return status;
}
