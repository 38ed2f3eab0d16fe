#!/usr/bin/env bash
# Builds everything and runs every test: the core's GoogleTest suite through CTest, the
# Python surface through pytest, the types (mypy --strict on the package, stubtest on the
# core's stubs) and the installed-package test. All always run; the exit code says if any
# failed.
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
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "test: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test: all passed" >&2
