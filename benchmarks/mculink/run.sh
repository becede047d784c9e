#!/bin/bash
# IO-board link: frame encoding and parsing + decoding of one control-tick exchange, beside the
# serial line's limit (115200 baud = 11,520 B/s) and beside memcpy of the same bytes.
# Usage: benchmarks/mculink/run.sh <build-folder>
set -euo pipefail
build="$(cd "${1:?usage: run.sh <build-folder>}" && pwd)"
bench="$build/benchmarks/mculink/mculinkbench"
[[ -x $bench ]] || { echo "missing $bench (build it first)" >&2; exit 1; }

json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=0.5 >"$json"

python3 - "$json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
line = 11520.0  # bytes per second at 115200 baud, 8N1
print(f"{'case':34} {'frames/s':>14} {'bytes/s':>16} {'x line limit':>13}")
for b in data["benchmarks"]:
    if b.get("error_occurred"):
        print(f"{b['name']:34} error: {b.get('error_message', '')}")
        continue
    fps = b.get("items_per_second", 0.0)
    bps = b.get("bytes_per_second", 0.0)
    print(f"{b['name']:34} {fps:14,.0f} {bps:16,.0f} {bps / line:13,.0f}")
print(f"{'reference: serial line 115200 baud':34} {'':>14} {line:16,.0f} {1:13}")
PY
