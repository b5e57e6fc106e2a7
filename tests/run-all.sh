#!/usr/bin/env bash
# Runs both test suites against the package installed in LIB and prints, as
# its last line, "N passed, N failed" summed over the two suites.
#
# The unit counted is one test case: a GoogleTest TEST in the C++ suite, a
# test_that() block in the R suite (a block fails if any expectation in it
# fails or it errors; empty or skip()ped blocks count as skipped). A suite
# that fails to build, crashes before reporting, or runs no test counts as one
# failure, so the exit status is non-zero exactly when "failed" is not zero.
#
# Usage: tests/run-all.sh [LIB] [BUILD_DIR]
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(cd "${1:-$root/build/lib}" 2>/dev/null && pwd) ||
  { echo "run-all: no package library at ${1:-$root/build/lib} (run make install)" >&2; exit 1; }
out=$(mkdir -p "${2:-$root/build}" && cd "${2:-$root/build}" && pwd)
build=$out/cpp
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

passed=0 failed=0 skipped=0

# add SUITE PASSED FAILED SKIPPED
add() {
  echo "$1: $2 passed, $3 failed, $4 skipped"
  if [ $(($2 + $3)) -eq 0 ]; then
    echo "$1: ran no test" >&2
    failed=$((failed + 1))
  fi
  passed=$((passed + $2)) failed=$((failed + $3)) skipped=$((skipped + $4))
}

# xml_sum NAME FILE: sum of attribute NAME over the <testsuite> elements of a
# GoogleTest XML report (0 if absent)
xml_sum() {
  grep -o '<testsuite [^>]*' "$2" | grep -o " $1=\"[0-9]*\"" | grep -o '[0-9]\+' |
    awk '{ n += $1 } END { print n + 0 }'
}

echo "== C++ unit tests (GoogleTest) =="
mkdir -p "$build"
xml=$build/corvel_tests.xml
rm -f "$xml"
if ! cmake -S "$root/tests/cpp" -B "$build" -DCMAKE_BUILD_TYPE=Debug >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "C++ tests: cmake configure failed" >&2
  failed=$((failed + 1))
elif echo "C++ tests: building (log: $build/build.log)" &&
     ! cmake --build "$build" --parallel "$jobs" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "C++ tests: build failed" >&2
  failed=$((failed + 1))
else
  (cd "$build" && ctest --output-on-failure)
  ctest_rc=$?
  if [ -f "$xml" ]; then
    t=$(xml_sum tests "$xml") f=$(xml_sum failures "$xml") e=$(xml_sum errors "$xml")
    d=$(xml_sum disabled "$xml") s=$(xml_sum skipped "$xml")
    add "C++ tests" $((t - f - e - d - s)) $((f + e)) $((d + s))
    if [ "$ctest_rc" -ne 0 ] && [ $((f + e)) -eq 0 ]; then
      echo "C++ tests: ctest failed although no test case did" >&2
      failed=$((failed + 1))
    fi
  else
    echo "C++ tests: no report written (the test executable crashed?)" >&2
    failed=$((failed + 1))
  fi
fi

echo "== R tests (testthat) =="
log=$out/testthat.log
(cd "$root" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
  lib <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1]][1]
  suppressPackageStartupMessages({
    library(testthat)
    library(Corvel, lib.loc = lib)
  })
  res <- as.data.frame(test_dir("tests/testthat", package = "Corvel",
                                load_package = "installed",
                                reporter = "summary", stop_on_failure = FALSE,
                                stop_on_warning = FALSE))
  bad <- res$failed > 0 | res$error
  skip <- !bad & res$skipped
  cat(sprintf("\nCOUNTS %d %d %d\n", sum(!bad & !skip), sum(bad), sum(skip)))
') 2>&1 | tee "$log"
counts=$(grep '^COUNTS ' "$log" | tail -n 1)
if [ -n "$counts" ]; then
  set -- $counts
  add "R tests" "$2" "$3" "$4"
else
  echo "R tests: testthat did not run" >&2
  failed=$((failed + 1))
fi

if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
