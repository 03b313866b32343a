#!/bin/sh
# Turns every component text fixture into a binary with jco, in parallel.
# Usage: convert-fixtures.sh <jco> <fixtures dir> <output dir>
set -e
jco="$1"; src="$2"; out="$3"
mkdir -p "$out"
pids=""
for f in "$src"/*.wat; do
  name=$(basename "$f" .wat)
  "$jco" parse "$f" -o "$out/$name.wasm" &
  pids="$pids $!"
done
status=0
for p in $pids; do wait "$p" || status=1; done
exit $status
