#!/usr/bin/env bash
# The CPU time and page faults of one warm start, process start to the `done` of an `init` and exit, under
# `perf stat`, for two builds of the runner taking turns (rounds of `perf stat -r N` each, the same cache).
#   bench/runner/warm-start-perf.sh <runner A> <runner B> [tovrin_plugin_qjs.wasm|tovrin_plugin_js.wasm] [rounds] [runs]
# Each build has a cache of its own, made by its own cold start (machine code kept in a cache is for the
# build that made it: another build would make it again and rewrite the file at every turn). Prints, per round and
# build, the means over its starts of task-clock, page-faults and instructions (where the machine counts them), then the
# load average.
set -euo pipefail
cd "$(dirname "$0")/../.."
a=${1:?runner A}; b=${2:?runner B}
component=plugin-runtime/dist/${3:-tovrin_plugin_qjs.wasm}
rounds=${4:-3}; runs=${5:-20}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The same init frame bench/runner/run.mjs sends: a 4-byte big-endian length, then the JSON.
node -e '
const source = `module.exports = { id: "bench.runner", computations: [
  { id: "c", version: 1, keys() { return ["a"]; }, run() {} },
  { id: "host", version: 1, run(ctx) { for (let i = 0; i < 50; i++) ctx.host.store.get("k"); } },
] };`;
const body = Buffer.from(JSON.stringify({ type: "init", id: 1, source, filename: "bench.js", grant: { interfaces: ["store"] } }));
const head = Buffer.alloc(4); head.writeUInt32BE(body.length);
process.stdout.write(Buffer.concat([head, body]));' > "$dir/init.bin"
args() { echo --runtime "$component" --cache "$dir/$1" --key "$dir/$1.key"; }
# The cold starts make the caches; a first warm start each keeps the machine code its init made.
for side in a b a b; do
  runner=$a; [[ $side == b ]] && runner=$b
  "$runner" $(args $side) < "$dir/init.bin" > /dev/null
done
for round in $(seq 1 "$rounds"); do
  for side in a b; do
    runner=$a; [[ $side == b ]] && runner=$b
    printf '%s round %s: ' "$runner" "$round"
    # One `perf stat` per start: the starts of one `perf stat -r` would share one open standard input, and
    # every start after the first would read its end at once and never run the init.
    for run in $(seq 1 "$runs"); do
      perf stat -x, -e task-clock,page-faults,instructions "$runner" $(args $side) < "$dir/init.bin" 2>&1 >/dev/null
    done | awk -F, '$1 ~ /^[0-9.]+$/ { sum[$3] += $1; n[$3]++; unit[$3] = $2 }
      END { for (e in sum) printf "%s %s %s  ", (n[e] ? sum[e] / n[e] : 0), unit[e], e }'
    echo
  done
done
uptime
