#!/usr/bin/env bash
# Runs the Python test suite against an extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-address/, shared with `scripts/sanitize.sh address`).
# The interpreter is not instrumented, so the sanitizer runtime is preloaded. Any report
# fails the run. Arguments replace the default `tests/python` (paths inside the copy), e.g.
# `scripts/sanitize-python.sh tests/python/test_codec.py`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build-address
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=address \
  -DPELORIN_SANITIZE_PYTHON=ON -DPELORIN_FAULT_INJECTION=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$dir" --target _core _pelorin_testhooks

# A copy of the package and its tests beside the instrumented module: the tests import the
# package from the tree they sit in, and the source tree keeps its own release module.
tree=$dir/tree
mkdir -p "$tree"
module=$(find "$tree/pelorin" -maxdepth 1 -name '_core*.so' -print -quit)
rm -rf "$tree/tests" "$tree/docs" "$tree/scripts"
find "$tree/pelorin" -mindepth 1 ! -name '_core*.so' -delete
find pelorin -maxdepth 1 -type f ! -name '*.so' -exec cp {} "$tree/pelorin/" \;
[[ -n $module ]] || { echo "sanitize-python: no instrumented module built" >&2; exit 1; }
cp -r tests docs scripts README.md pyproject.toml "$tree/"

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
report=$(mktemp -d)
trap 'rm -rf "$report"' EXIT
# The interpreter keeps much of what it allocates until exit and NumPy caches more, so
# leak reports from a whole Python run are noise: leak checking stays off here (the core's
# tests and the fuzz targets check leaks). Reports go to files as well as the terminal, so
# a report from a child interpreter that a test expected to fail is still seen.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:detect_stack_use_after_return=0:log_path=$report/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$report/ubsan
export LD_PRELOAD="$libasan $libubsan"
export PELORIN_BUILD_DIR=$PWD/$dir
# Tests whose subject the sanitizer changes (its allocator reports impossible requests
# itself, its heap grows mappings of its own) look at this.
export PELORIN_SANITIZER=address
status=0
# Left out here: the Dask cluster run (minutes of benchmark in processes of its own) and the
# demo's budget check (the sanitizer's shadow memory counts in every resident figure).
skip=(--ignore=tests/python/test_dask_cluster.py
      --deselect=tests/python/test_demo.py::test_the_three_ways_agree_and_stay_within_their_budgets)
(cd "$tree" && /usr/bin/python3 -X faulthandler -m pytest -q -p no:cacheprovider "${skip[@]}" \
  "${@:-tests/python}") || status=$?
unset LD_PRELOAD
if compgen -G "$report/*" >/dev/null; then
  cat "$report"/* >&2
  echo "sanitize-python: sanitizer reports above" >&2
  status=1
fi
exit $status
