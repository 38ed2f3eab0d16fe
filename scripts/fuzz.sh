#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, AddressSanitizer with UndefinedBehaviorSanitizer)
# and runs each from its seed corpus in fuzz/corpus/, with its dictionary. Any crash, leak,
# timeout or sanitizer report fails the run and leaves the input that caused it in
# build-fuzz/findings/.
#
#   bash scripts/fuzz.sh            the repeatable run of the test command: seed 1 and a
#                                   count of inputs per target (PELORIN_FUZZ_RUNS, default
#                                   40000), not a time, from the seed corpus alone: what it
#                                   tries does not depend on the machine's speed or on
#                                   earlier runs (the targets' own threads still make the
#                                   coverage it steers by vary a little from run to run)
#   bash scripts/fuzz.sh SECONDS    a long run of SECONDS per target with a new random seed,
#                                   printed (PELORIN_FUZZ_SEED=N replays one); new inputs
#                                   are kept in build-fuzz/corpus/ for the next long run, and
#                                   the Python fuzz of pelorin.codec.unpack runs with the
#                                   same seed, for as many rounds as the time buys
#
# Extra arguments go to every target (for example -jobs=2 -workers=2).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
bash scripts/setup.sh
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=address \
  -DPELORIN_FUZZ=ON >/dev/null
cmake --build "$dir"

if [[ -z $seconds ]]; then
  seed=${PELORIN_FUZZ_SEED:-1}
  budget=(-runs="${PELORIN_FUZZ_RUNS:-40000}")
  echo "fuzz: repeatable run, seed $seed, ${budget[0]#-runs=} inputs per target" >&2
else
  seed=${PELORIN_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  budget=(-max_total_time="$seconds")
  echo "fuzz: seed $seed, ${seconds}s per target (replay with PELORIN_FUZZ_SEED=$seed)" >&2
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for dict in fuzz/*.dict; do
  name=$(basename "$dict" .dict)
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are. The
  # repeatable run starts from an empty one each time, so what it finds never depends on
  # earlier runs.
  work=$dir/corpus/$name
  [[ -n $seconds ]] || work=$scratch/$name
  mkdir -p "$work" "$dir/findings/$name"
  echo "fuzz: $name" >&2
  if ! "$dir/fuzz/$name" -seed="$seed" "${budget[@]}" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -dict="$dict" -artifact_prefix="$dir/findings/$name/" -print_final_stats=1 \
      "$@" "$work" "fuzz/corpus/$name" >"$dir/$name.log" 2>&1; then
    tail -n 60 "$dir/$name.log" >&2
    failed+=("$name (seed $seed)")
  else
    grep -E "^stat::number_of_executed_units|^Done" "$dir/$name.log" >&2 || true
  fi
done

# pelorin.codec's packed form is Python: its fuzz test runs in the suite with seed 1, and
# here with this run's seed. It needs the extension that scripts/build.sh puts in pelorin/.
if [[ -n $seconds ]]; then
  if compgen -G "pelorin/_core*.so" >/dev/null; then
    echo "fuzz: pelorin.codec.unpack, seed $seed" >&2
    if ! PELORIN_FUZZ_SEED=$seed PELORIN_FUZZ_ROUNDS=$((seconds * 50 + 300)) \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python/test_codec_unpack_fuzz.py >&2; then
      failed+=("codec_unpack (seed $seed)")
    fi
  else
    echo "fuzz: pelorin.codec.unpack skipped: run scripts/build.sh first" >&2
  fi
fi
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $dir/findings/)" >&2
  exit 1
fi
