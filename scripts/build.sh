#!/usr/bin/env bash
# Builds in build/, saying what it does on standard error: with no arguments everything
# (the core, the extension module into pelorin/, the tests and the benchmarks); with
# arguments only those CMake targets and what they need, e.g. `bash scripts/build.sh _core`
# for the extension alone.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "build: checking the Debian packages (scripts/setup.sh)" >&2
bash scripts/setup.sh
echo "build: configuring with CMake in build/" >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
echo "build: compiling ${*:-everything} ([done/total] steps; a first build takes a few minutes)" >&2
cmake --build build "${targets[@]}" >&2
echo "build: done" >&2
