#!/usr/bin/env bash
# The main job: a local three-node cluster on loopback, each daemon in its own
# mount namespace with its kernel-driver stand-in, brought up through the
# control-plane stand-in (init check, init, node events, statistics), then
# stopped. Needs root. Logs stay in the run directory it prints.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh"
if [ "$(id -u)" != 0 ]; then
  echo "The demo needs root (mount namespaces and tmpfs mounts for each node)." >&2
  exit 1
fi
run=$(mktemp -d /tmp/tq-demo-XXXXXX)
echo "== starting three nodes (run directory $run)"
"$top/build/tools/tq-cluster" run --run-dir "$run" --nodes 3 --base-port "${TQ_DEMO_BASE_PORT:-19100}" -- \
  "$top/build/tools/tq-cp" --scenario "$top/tools/scenarios/demo.scn" --record "$run/callbacks"
echo "== node 0: each cluster change as its engine parts received it (messenger first)"
grep -ho 'engine part [^"]*' "$run/node0/tqd.log" | sed 's/^engine part /  /' || true
echo "== messaging connections opened at each node"
for n in 0 1 2; do echo "  node $n: $(grep -c 'connection event open' "$run/node$n/tqd.log" || true)"; done
echo "== done; daemon logs: $run/node*/tqd.log, driver stand-ins: $run/node*/kdrv.log"
