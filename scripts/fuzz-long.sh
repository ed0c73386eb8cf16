#!/bin/bash
# Runs the fuzz targets for a long time, all at once, and reports each
# one's executions and whether it found anything.
#   scripts/fuzz-long.sh [SECONDS] [TARGET...]
# SECONDS per target (default 1800); each also stops after FUZZ_RUNS
# executions (default 10000000). TARGET: names as in fuzz/ (route, users,
# ...), default all. Builds build-fuzz/ with clang first. Work folders,
# logs and anything found: build-fuzz/long/<target>/, <target>.log and
# <target>-crash-* (add a crashing input to fuzz/corpus/<target>/ as
# regression-<what> once mended).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-1800}
[ $# -gt 0 ] && shift
RUNS=${FUZZ_RUNS:-10000000}
B=$ROOT/build-fuzz

mkdir -p "$B"
cmake -S "$ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVYS_FUZZ=ON -DVYS_TESTS=OFF -DVYS_BENCH=OFF >"$B/configure.log" 2>&1 || { cat "$B/configure.log"; exit 1; }
cmake --build "$B" --target fuzz_all -j "$(nproc)" || exit 1

if [ $# -gt 0 ]; then
    TARGETS=("$@")
else
    TARGETS=()
    for f in "$ROOT"/fuzz/*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
L=$B/long
mkdir -p "$L"
declare -A PIDS
for t in "${TARGETS[@]}"; do
    exe=$B/fuzz/fuzz_$t
    [ -x "$exe" ] || { echo "no target $t"; exit 1; }
    mkdir -p "$L/$t"
    dict=()
    [ -f "$ROOT/fuzz/dict/$t.dict" ] && dict=(-dict="$ROOT/fuzz/dict/$t.dict")
    "$exe" -max_total_time="$SECS" -runs="$RUNS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
           -artifact_prefix="$L/$t-" "${dict[@]}" "$L/$t" "$ROOT/fuzz/corpus/$t" >"$L/$t.log" 2>&1 &
    PIDS[$t]=$!
done
echo "== running ${TARGETS[*]} for up to ${SECS}s or $RUNS executions each (logs in $L)"

status=0
for t in "${TARGETS[@]}"; do
    wait "${PIDS[$t]}"; rc=$?
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$L/$t.log" | awk '{print $2}')
    secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$L/$t.log" | awk '{print $5}')
    if [ "$rc" = 0 ]; then
        printf '%-10s %12s executions in %ss: no finding\n' "$t" "${execs:-?}" "${secs:-?}"
    else
        status=1
        printf '%-10s FOUND something (exit %s), see %s\n' "$t" "$rc" "$L/$t.log"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz check failed)|artifact_prefix|Test unit written' "$L/$t.log" | head -5
    fi
done
exit $status
