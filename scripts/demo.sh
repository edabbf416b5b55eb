#!/usr/bin/env bash
# The main job: a local cluster of daemons on loopback serving a volume.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh"
if [ ! -x "$top/build/tools/tq-cluster" ]; then
  echo "The daemon and the cluster launcher are not built yet: nothing to run." >&2
  exit 1
fi
exec "$top/build/tools/tq-cluster" demo
