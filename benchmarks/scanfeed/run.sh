#!/bin/bash
# scanfeed against the simulated scanner: scan-to-subscriber latency and scans per second over a
# pseudo-terminal and TCP. Usage: run.sh <build folder> [-seconds=S]
set -euo pipefail
build="${1:?usage: run.sh <build folder> [-seconds=S]}"
shift
bench="$build/benchmarks/scanfeed/scanbench"
if [[ ! -x $bench ]]; then
  echo "scanbench not built in $build (needs tests and benchmarks on)" >&2
  exit 1
fi
"$bench" "$@"
