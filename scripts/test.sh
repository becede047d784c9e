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

# A checkout works in any folder, also below the folders a sandbox binds over (/tmp, /var/log):
# a copy of this checkout's files below /tmp builds the programs and runs a few process-level
# tests of them there.
echo "== process-level tests from a checkout below /tmp"
clone=$(mktemp -d /tmp/valdrimo-clone.XXXXXX)
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    tar -C "$top" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$clone" -xf -
else
  tar -C "$top" --exclude='./build*' -cf - . | tar -C "$clone" -xf -
fi
cloned_tests=(tests/support/support_log_test tests/drivecore/drivecore_commandline_tests
  tests/busprobe/busprobe_test tests/yawsense/yawsense_test)
if cmake -S "$clone" -B "$clone/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVALDRIMO_BENCHMARKS=OFF >/dev/null &&
  cmake --build "$clone/build" -j "$jobs" --target "${cloned_tests[@]##*/}" >/dev/null; then
  for t in "${cloned_tests[@]}"; do
    "$clone/build/$t" --gtest_brief=1 || failed=1
  done
else
  echo "the checkout below /tmp did not build" >&2
  failed=1
fi
rm -rf "$clone"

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
