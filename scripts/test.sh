#!/bin/bash
# Builds the two trees and runs the whole test suite in both:
#   build/       RelWithDebInfo
#   build-asan/  Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# and, beside them, the fuzz targets (clang, libFuzzer) over their corpora:
#   build-fuzz/  ctest -L fuzz (a few seconds of new inputs per target)
# Exits non-zero when a build or a test fails.  Run as root (the end-to-end
# tests start test hosts in namespaces).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
TEST_TIMEOUT=${VYS_TEST_TIMEOUT:-300}

bash scripts/deps.sh || exit 1

configure_and_build() {   # dir, cmake options...
    local dir=$1; shift
    mkdir -p "$ROOT/$dir"
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >"$ROOT/$dir/build.log" 2>&1 &&
        cmake --build "$ROOT/$dir" -j "$JOBS" >>"$ROOT/$dir/build.log" 2>&1
}

# Each tree's tests run in their own network and IPC namespaces, so the two
# runs cannot meet on a loopback port or a queue key, and nothing reaches
# the machine's network.
run_tests() {   # dir, ctest options...
    local dir=$1; shift
    unshare --net --ipc -- sh -c 'ip link set lo up && exec "$@"' sh \
        ctest --test-dir "$ROOT/$dir" -j "$JOBS" --timeout "$TEST_TIMEOUT" \
              --output-on-failure --no-tests=error "$@" >"$ROOT/$dir/test.log" 2>&1
}

# The fuzz tree builds only the fuzz targets (and what they compile in).
configure_and_build_fuzz() {
    local dir=build-fuzz
    mkdir -p "$ROOT/$dir"
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DVYS_FUZZ=ON -DVYS_TESTS=OFF -DVYS_BENCH=OFF >"$ROOT/$dir/build.log" 2>&1 &&
        cmake --build "$ROOT/$dir" --target fuzz_all -j "$JOBS" >>"$ROOT/$dir/build.log" 2>&1
}

start=$(date +%s)
echo "== building build/, build-asan/ and build-fuzz/ ($JOBS jobs each)"
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo & b1=$!
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DVYS_SANITIZE=ON & b2=$!
configure_and_build_fuzz & b3=$!
wait $b1; rc1=$?
wait $b2; rc2=$?
wait $b3; rc3=$?
for d in build build-asan build-fuzz; do
    rc=$rc1; [ $d = build-asan ] && rc=$rc2; [ $d = build-fuzz ] && rc=$rc3
    if [ "$rc" != 0 ]; then
        echo "== $d: build FAILED"
        tail -n 80 "$ROOT/$d/build.log"
    fi
done
[ "$rc1" = 0 ] && [ "$rc2" = 0 ] && [ "$rc3" = 0 ] || exit 1
echo "== built in $(( $(date +%s) - start ))s"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_tests build & t1=$!
run_tests build-asan & t2=$!
run_tests build-fuzz -L fuzz & t3=$!
wait $t1; rc1=$?
wait $t2; rc2=$?
wait $t3; rc3=$?

status=0
for d in build build-asan build-fuzz; do
    rc=$rc1; [ $d = build-asan ] && rc=$rc2; [ $d = build-fuzz ] && rc=$rc3
    echo "== tests in $d/"
    cat "$ROOT/$d/test.log"
    [ "$rc" = 0 ] || status=1
done
echo "== done in $(( $(date +%s) - start ))s: build/ $([ $rc1 = 0 ] && echo passed || echo FAILED), build-asan/ $([ $rc2 = 0 ] && echo passed || echo FAILED), build-fuzz/ $([ $rc3 = 0 ] && echo passed || echo FAILED)"
for d in build build-asan build-fuzz; do
    echo "$d/:"
    grep -E '^[0-9]+% tests passed|^Total Test time' "$ROOT/$d/test.log" || echo "no test summary (see $d/test.log)"
done
exit $status
