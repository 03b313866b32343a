#!/bin/sh
# Builds and runs the component boundary benchmark.
# Usage: bench/component/run.sh [build dir (default: build)] [calls per measurement (default: 20)]
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
reps=${2:-20}
cmake --build "$build" -j4 --target wasm_component
out="$build/bench-component"
mkdir -p "$out"
"$root/plugin-runtime/node_modules/.bin/jco" parse "$root/bench/component/bytes.wat" -o "$out/bytes.wasm"
g++ -std=c++23 -O2 -Wall -Wextra -I"$root/wasm/component/include" -I"$root/wasm/core/include" \
  "$root/bench/component/bench.cpp" "$build/wasm/component/libwasm_component.a" \
  "$build/wasm/core/libtovrin_wasm_core.a" -o "$out/component_bench"
"$out/component_bench" "$out/bytes.wasm" "$reps"
