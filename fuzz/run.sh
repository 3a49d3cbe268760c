#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang-16 and runs them.
#   fuzz/run.sh BUILD fuzz SECONDS [NAME...]   fuzz each harness for SECONDS, growing its corpus
#                                              (new inputs go to BUILD/corpus/NAME; merge them
#                                              into fuzz/corpus/NAME with `merge`)
#   fuzz/run.sh BUILD merge [NAME...]          minimise fuzz/corpus/NAME plus what fuzzing found
#   fuzz/run.sh BUILD replay                   every committed corpus once (a regression test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
mode=$2
shift 2

if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ] ||
   ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  bash scripts/install-deps.sh --reliability
fi

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" >/dev/null

names=()
for f in fuzz/*_fuzz.cc; do
  n=$(basename "$f" _fuzz.cc)
  names+=("$n")
done

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

case $mode in
  fuzz)
    seconds=${1:-60}
    shift || true
    [ $# -gt 0 ] && names=("$@")
    for n in "${names[@]}"; do
      mkdir -p "$build/corpus/$n" "fuzz/corpus/$n"
      echo "fuzz $n for ${seconds}s"
      "$build/${n}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/${n}-" \
        "$build/corpus/$n" "fuzz/corpus/$n" 2>&1 | grep -E "^(stat::|#[0-9]+ +DONE|==|SUMMARY|.*property failed)" || true
      [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz $n found a failure: see $build/${n}-*" >&2; exit 1; }
    done
    ;;
  merge)
    [ $# -gt 0 ] && names=("$@")
    for n in "${names[@]}"; do
      tmp=$(mktemp -d)
      "$build/${n}_fuzz" -merge=1 -max_len=4096 "$tmp" "fuzz/corpus/$n" "$build/corpus/$n" 2>/dev/null
      rm -rf "fuzz/corpus/$n" && mv "$tmp" "fuzz/corpus/$n" && chmod 755 "fuzz/corpus/$n"
      echo "$n: $(ls "fuzz/corpus/$n" | wc -l) inputs"
    done
    ;;
  replay)
    for n in "${names[@]}"; do
      [ -d "fuzz/corpus/$n" ] || { echo "no corpus for $n" >&2; exit 1; }
      # A slow input is reported beside the logs, never in the source tree.
      "$build/${n}_fuzz" -runs=0 -artifact_prefix="$build/${n}-" "fuzz/corpus/$n" >"$build/replay-$n.log" 2>&1 ||
        { cat "$build/replay-$n.log" >&2; echo "replay $n failed" >&2; exit 1; }
      echo "replay $n: $(ls "fuzz/corpus/$n" | wc -l) inputs ok"
    done
    ;;
  *) echo "usage: $0 BUILD fuzz SECONDS [NAME...] | merge [NAME...] | replay" >&2; exit 2 ;;
esac
