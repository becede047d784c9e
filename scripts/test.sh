#!/bin/bash
# Sets up, builds and runs every test: the normal build, the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded run of each fuzzer.
#   FUZZ_SECONDS=n   seconds per fuzzer (default 30)
#   SKIP_SANITIZE=1  leave out the sanitizer build (quick local runs)
#   SKIP_FUZZ=1      leave out the fuzzers
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
jobs=$(nproc)
failed=0
start=$SECONDS

bash scripts/setup.sh || exit 1

echo "== tests (normal build)"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 || failed=1

if [[ -z ${SKIP_SANITIZE:-} ]]; then
  echo "== tests (sanitizer build)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVALDRIMO_SANITIZE=ON \
    -DVALDRIMO_BENCHMARKS=OFF >/dev/null &&
    cmake --build build-asan -j "$jobs" || exit 1
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 || failed=1
fi

if [[ -z ${SKIP_FUZZ:-} ]]; then
  echo "== fuzzers (clang, sanitizers)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVALDRIMO_FUZZ=ON -DFUZZ_SECONDS="${FUZZ_SECONDS:-30}" >/dev/null &&
    cmake --build build-fuzz -j "$jobs" --target fuzzers || exit 1
  ctest --test-dir build-fuzz -j "$jobs" -L fuzz --output-on-failure || failed=1
fi

echo "== done in $((SECONDS - start)) s"
exit $failed
