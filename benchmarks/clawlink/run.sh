#!/bin/bash
# clawlink: bus command to frame at the simulated arm, beside the writer's pacing limit.
# Usage: run.sh <build folder> [count]
set -euo pipefail
build="${1:?usage: run.sh <build folder> [count]}"
bench="$build/benchmarks/clawlink/clawbench"
if [[ ! -x $bench ]]; then
  echo "clawbench not built in $build (needs tests and benchmarks on)" >&2
  exit 1
fi
"$bench" "${2:-200}"
