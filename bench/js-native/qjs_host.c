// A tiny host of the QuickJS library for the js-native benchmark, built from the same source twice: natively
// (a program that times `run` on the monotonic clock) and for wasm32-wasi (a reactor module exporting `setup`
// and `run`, timed by the engine's runner around the call). The benchmark script is compiled in
// (workload_js.h, generated from workload.js by the benchmark's driver), so both builds evaluate the same
// bytes.
//
//   native: js_native_qjs <rounds> <repeats>   prints "<ms> <checksum>" per repeat, one line each
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quickjs.h"
#include "workload_js.h"

#ifdef __wasm__
#define EXPORT(name) __attribute__((export_name(name)))
#else
#define EXPORT(name)
#endif

static JSRuntime* rt;
static JSContext* ctx;
static JSValue bench_fn;

static void report_exception(void) {
    JSValue e = JS_GetException(ctx);
    const char* s = JS_ToCString(ctx, e);
    fprintf(stderr, "js-native: %s\n", s ? s : "exception");
    JS_FreeCString(ctx, s);
    JS_FreeValue(ctx, e);
}

// Evaluates the benchmark script and finds `jsBench`; 0 on success.
EXPORT("setup") int setup(void) {
    rt = JS_NewRuntime();
    if (!rt) return 1;
    ctx = JS_NewContext(rt);
    if (!ctx) return 2;
    JSValue v = JS_Eval(ctx, (const char*)workload_js, workload_js_len, "workload.js", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(v)) {
        report_exception();
        return 3;
    }
    JS_FreeValue(ctx, v);
    JSValue global = JS_GetGlobalObject(ctx);
    bench_fn = JS_GetPropertyStr(ctx, global, "jsBench");
    JS_FreeValue(ctx, global);
    return JS_IsFunction(ctx, bench_fn) ? 0 : 4;
}

// One run of the benchmark: its checksum, or 0 when it threw (the checksum of any real run is checked).
EXPORT("run") uint32_t run(uint32_t rounds) {
    JSValue arg = JS_NewInt32(ctx, (int32_t)rounds);
    JSValue r = JS_Call(ctx, bench_fn, JS_UNDEFINED, 1, &arg);
    if (JS_IsException(r)) {
        report_exception();
        return 0;
    }
    uint32_t out = 0;
    JS_ToUint32(ctx, &out, r);
    JS_FreeValue(ctx, r);
    return out;
}

#ifndef __wasm__
#include <time.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: js_native_qjs <rounds> <repeats>\n");
        return 2;
    }
    uint32_t rounds = (uint32_t)strtoul(argv[1], NULL, 10);
    int repeats = atoi(argv[2]);
    int err = setup();
    if (err) {
        fprintf(stderr, "js-native: setup failed (%d)\n", err);
        return 1;
    }
    for (int i = 0; i < repeats; ++i) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        uint32_t h = run(rounds);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double ms = (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
        printf("%.3f %u\n", ms, h);
    }
    return 0;
}
#endif
