#!/usr/bin/env bash
# Builds the C++ unit tests and the package with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc), runs the C++ tests and the testthat suite,
# and fails on any test failure or sanitizer report.
#
# Usage: tools/sanitize/sanitize.sh TARBALL [BUILD_DIR]
#   The C++ tests are built in BUILD_DIR/asan (default build/asan), the
#   package is installed into BUILD_DIR/asan-lib through a private Makevars
#   file (R_MAKEVARS_USER): the system's and the user's Makevars stay untouched.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$(mkdir -p "${2:-$root/build}" && cd "${2:-$root/build}" && pwd)
build=$out/asan
lib=$out/asan-lib
here=$root/tools/sanitize
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"

# Every sanitizer report ends the process with an error; leaks are checked
# at exit, minus those of R's own start-up and shut-down.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23
export LSAN_OPTIONS=suppressions=$here/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=23

echo "== sanitize: C++ unit tests ($build) =="
cmake -S "$root/tests/cpp" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags -O1" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --parallel 1
(cd "$build" && ctest --output-on-failure)

echo "== sanitize: package ($lib) =="
makevars=$build/Makevars
cat >"$makevars" <<MAKEVARS
CXXFLAGS = -g -O1 $flags
CXX11FLAGS = -g -O1 $flags
CXX14FLAGS = -g -O1 $flags
CXX17FLAGS = -g -O1 $flags
LDFLAGS = $flags
MAKEVARS
rm -rf "$lib"
mkdir -p "$lib"
# The load test would start an R without the sanitizer runtime, which an
# instrumented shared object cannot be loaded into.
R_MAKEVARS_USER=$makevars R CMD INSTALL --no-test-load --library="$lib" "$tarball"
so=$lib/Corvel/libs/Corvel.so
# grep reads all of ldd's output: with -q it could stop at the first match,
# and ldd, killed by SIGPIPE, would fail the pipeline under pipefail.
if ! ldd "$so" | grep libasan >/dev/null; then
  echo "sanitize: $so is not linked against the sanitizer runtime" >&2
  exit 1
fi

echo "== sanitize: testthat suite =="
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
log=$build/testthat.log
# R's front end is a shell script that runs sed and friends: the runtime is
# preloaded into the R binary alone, started with the environment the front
# end gives it (and R drops LD_PRELOAD again for the commands it runs).
readarray -t renv < <(Rscript --vanilla -e 'v <- c("R_HOME", "R_SHARE_DIR",
  "R_INCLUDE_DIR", "R_DOC_DIR", "R_ARCH", "LD_LIBRARY_PATH")
  cat(sprintf("%s=%s", v, Sys.getenv(v)), sep = "\n")')
status=0
(cd "$root" && env "${renv[@]}" R_LIBS="$lib${R_LIBS:+:$R_LIBS}" LD_PRELOAD="$preload" \
  "$(R RHOME)/bin/exec/R" --vanilla --no-echo -f "$here/run-testthat.R" --args "$lib") 2>&1 |
  tee "$log" || status=$?
if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$log"; then
  echo "sanitize: sanitizer reports in $log" >&2
  exit 1
fi
[ "$status" -eq 0 ] || { echo "sanitize: the testthat run failed (status $status)" >&2; exit 1; }
echo "sanitize: no sanitizer report; C++ tests and testthat suite passed"
