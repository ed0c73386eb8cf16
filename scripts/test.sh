#!/bin/bash
# Builds three trees and runs the tests of each:
#   build/       RelWithDebInfo: every test
#   build-asan/  Debug with AddressSanitizer and UndefinedBehaviorSanitizer: every test
#   build-fuzz/  clang and libFuzzer: the fuzz targets over their corpora
#                (ctest -L fuzz, a few seconds of new inputs per target)
# Prints a summary per tree (run, passed, failed, skipped with the reason) and
# the output of each failed test; the full logs stay in each tree (build.log,
# test.log, junit.xml).  Exits non-zero when a build or a test fails.  Run as
# root (the end-to-end tests start test hosts in namespaces).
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
              --output-on-failure --no-tests=error --output-junit "$ROOT/$dir/junit.xml" \
              "$@" >"$ROOT/$dir/test.log" 2>&1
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

# One tree's summary from its JUnit file: counts, each skipped test with the
# line that gives its reason, each failed test with its output.
summarise() {   # dir
    local dir=$1 junit=$ROOT/$1/junit.xml
    if [ ! -s "$junit" ]; then
        echo "$dir/: no test results; see $dir/test.log"
        tail -n 40 "$ROOT/$dir/test.log"
        return
    fi
    awk -v dir="$dir" -v keep=150 '
        function unxml(t) { gsub(/&lt;/, "<", t); gsub(/&gt;/, ">", t); gsub(/&quot;/, "\"", t);
                            gsub(/&apos;/, "\047", t); gsub(/&amp;/, "\\&", t); return t }
        /<testcase / {
            match($0, /name="[^"]*"/); name = unxml(substr($0, RSTART + 6, RLENGTH - 7))
            match($0, /status="[^"]*"/); st = substr($0, RSTART + 8, RLENGTH - 9)
            bad = (st != "run" && st != "notrun" && st != "disabled")
            run++; n = 0; why = ""; inout = 0; next_is_why = 0
            if (st == "run") passed++; else if (bad) failed++; else skipped++
        }
        /<system-out>/ { inout = 1; sub(/.*<system-out>/, "") }
        inout {
            line = unxml($0)
            if (line ~ /<\/system-out>/) { sub(/<\/system-out>.*/, "", line); inout = 0 }
            if (next_is_why && why == "") why = line
            next_is_why = (line ~ /: Skipped$/)
            if (bad) out[n++ % keep] = line
        }
        /<\/testcase>/ {
            if (bad) {
                fails = fails sprintf("  FAILED %s (%s)%s:\n", name, st,
                                      n > keep ? sprintf(", last %d lines of its output", keep) : "")
                for (i = (n > keep ? n - keep : 0); i < n; i++) fails = fails "    " out[i % keep] "\n"
            } else if (st != "run")
                skips = skips sprintf("  skipped %s: %s\n", name, why == "" ? "(no reason given)" : why)
        }
        END {
            printf "%s/: %d tests, %d passed, %d failed, %d skipped (full log: %s/test.log)\n",
                   dir, run, passed, failed, skipped, dir
            printf "%s%s", skips, fails
        }' "$junit"
}

status=0
for d in build build-asan build-fuzz; do
    rc=$rc1; [ $d = build-asan ] && rc=$rc2; [ $d = build-fuzz ] && rc=$rc3
    summarise "$d"
    [ "$rc" = 0 ] || status=1
done
echo "== done in $(( $(date +%s) - start ))s: build/ $([ $rc1 = 0 ] && echo passed || echo FAILED), build-asan/ $([ $rc2 = 0 ] && echo passed || echo FAILED), build-fuzz/ $([ $rc3 = 0 ] && echo passed || echo FAILED)"
exit $status
