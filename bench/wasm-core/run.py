#!/usr/bin/env python3
"""Speed of the core engine (compiled tier and interpreter) against native code, wabt's wasm-interp and Node.js (V8).

    bench/wasm-core/run.py [--load-module big.wasm] [--skip-interp] [--repeat N] [--cpu N | --no-pin] [--windows]
                           [--tiered CALLS:BACK_EDGES,...] [--instructions]

Builds the C workloads with clang-14 (wasm32, no libc imports) and, from the same C, natively with clang-14 -O2
(the physical limit: each ratio to native is printed too), builds the engine's bench runner with g++,
runs every workload on each runtime in this one script and prints times and ratios, then the cost of fuel and
epoch checks on the compiled tier (the same run with them compiled out; with --instructions also as
instructions counted by callgrind, which the machine's load cannot move), and compile time against
serialised-load time for the largest module given (or found), on both tiers. With --repeat N every run is made N times, the runtimes taking turns,
and each figure is the median: single runs vary by a third on a shared machine. With --windows the engine is
also built for Windows (mingw-w64) and its interpreter run under wine beside the native interpreter, and their
ratio is printed (the compiled tier has no Windows backend yet). The "tiered" column is the engine's default
(a function runs on the interpreter until it is hot: after 200 calls, or within a call after 10,000 loop
back-edges); --tiered adds further settings of those two ("off": no switch within a call), each measured in
the same turns and printed after the table.

The engine's runs and wasm-interp's are pinned to one CPU (the last one this script may use, or --cpu N):
on a shared virtual machine the same binary runs up to 1.5x slower on some CPUs than on others, so runs
compared with each other must share one. Node is left free, since V8 compiles on background threads.
"""
import argparse
import math
import statistics
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
WORKLOADS = ["intloop", "memsum", "recursion", "interp", "sort", "mixed"]


PIN = None  # the CPU the single-threaded runtimes run on


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def sh_pinned(cmd):
    pin = (lambda: os.sched_setaffinity(0, {PIN})) if PIN is not None else None
    return sh(cmd, preexec_fn=pin)


def build(out):
    for w in WORKLOADS:
        sh(["clang-14", "--target=wasm32-wasi", "-O2", "-nostdlib", "-Wl,--no-entry", "-Wl,--export=run",
            str(HERE / "workloads" / f"{w}.c"), "-o", str(out / f"{w}.wasm")])
    sources = sorted(str(p) for p in (ROOT / "wasm/core/src").glob("*.cpp"))
    sh(["g++", "-std=c++23", "-O2", "-DNDEBUG", f"-I{ROOT}/wasm/core/include", f"-I{ROOT}/platform/utf8/include", f"-I{ROOT}/wasm/core/src", str(HERE / "runner.cpp"),
        *sources, "-o", str(out / "runner")])
    (out / "node_run.mjs").write_text(
        "import { readFileSync } from 'node:fs';\n"
        "const { instance } = await WebAssembly.instantiate(readFileSync(process.argv[2]), {});\n"
        "const t0 = performance.now();\n"
        "const r = instance.exports.run() >>> 0;\n"
        "console.log((performance.now() - t0).toFixed(1), r);\n")
    # The same C as native code: the limit any runtime of it is measured against.
    (out / "native_main.c").write_text(
        "#include <stdio.h>\n#include <time.h>\n"
        "unsigned run(void);\n"
        "int main(void) {\n"
        "  struct timespec a, b;\n"
        "  clock_gettime(CLOCK_MONOTONIC, &a);\n"
        "  unsigned r = run();\n"
        "  clock_gettime(CLOCK_MONOTONIC, &b);\n"
        "  printf(\"%.3f %u\\n\", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6, r);\n"
        "  return 0;\n"
        "}\n")
    for w in WORKLOADS:
        sh(["clang-14", "-O2", str(HERE / "workloads" / f"{w}.c"), str(out / "native_main.c"), "-o", str(out / f"{w}.native")])


