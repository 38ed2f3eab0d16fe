#!/usr/bin/env bash
# Builds everything and runs every test: the core's GoogleTest suite through CTest, the
# Python surface through pytest, the types (mypy --strict on the package, stubtest on the
# core's stubs) and the installed-package test. All always run; the exit code says if any
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh || exit 1

failed=()
ctest --test-dir build --output-on-failure -j2 || failed+=(ctest)
/usr/bin/python3 -m mypy --strict pelorin || failed+=(mypy)
/usr/bin/python3 -m mypy.stubtest pelorin._core || failed+=(stubtest)
bash scripts/test-install.sh || failed+=(install)
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || failed+=(pytest)
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "test: failed: ${failed[*]}" >&2
  exit 1
fi
