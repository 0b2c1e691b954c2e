#!/bin/sh
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one.
#   sh fuzz/run.sh SECONDS [TARGET...]   fuzz each target for SECONDS, keeping what it finds in
#                                        build/fuzz/corpus/<target> (seeds: fuzz/corpus/<target>)
#   sh fuzz/run.sh --smoke SECONDS       a short fixed-seed run of every target from its seeds
# A failing input is saved as build/fuzz/artifacts/<target>-crash-*; replay it with
#   build/fuzz/fuzz/fuzz_<target> build/fuzz/artifacts/<target>-crash-...
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
secs=${1:-60}
[ $# -gt 0 ] && shift
targets="$*"
[ -n "$targets" ] || targets=$(ls "$root/fuzz/corpus")

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ meson setup "$build" -Dfuzz=true -Dpython_module=false -Dunit_tests=disabled \
    -Dbuildtype=debugoptimized -Db_ndebug=false >"$root/build/fuzz-setup.log" 2>&1 ||
    { cat "$root/build/fuzz-setup.log"; exit 1; }
fi
ninja -C "$build" fuzzers >"$build/compile.log" 2>&1 || { tail -50 "$build/compile.log"; exit 1; }

mkdir -p "$build/artifacts" "$build/logs"
status=0
for t in $targets; do
  case $t in
    regex_compile) extra="-max_len=256 -dict=$root/fuzz/regex.dict" ;;
    config_json) extra="-max_len=2048 -dict=$root/fuzz/json.dict" ;;
    range_proof_verify) extra="-max_len=256" ;;
    *) extra="-max_len=4096" ;;
  esac
  if [ $smoke = 1 ]; then
    # A fresh output folder, so that nothing is written into the tree's seeds.
    out="$build/smoke/$t"
    rm -rf "$out"
    extra="$extra -seed=1"
  else
    out="$build/corpus/$t"
  fi
  mkdir -p "$out"
  log="$build/logs/$t.log"
  # shellcheck disable=SC2086
  if "$build/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" $extra "$out" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -n 's/.*cov: \([0-9]*\).*ft: \([0-9]*\).*corp: \([0-9]*\).*/cov \1, ft \2, corpus \3/p')
    echo "fuzz $t: ${runs:-?} runs in ${secs}s, $cov"
  else
    tail -40 "$log"
    echo "fuzz $t: FAILED (log $log; input in $build/artifacts/)"
    status=1
  fi
done
exit $status
