#!/usr/bin/env bash
# Builds the core, the extension module (into pelorin/) and the tests, in build/, saying
# what it does on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "build: checking the Debian packages (scripts/setup.sh)" >&2
bash scripts/setup.sh
echo "build: configuring with CMake in build/" >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
echo "build: compiling ([done/total] steps; a first build takes a few minutes)" >&2
cmake --build build >&2
echo "build: done" >&2
