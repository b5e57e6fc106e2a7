#!/usr/bin/env bash
# Runs the testthat suite against the package installed in LIB under
# `R -d valgrind`, then the C++ unit tests under valgrind, and fails on any
# valgrind error (memcheck) or test failure.
#
# Usage: tools/sanitize/valgrind.sh [LIB] [BUILD_DIR]
#   The C++ tests are built with optimisation and debug information (-O2 -g,
#   as fast under memcheck as it allows) in BUILD_DIR/valgrind (default
#   build/valgrind);
#   the logs go there too.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
lib=$(cd "${1:-$root/build/lib}" && pwd)
out=$(mkdir -p "${2:-$root/build}" && cd "${2:-$root/build}" && pwd)
build=$out/valgrind
here=$root/tools/sanitize
mkdir -p "$build"

# Exit status 42 marks valgrind errors, apart from a test's own failure.
vgargs="--error-exitcode=42 --leak-check=no --track-origins=yes --suppressions=$here/valgrind.supp"

echo "== valgrind: testthat suite =="
status=0
(cd "$root" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
  R -d valgrind --debugger-args="$vgargs --log-file=$build/testthat.vg.log" --vanilla \
  --no-echo -f "$here/run-testthat.R" --args "$lib") || status=$?
grep -E 'ERROR SUMMARY' "$build/testthat.vg.log" || true
[ "$status" -ne 42 ] || { echo "valgrind: errors in the testthat run, see $build/testthat.vg.log" >&2; exit 1; }
[ "$status" -eq 0 ] || { echo "valgrind: the testthat run failed (status $status)" >&2; exit 1; }

echo "== valgrind: C++ unit tests =="
cmake -S "$root/tests/cpp" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --parallel 1
status=0
valgrind $vgargs --log-file="$build/cpp.vg.log" "$build/corvel_tests" || status=$?
grep -E 'ERROR SUMMARY' "$build/cpp.vg.log" || true
[ "$status" -ne 42 ] || { echo "valgrind: errors in the C++ tests, see $build/cpp.vg.log" >&2; exit 1; }
[ "$status" -eq 0 ] || { echo "valgrind: the C++ tests failed (status $status)" >&2; exit 1; }
echo "valgrind: no error; testthat suite and C++ tests passed"
