#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a bounded time,
# starting from the seed corpus kept in the repository.  New inputs go to
# build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts/<target>.
#
#   scripts/fuzz.sh [-t SECONDS] [TARGET...]
#
# Targets: undi_api_entry receive_frame extract_config route_config (all by
# default), 60 seconds each by default.  One line per target:
#   fuzz <target>: <executions> executions in <seconds> s, <corpus> inputs, ok|CRASH (<artifact>)
# The exit status is non-zero when a target crashed or could not be built.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
if [ "${1:-}" = "-t" ]; then
  seconds=$2
  shift 2
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(undi_api_entry receive_frame extract_config route_config)

fuzz=$repo/build/fuzz
seeds=$repo/CorvalinthUndiPkg/Test/Fuzz/corpus
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f "$fuzz/CMakeCache.txt" ] && generator=()
if ! { cmake -S "$repo" -B "$fuzz" "${generator[@]}" -DTARN_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build "$fuzz" --target fuzzers -j "$(nproc)"; } >"$fuzz.log" 2>&1; then
  tail -n 30 "$fuzz.log"
  echo "fuzz: build failed (log: build/fuzz.log)"
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  binary=$fuzz/CorvalinthUndiPkg/Test/Fuzz/fuzz_$target
  corpus=$fuzz/corpus/$target artifacts=$fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  options=()
  case $target in
    extract_config|route_config) options+=(-dict="$repo/CorvalinthUndiPkg/Test/Fuzz/config.dict") ;;
  esac
  log=$fuzz/$target.log
  "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${options[@]}" "$corpus" "$seeds/$target" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  inputs=$(find "$corpus" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    echo "fuzz $target: ${runs:-0} executions in $seconds s, $inputs inputs, ok"
  else
    status=1
    artifact=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
    grep -m 5 -E 'ERROR:|runtime error|fuzz harness:|platform complaint|assertion ' "$log"
    echo "fuzz $target: ${runs:-0} executions in $seconds s, $inputs inputs, CRASH (${artifact:-see $log})"
  fi
done
exit $status
