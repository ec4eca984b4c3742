#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS each (default 60), each from its seed
# corpus in tests/fuzz/corpus/<target> and its growing corpus in the build
# tree. Fails on the first finding; the input that found it is left in
# <build>/fuzz-findings/ (keep it as tests/fuzz/regressions/<target>/<name>).
# FUZZ_JOBS (default 1): fuzzing processes per target, side by side on one
# corpus (libFuzzer's fork mode); a timeout or running out of memory in any
# of them is a finding, as in a single process.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"settings bus answers"}
jobs=${FUZZ_JOBS:-1}
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-fork="$jobs" -ignore_timeouts=0 -ignore_ooms=0)

for target in $targets; do
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings"
  mkdir -p "$corpus" "$findings"
  echo "=== fuzzing $target for $seconds s"
  # -max_len: the inputs that reach every decoded case are small; the
  # settings target also refuses larger ones (see there).
  # The bus target keeps one core across inputs, whose caches (queue nodes,
  # table buckets) make an input that allocates more than it frees the rule:
  # libFuzzer's leak check would then rescan the whole heap after most
  # inputs (60 % of the run). What that core can leak, payload copies and
  # everything its residue names, is checked after every input instead.
  leaks=1
  [ "$target" = bus ] && leaks=0
  status=0
  "$build/tests/fuzz_$target" "${parallel[@]}" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
    -rss_limit_mb=4096 -detect_leaks=$leaks -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$corpus" "tests/fuzz/corpus/$target" 2>"$build/fuzz-$target.log" || status=$?
  if [ "$jobs" -gt 1 ]; then
    # The last progress line counts the executions of every process.
    grep -E '^#[0-9]+: ' "$build/fuzz-$target.log" | tail -n 1 || true
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$build/fuzz-$target.log" || true
  fi
  if [ $status -ne 0 ]; then
    tail -n 60 "$build/fuzz-$target.log"
    echo "fuzz target $target: finding (exit $status), input in $findings/" >&2
    exit 1
  fi
done
