#!/usr/bin/env bash
# The main job: build what the demonstration needs (the extension module, not the tests
# or benchmarks; scripts/test.sh builds those), showing its progress, then run it: one
# workload with plain NumPy, in a pelorin.Runtime and in pelorin.transparent, side by side.
# Arguments go to the demo, e.g. `bash scripts/run.sh --data 2GiB --out /tmp/demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh _core
exec /usr/bin/python3 -m pelorin demo "$@"
