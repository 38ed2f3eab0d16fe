#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, AddressSanitizer with UndefinedBehaviorSanitizer)
# and runs each for SECONDS seconds (default 20) from its seed corpus in fuzz/corpus/, with
# its dictionary. Any crash, leak, timeout or sanitizer report fails the run and leaves the
# input that caused it in build-fuzz/findings/. A longer run: `bash scripts/fuzz.sh 3600`.
# Extra arguments go to every target (for example -jobs=2 -workers=2).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
bash scripts/setup.sh
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=address \
  -DPELORIN_FUZZ=ON >/dev/null
cmake --build "$dir"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for dict in fuzz/*.dict; do
  name=$(basename "$dict" .dict)
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  work=$dir/corpus/$name
  mkdir -p "$work" "$dir/findings/$name"
  echo "fuzz: $name for ${seconds}s" >&2
  if ! "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -dict="$dict" -artifact_prefix="$dir/findings/$name/" -print_final_stats=1 \
      "$@" "$work" "fuzz/corpus/$name" >"$dir/$name.log" 2>&1; then
    tail -n 60 "$dir/$name.log" >&2
    failed+=("$name")
  else
    grep -E "^stat::number_of_executed_units|^Done" "$dir/$name.log" >&2 || true
  fi
done
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $dir/findings/)" >&2
  exit 1
fi
