#!/bin/sh
# Runs the libFuzzer targets, all at once, from the clang build with AddressSanitizer and UBSan
# that also runs the C++ units under the sanitizers (build/sanitize, set up by the Makefile).
#   make fuzz                            fuzz each target for FUZZ_SECONDS, keeping what it finds in
#                                        build/fuzz/corpus/<target> (seeds: fuzz/corpus/<target>)
#   sh fuzz/run.sh SECONDS [TARGET...]   the same, once the build is set up
#   sh fuzz/run.sh --smoke SECONDS       a short fixed-seed run of every target from its seeds
# A failing input is saved as build/fuzz/artifacts/<target>-crash-*; replay it with
#   build/sanitize/fuzz/fuzz_<target> build/fuzz/artifacts/<target>-crash-...
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/sanitize"
out_root="$root/build/fuzz"
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
secs=${1:-60}
[ $# -gt 0 ] && shift
targets="$*"
[ -n "$targets" ] || targets=$(ls "$root/fuzz/corpus")

if [ ! -f "$build/build.ninja" ]; then
  echo "fuzz: $build is not set up; run 'make fuzz' or 'make fuzz-smoke'" >&2
  exit 1
fi
mkdir -p "$out_root"
ninja -C "$build" fuzzers >"$out_root/compile.log" 2>&1 || { tail -50 "$out_root/compile.log"; exit 1; }

mkdir -p "$out_root/artifacts" "$out_root/logs"
for t in $targets; do
  case $t in
    regex_compile) extra="-max_len=256 -dict=$root/fuzz/regex.dict" ;;
    config_json) extra="-max_len=2048 -dict=$root/fuzz/json.dict" ;;
    range_proof_verify) extra="-max_len=256" ;;
    *) extra="-max_len=4096" ;;
  esac
  if [ $smoke = 1 ]; then
    # A fresh output folder, so that nothing is written into the tree's seeds.
    out="$out_root/smoke/$t"
    rm -rf "$out"
    extra="$extra -seed=1"
  else
    out="$out_root/corpus/$t"
  fi
  mkdir -p "$out"
  log="$out_root/logs/$t.log"
  # shellcheck disable=SC2086
  ( "$build/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$out_root/artifacts/$t-" $extra "$out" "$root/fuzz/corpus/$t" >"$log" 2>&1
    echo $? >"$log.status" ) &
done
wait

status=0
for t in $targets; do
  log="$out_root/logs/$t.log"
  if [ "$(cat "$log.status")" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -n 's/.*cov: \([0-9]*\).*ft: \([0-9]*\).*corp: \([0-9]*\).*/cov \1, ft \2, corpus \3/p')
    echo "fuzz $t: ${runs:-?} runs in ${secs}s, $cov"
  else
    tail -40 "$log"
    echo "fuzz $t: FAILED (log $log; input in $out_root/artifacts/)"
    status=1
  fi
done
exit $status
