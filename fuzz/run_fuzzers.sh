#!/usr/bin/env bash
# Short bounded fuzz run of every harness of a clang build, from its corpus (left as it
# is: new inputs go to a scratch folder). A crash fails the run and keeps the input. The
# seed is fixed (KV_FUZZ_SEED, default 1), so a failure shows again on the same code.
# Usage: fuzz/run_fuzzers.sh BUILD_DIR [SECONDS_PER_HARNESS]
set -euo pipefail
build=$1
seconds=${2:-12}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kv-fuzz-run-XXXXXX)
status=0
passed=0
failed=0
pids=()
names=()
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  harness="$build/fuzz/$name"
  if [[ ! -x $harness ]]; then
    echo "fuzz: $harness was not built" >&2
    failed=$((failed + 1))
    status=1
    continue
  fi
  mkdir -p "$work/$name"
  "$harness" -seed="${KV_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=25 -artifact_prefix="$work/$name-" \
    "$work/$name" "$corpus" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    printf 'fuzz %-22s %s\n' "$name" "$(grep -Eo '(INITED|DONE) +cov: [0-9]+ ft: [0-9]+' "$work/$name.log" | tr -s ' ' | paste -sd' ' -)"
  else
    echo "fuzz $name FAILED; inputs kept in $work" >&2
    tail -n 40 "$work/$name.log" >&2
    failed=$((failed + 1))
    status=1
  fi
done
echo "fuzz: $passed passed, $failed failed"
if [[ $status -eq 0 ]]; then rm -rf "$work"; fi
exit $status
