#!/bin/bash
# drivecore's drive road on the simulated board: publish-to-frame latency, tick period, stop
# delay, stalls of drivecore and of the bus server, a flood of board requests, a remote operator
# beside a CPU hog, a restart, one shared CPU, memory and CPU time, beside the limits the design
# sets; then what the control thread allocates per tick, and its stops beside a CPU hog.
# Usage: run.sh <build folder> [commands] [stops] [stalls|requests|remoteload|restart|onecpu|memory]
set -euo pipefail
build="${1:?usage: run.sh <build folder>}"
bench="$build/benchmarks/drivecore/drivecore_bench"
if [[ ! -x $bench ]]; then
  echo "drivecore_bench not built in $build (needs tests and benchmarks on)" >&2
  exit 1
fi
"$bench" "${2:-400}" "${3:-12}" ${4:+"$4"}
# What the control thread allocates per tick.
if [[ -z ${4:-} && -x $build/benchmarks/drivecore/drivecore_loop_bench ]]; then
  "$build/benchmarks/drivecore/drivecore_loop_bench"
fi
# The stops beside a CPU hog: drivecore's own write apart from the pseudo-terminal's delivery.
if [[ -z ${4:-} && -x $build/benchmarks/drivecore/drivecore_hog_bench ]]; then
  "$build/benchmarks/drivecore/drivecore_hog_bench" 20 0 3
fi
