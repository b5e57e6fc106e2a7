#!/usr/bin/env bash
# Builds the libFuzzer target with clang and runs it for a bounded time.
#
# Usage: tests/fuzz/run.sh [SECONDS] [BUILD_DIR]
#   SECONDS    total fuzzing time (default 600)
#   BUILD_DIR  build/ by default; the target is built in BUILD_DIR/fuzz, new
#              corpus entries go to BUILD_DIR/fuzz/corpus (the committed seeds
#              in tests/fuzz/corpus are only read) and crashing inputs to
#              BUILD_DIR/fuzz/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
out=$(mkdir -p "${2:-$root/build}" && cd "${2:-$root/build}" && pwd)
build=$out/fuzz
cxx=${FUZZ_CXX:-clang++-14}

mkdir -p "$build"
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --parallel 1

mkdir -p "$build/corpus" "$build/artifacts"
# Any UBSan report is fatal, like an ASan one. libFuzzer's leak check after
# each new input is off: R keeps what a call allocates until its next garbage
# collection, so nearly every input would stop the world for a heap scan.
# Leaks are the business of `make sanitize`; the check at exit stays, minus
# what R itself keeps or drops.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Short allocation stacks and a smaller quarantine: every search allocates
# many small vectors, and recording 30 frames for each and cycling through
# 256 MB of fresh pages cost a fifth of the time of a run.
export ASAN_OPTIONS=detect_leaks=1:malloc_context_size=8:quarantine_size_mb=64
export LSAN_OPTIONS=suppressions=$root/tools/sanitize/lsan.supp:print_suppressions=0
echo "fuzz: running $build/fuzz_corvel for $seconds s"
# The entropic schedule is off: with the tens of thousands of features these
# inputs reach, its bookkeeping took a quarter of the time of every run.
"$build/fuzz_corvel" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -detect_leaks=0 \
  -entropic=0 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus" "$root/tests/fuzz/corpus"