def build_windows(out):
    """The same runner built for Windows, statically (run under wine)."""
    sources = sorted(str(p) for p in (ROOT / "wasm/core/src").glob("*.cpp"))
    sh(["x86_64-w64-mingw32-g++-posix", "-std=c++23", "-O2", "-DNDEBUG", "-static", f"-I{ROOT}/wasm/core/include", f"-I{ROOT}/platform/utf8/include", f"-I{ROOT}/wasm/core/src",
        str(HERE / "runner.cpp"), *sources, "-o", str(out / "runner.exe")])
    os.environ.setdefault("WINEPREFIX", os.path.join(os.environ.get("TOVRIN_CACHE", "/var/cache/tovrin"), "wineprefix"))
    os.environ["WINEDEBUG"] = "-all"


def ours(out, w, budget=True, interpreter=False, windows=False, tiered=False):
    # The runner times the call itself, so wine's start-up is not counted. `tiered`: True for the default, or
    # "CALLS:BACK_EDGES".
    runner = ["wine", str(out / "runner.exe")] if windows else [str(out / "runner")]
    tier_args = [] if not tiered else ["--tiered"] if tiered is True else [f"--tiered={tiered}"]
    args = (runner + ["run", str(out / f"{w}.wasm")] + ([] if budget else ["--no-budget"])
            + (["--interpreter"] if interpreter else []) + tier_args)
    ms, result = sh_pinned(args).split()
    return float(ms), int(result)


def native(out, w):
    ms, result = sh_pinned([str(out / f"{w}.native")]).split()
    return float(ms), int(result)


def node(out, w):
    ms, result = sh(["node", str(out / "node_run.mjs"), str(out / f"{w}.wasm")]).split()
    return float(ms), int(result)


def interp(out, w):
    t0 = time.perf_counter()
    text = sh_pinned(["wasm-interp", "--run-all-exports", str(out / f"{w}.wasm")])
    ms = (time.perf_counter() - t0) * 1000
    value = int(text.strip().split("i32:")[-1]) & 0xFFFFFFFF
    return ms, value


