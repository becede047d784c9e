#!/bin/bash
# Runs every benchmark and prints its figures beside the reference it is measured against.
# Usage: bash benchmarks/run.sh [build-folder]   (default: build/, built in release mode)
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
cd "$top"
if [[ ! -d $build ]]; then
  bash scripts/setup.sh || exit 1
fi
cmake --build "$build" -j "$(nproc)" || exit 1
status=0
for script in benchmarks/*/run.sh; do
  [[ -f $script ]] || continue
  echo "==== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
