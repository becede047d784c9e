#!/bin/bash
# The main job: sets up and builds everything, then shows what the built programs do.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
bash scripts/setup.sh

for prog in build/daemons/apps/*/* build/tools/*/* build/platform/*/* build/sim/*/*; do
  [[ -f $prog && -x $prog && ! $prog =~ \.(so|a)$ ]] || continue
  [[ $(basename "$prog") == *_autogen ]] && continue
  echo "== $(basename "$prog")"
  timeout 5 "$prog" -help </dev/null 2>&1 | head -40 || true
done
