#!/usr/bin/env bash
# Builds the tests with one sanitizer set in a build folder of its own and runs them.
#   scripts/sanitizers/run.sh asan JOBS   ASan + UBSan (no recovery), the whole suite
#   scripts/sanitizers/run.sh tsan JOBS   TSan, the suites listed in tsan-tests.txt
# A report in a test binary fails that test. Servers that integration tests start write their
# reports to <build>/sanitizer-logs instead (no test sees their exit status), and any file found
# there afterwards fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
kind=$1
jobs=${2:-$(nproc)}
here=$PWD/scripts/sanitizers

# -O0 -g1: the sanitizers see everything at -O0, and line tables are all their reports need;
# compiling is about three times faster than at -O1 with full debug information.
# UBSan checks the server's code; test files (over half of the build) are compiled
# with ASan alone, which spares most of what UBSan adds to the build's time.
testFlags=""
subset=""
case $kind in
  asan)
    flags="-O0 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    link="-fsanitize=address,undefined"
    testFlags="-fno-sanitize=undefined"
    ;;
  tsan)
    flags="-O0 -g1 -fsanitize=thread"
    link="-fsanitize=thread"
    subset=$(bash "$here/tsan-regex.sh" files "$here/tsan-tests.txt")
    ;;
  *) echo "usage: $0 asan|tsan [jobs]" >&2; exit 2 ;;
esac
build=build-$kind
logs=$PWD/$build/sanitizer-logs

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DZM_TEST_FLAGS="$testFlags" -DZM_TEST_SUBSET="$subset" >/dev/null
# Only test binaries (and the server the integration tests start); no benchmarks.
if [ "$kind" = tsan ]; then
  targets=$(bash "$here/tsan-regex.sh" targets "$here/tsan-tests.txt")
else
  targets=$(cmake --build "$build" --target help | sed -n 's/^\(zm_[a-z]*_tests\|integration_tests\|zemlo\): .*/\1/p')
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets
rm -rf "$logs" && mkdir -p "$logs"

export ASAN_OPTIONS="detect_leaks=1:log_exe_name=1:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_exe_name=1:log_path=$logs/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_exe_name=1:log_path=$logs/tsan"

select=()
if [ "$kind" = tsan ]; then
  select=(-R "$(bash "$here/tsan-regex.sh" regex "$here/tsan-tests.txt")")
else
  # Binaries that were not built have a placeholder test of this name.
  select=(-E "_NOT_BUILT")
fi
# Most tests wait on timers, sockets and child processes, so twice as many as cores run well.
rc=0
(cd "$build" && ctest --output-on-failure -j "$((jobs * 2))" --timeout 900 "${select[@]}") || rc=$?
bash "$here/check-logs.sh" "$logs" || rc=1
exit $rc
