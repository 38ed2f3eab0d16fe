#!/usr/bin/env bash
# Builds everything and runs every test: the core's GoogleTest suite through CTest, the
# Python surface through pytest, the types (mypy --strict on the package, stubtest on the
# core's stubs), the installed-package test, and the sanitizer and fuzz runs. All always
# run; the exit code says if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh || exit 1

failed=()
echo "test: the core's tests (ctest)" >&2
ctest --test-dir build --output-on-failure -j2 || failed+=(ctest)
echo "test: types (mypy --strict on the package)" >&2
/usr/bin/python3 -m mypy --strict pelorin || failed+=(mypy)
echo "test: the core's stubs (stubtest)" >&2
/usr/bin/python3 -m mypy.stubtest pelorin._core || failed+=(stubtest)
echo "test: the installed package (pip install into a virtual environment)" >&2
bash scripts/test-install.sh || failed+=(install)
echo "test: the Python tests (pytest)" >&2
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || failed+=(pytest)
# Reliability: the core's tests under both sanitizers (with injected faults under
# AddressSanitizer), the Python suite against a sanitized extension, then the fuzz targets
# over a fixed seed and count of inputs (about half a minute). Each part says how long it
# took.
timed() {
  local start=$SECONDS
  "$@"
  local rc=$?
  echo "test: ${1##*/} ${*:2} took $((SECONDS - start)) s" >&2
  return $rc
}
timed bash scripts/sanitize.sh address || failed+=(asan)
timed bash scripts/sanitize.sh thread || failed+=(tsan)
timed bash scripts/sanitize-python.sh || failed+=(asan-python)
timed bash scripts/fuzz.sh || failed+=(fuzz)
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "test: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test: all passed" >&2
