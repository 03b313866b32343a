#!/usr/bin/env bash
# Builds and runs hashing.cpp against the built platform library (cmake --build build --target platform).
#   bench/runner/hashing.sh [a large file, e.g. a runner cache file]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++23 -O2 -DNDEBUG -Iplatform/include bench/runner/hashing.cpp build/platform/libplatform.a \
  $(pkg-config --cflags --libs libsodium) -o "$out/hashing"
"$out/hashing" "$@"
