#!/usr/bin/env bash
# Builds everything and runs every test: the core's GoogleTest suite through CTest, the
# Python surface through pytest, the types (mypy --strict on the package, stubtest on the
# core's stubs), the installed-package test, and the sanitizer and fuzz runs. All always
# run; the exit code says if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh || exit 1

failed=()
ctest --test-dir build --output-on-failure -j2 || failed+=(ctest)
/usr/bin/python3 -m mypy --strict pelorin || failed+=(mypy)
/usr/bin/python3 -m mypy.stubtest pelorin._core || failed+=(stubtest)
bash scripts/test-install.sh || failed+=(install)
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || failed+=(pytest)
# Reliability: the core's tests under both sanitizers (with injected faults under
# AddressSanitizer), the Python suite against a sanitized extension, then the fuzz targets
# for about a minute in all. Each part says how long it took.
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
timed bash scripts/fuzz.sh 20 || failed+=(fuzz)
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "test: failed: ${failed[*]}" >&2
  exit 1
fi