def gmean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def leb(b, i):
    value = shift = 0
    while True:
        byte = b[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, i


def largest_core_in_component(b):
    """The largest core module section (id 1) at the top level of a component binary."""
    i, best = 8, None
    while i < len(b):
        section = b[i]
        size, i = leb(b, i + 1)
        if section == 1 and (best is None or size > len(best)):
            best = b[i:i + size]
        i += size
    return best


def largest_module(out):
    """The largest core module under plugin-runtime/dist, taken out of its component when it is inside one."""
    best = None
    d = ROOT / "plugin-runtime/dist"
    if not d.exists():
        print(f"no large core module at hand for the load measurement: {d} does not exist (this checkout's"
              " components are not built: `npm run build` in plugin-runtime, or scripts/build; or use --load-module)")
        return None
    for p in d.rglob("*.wasm"):
        b = p.read_bytes()
        if b[:8] == b"\0asm\x01\0\0\0":
            core = b
        elif b[:4] == b"\0asm" and b[6:8] == b"\x01\0":
            core = largest_core_in_component(b)
        else:
            core = None
        if core and (best is None or len(core) > len(best[1])):
            best = (p, core)
    if best is None:
        print(f"no large core module at hand for the load measurement: no core module in {d} (use --load-module)")
        return None
    path = out / "largest.core.wasm"
    path.write_bytes(best[1])
    print(f"largest core module: {len(best[1])} bytes from {best[0]}")
    return path


def counted_instructions(out, w, budget):
    """Instructions the compiled tier runs in the call of `run` (callgrind counts them from the call's start)."""
    with tempfile.TemporaryDirectory(prefix="callgrind-") as d:
        cg = pathlib.Path(d) / "out"
        # Machine code is written before it first runs and never changed, but the check costs little here.
        sh(["valgrind", "--tool=callgrind", "--smc-check=all-non-file", "--collect-atstart=no",
            "--toggle-collect=wasm::Store::call*", f"--callgrind-out-file={cg}", str(out / "runner"), "run",
            str(out / f"{w}.wasm"), *([] if budget else ["--no-budget"])])
        for line in cg.read_text().splitlines():
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no instruction count for {w}")


def instructions(out):
    """The cost of fuel and epoch checks on the compiled tier as instructions run, which the machine's load
    does not move (time on a shared machine varies by a third from run to run)."""
    print("instructions run by the compiled tier (callgrind), with fuel + epochs / without:")
    ratios = []
    for w in WORKLOADS:
        with_budget, without = counted_instructions(out, w, True), counted_instructions(out, w, False)
        ratios.append(with_budget / without)
        print(f"  {w:<10} {with_budget:>14,} / {without:>14,} = +{100 * (ratios[-1] - 1):.1f}%")
    print(f"  geometric mean: +{100 * (gmean(ratios) - 1):.1f}%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--load-module", help="core module to measure compile vs serialised-load time on")
    ap.add_argument("--skip-interp", action="store_true", help="leave out wasm-interp (it is slow)")
    ap.add_argument("--repeat", type=int, default=1, help="runs per figure, taking turns; the median is kept")
    ap.add_argument("--cpu", type=int, help="the CPU to pin the engine and wasm-interp to")
    ap.add_argument("--no-pin", action="store_true", help="let the system place every run")
    ap.add_argument("--windows", action="store_true", help="also run the interpreter built for Windows, under wine")
    ap.add_argument("--instructions", action="store_true",
                    help="also count the compiled tier's instructions with and without fuel + epochs (valgrind)")
    ap.add_argument("--tiered", default="", help="further tiered settings CALLS:BACK_EDGES, comma-separated")
    args = ap.parse_args()
    global PIN
    if not args.no_pin:
        PIN = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
        print(f"engine and wasm-interp pinned to CPU {PIN}")
    with tempfile.TemporaryDirectory(prefix="wasm-core-bench-") as tmp:
        out = pathlib.Path(tmp)
        build(out)
        if args.windows:
            build_windows(out)
        rows = []
        native_rows = []
        wine_ratios = []
        variants = [v for v in args.tiered.split(",") if v]
        variant_ms = {v: [] for v in variants}
        print(f"{'workload':<10} {'compiled':>9} {'no-budget':>10} {'tiered':>8} {'interpreter':>12} {'node ms':>9}"
              f" {'native':>8} {'wasm-interp':>12} {'vs node':>8} {'interp/node':>12} {'budget cost':>12}")
        for w in WORKLOADS:
            runs = {"engine": [], "no-budget": [], "tiered": [], "interpreter": [], "node": [], "interp": [], "native": [],
                    "wine": [], **{f"tiered={v}": [] for v in variants}}
            for _ in range(max(1, args.repeat)):
                runs["engine"].append(ours(out, w))
                runs["no-budget"].append(ours(out, w, budget=False))
                runs["tiered"].append(ours(out, w, tiered=True))
                for v in variants:
                    runs[f"tiered={v}"].append(ours(out, w, tiered=v))
                runs["interpreter"].append(ours(out, w, interpreter=True))
                if args.windows:
                    runs["wine"].append(ours(out, w, interpreter=True, windows=True))
                runs["node"].append(node(out, w))
                runs["native"].append(native(out, w))
                if not args.skip_interp:
                    runs["interp"].append(interp(out, w))

            def median(name):
                if not runs[name]:
                    return None, None
                values = {v for _, v in runs[name]}
                if len(values) != 1:
                    print(f"{w}: {name} gave different results: {sorted(values)}", file=sys.stderr)
                    sys.exit(1)
                return statistics.median(ms for ms, _ in runs[name]), values.pop()

            e_ms, e_val = median("engine")
            f_ms, f_val = median("no-budget")
            d_ms, d_val = median("tiered")
            t_ms, t_val = median("interpreter")
            n_ms, n_val = median("node")
            c_ms, c_val = median("native")
            i_ms, i_val = median("interp")
            w_ms, w_val = median("wine")
            for name, v in (("no-budget", f_val), ("tiered", d_val), ("interpreter", t_val), ("node", n_val), ("native", c_val),
                            ("wasm-interp", i_val),
                            ("Windows build", w_val)):
                if v is not None and v != e_val:
                    print(f"{w}: result differs from {name}: {e_val} vs {v}", file=sys.stderr)
                    return 1
            for v in variants:
                v_ms, v_val = median(f"tiered={v}")
                if v_val != e_val:
                    print(f"{w}: result differs from tiered={v}: {e_val} vs {v_val}", file=sys.stderr)
                    return 1
                variant_ms[v].append(v_ms / n_ms)
            rows.append((w, e_ms, f_ms, n_ms, i_ms, t_ms, d_ms, c_ms))
            native_rows.append((w, e_ms / c_ms, f_ms / c_ms, d_ms / c_ms, t_ms / c_ms, n_ms / c_ms))
            interp_text = f"{i_ms:12.1f}" if i_ms else f"{'-':>12}"
            print(f"{w:<10} {e_ms:9.1f} {f_ms:10.1f} {d_ms:8.1f} {t_ms:12.1f} {n_ms:9.1f} {c_ms:8.1f} {interp_text} {e_ms / n_ms:7.2f}x"
                  f" {t_ms / n_ms:11.2f}x {100 * (e_ms / f_ms - 1):11.1f}%")
            if w_ms is not None:
                wine_ratios.append(w_ms / t_ms)
                print(f"{'':<10} Windows build's interpreter under wine: {w_ms:.1f} ms, {w_ms / t_ms:.2f}x the native"
                      " interpreter's time")
        print(f"geometric mean: compiled tier {gmean([r[1] / r[3] for r in rows]):.2f}x Node's time, interpreter"
              f" {gmean([r[5] / r[3] for r in rows]):.2f}x (compiled {gmean([r[5] / r[1] for r in rows]):.1f}x faster)"
              + ("" if args.skip_interp else f", compiled {gmean([r[4] / r[1] for r in rows]):.1f}x faster than wasm-interp")
              + f", fuel+epoch cost on the compiled tier {100 * (gmean([r[1] / r[2] for r in rows]) - 1):.1f}%"
              + f"; tiered (the default: the interpreter until a function is hot) {gmean([r[6] / r[3] for r in rows]):.2f}x")
        # Against native code compiled from the same C (clang-14 -O2), the runtime's time over native's.
        print(f"against native clang -O2 (time / native time):\n{'workload':<10} {'compiled':>9} {'no-budget':>10}"
              f" {'tiered':>8} {'interpreter':>12} {'node':>8}")
        for w, *ratios in native_rows:
            print(f"{w:<10} " + " ".join(f"{r:{width}.2f}x" for r, width in zip(ratios, (8, 9, 7, 11, 7))))
        print(f"{'geo. mean':<10} " + " ".join(
            f"{gmean([row[i + 1] for row in native_rows]):{width}.2f}x" for i, width in enumerate((8, 9, 7, 11, 7))))
        for v in variants:
            print(f"tiered={v}: " + ", ".join(f"{w} {r:.2f}x" for w, r in zip(WORKLOADS, variant_ms[v]))
                  + f"; geometric mean {gmean(variant_ms[v]):.2f}x Node's time")
        if wine_ratios:
            print(f"Windows build under wine: geometric mean {gmean(wine_ratios):.2f}x the native interpreter's time")

        if args.instructions:
            instructions(out)
        module = pathlib.Path(args.load_module) if args.load_module else largest_module(out)
        if module:
            for tier, extra in (("compiled tier", []), ("interpreter", ["--interpreter"])):
                print(f"load vs compile, {tier}, {module}:")
                print("  " + sh_pinned([str(out / "runner"), "load", str(module)] + extra).strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
