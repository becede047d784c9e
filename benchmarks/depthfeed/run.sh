#!/bin/bash
# depthfeed: JPEG encoding beside plain libjpeg-turbo, and frame -> image0 latency, sustained
# rate and memory end to end (needs root: depthfeed runs in the test kit's sandbox).
# Usage: benchmarks/depthfeed/run.sh <build-folder> [-seconds=S]
set -uo pipefail
build="$(cd "${1:?usage: run.sh <build-folder> [-seconds=S]}" && pwd)"
shift
encode="$build/benchmarks/depthfeed/depthfeed_encodebench"
feed="$build/benchmarks/depthfeed/depthfeed_feedbench"
for f in "$encode" "$feed"; do
  [[ -x $f ]] || { echo "missing $f (build it first)" >&2; exit 1; }
done

echo "960x540 JPEG at quality 90 (reference: plain libjpeg-turbo on the same frame)"
"$encode" --benchmark_min_time=2 || exit 1
if [[ $(id -u) -ne 0 ]]; then
  echo "end to end: left out (run as root: depthfeed runs in a private mount namespace)"
  exit 0
fi
"$feed" "$@"
