#!/usr/bin/env bash
# The main job: a local four-node cluster on loopback serving a volume kept
# on three replicas, the loss of one of them, and a replica added on the
# fourth node.
#  1. four daemons under tq-cluster (each in its own mount namespace with
#     its kernel-driver stand-in, write log on a loop device, pool on a btrfs
#     loop file system, which a replica add's snapshots need), brought up
#     through the control-plane stand-in tq-cp; node 3 holds no replica;
#  2. volume 1 created through tq-cp, three replicas, mounted on node 0;
#  3. a pattern written through node 0's driver stand-in (tq-kdrv); every
#     replica file, read from outside the nodes, must hold it, and the
#     volume read back through the driver must read as written;
#  4. node 2's daemon killed with SIGKILL; writes go on with nodes 0 and 1,
#     before and after the cluster marks node 2 down, and reach both; the
#     volume reads as written;
#  5. node 2 restarted and brought back through tq-cp; a last write must
#     reach all three replicas, and reads return the newest data, not what
#     node 2 kept;
#  6. node 2's resync: the set becomes clean on all three nodes again (node
#     0 copies what node 2 missed and proposes node 2 current), and every
#     replica file must hold what was written, byte for byte;
#  7. node 0's daemon (the coordinator, where the volume is mounted) killed
#     with SIGKILL while writes are in flight, restarted at once and brought
#     back with tq-cp's one step (node_restart): the driver stand-in keeps
#     the writes in flight for the next daemon, so every one of them
#     completes with success; the set becomes clean again and the three
#     replica files are identical and hold every acknowledged write;
#  8. node 3 added to the volume's set through tq-cp while writes go on:
#     node 0 snapshots the set, node 3 pulls the snapshots' differences,
#     the set is switched over, a final snapshot is sent and node 3 is
#     proposed as a member; after the resync that follows the set is clean
#     on all four nodes and node 3's replica file is identical to what was
#     written and to the other three.
# Any failed check ends it with a non-zero status; its last line states the
# outcome and the store.
# With --store native the same scenario runs on four nodes of the native
# volume store (journal on a zero-filled loop device, pool a sparse data
# file on an ext4 loop file system), the replica add of step 8 onto node
# 3's native pool included. A native replica cannot be read while its
# daemon runs: where the file-system run reads replica files, the native
# run flushes through node 0's driver, and compares tq-vudck's export of
# the volume (the pool seen as the next start would leave it) with what
# was written once that node's daemon has ended: node 2's right after its
# kill -9, and all four nodes' at the end, after the add (each daemon then
# ended in turn).
# Needs root. Logs stay in the run directory it prints.
set -euo pipefail
store=fs
while [ $# -gt 0 ]; do
  case $1 in
    --store)
      [ $# -ge 2 ] || { echo "usage: demo.sh [--store fs|native]" >&2; exit 2; }
      store=$2
      shift 2
      ;;
    *) echo "usage: demo.sh [--store fs|native]" >&2; exit 2 ;;
  esac
done
case $store in fs | native) ;; *) echo "usage: demo.sh [--store fs|native]" >&2; exit 2 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh"
if [ "$(id -u)" != 0 ]; then
  echo "The demo needs root (mount namespaces, loop devices and tmpfs mounts for each node)." >&2
  exit 1
fi
bin=$top/build/tools
run=$(mktemp -d /tmp/tq-demo-XXXXXX)
volume=1
size=$((16 << 20))
block=4096
MiB=$((1 << 20))

cp_pid=
stopped=0
stop_all() {
  [ "$stopped" = 1 ] && return
  stopped=1
  exec 9>&- 2>/dev/null || true
  [ -n "$cp_pid" ] && wait "$cp_pid" 2>/dev/null || true
  "$bin/tq-cluster" stop --run-dir "$run" >"$run/stop.out" 2>&1 || true
  echo "== stopped; logs: $run (tqd.log and kdrv.log of each node, cp.out of the control plane)"
}
on_exit() {
  local rc=$?
  stop_all
  [ "$rc" = 0 ] || echo "demo: FAILED (see above)"
}
trap on_exit EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

# ---- helpers
# One tq-cp step: sent on its standard input, answered by "step done: rc=N".
cp_step() {
  local before
  before=$(grep -c '^step done:' "$run/cp.out" || true)
  echo "$1" >&9
  for _ in $(seq 1 1200); do
    [ "$(grep -c '^step done:' "$run/cp.out" || true)" -gt "$before" ] && break
    kill -0 "$cp_pid" 2>/dev/null || fail "the control-plane stand-in ended: $(tail -5 "$run/cp.out")"
    sleep 0.1
  done
  local done_line
  done_line=$(grep '^step done:' "$run/cp.out" | tail -1)
  # What the daemons answered for this step, then whether it held.
  awk -v n="$before" '/^step done:/ { seen++; next } seen == n && /^(step line|node [0-9]+:)/' "$run/cp.out" |
    sed 's/^step line [0-9]*: //; s/^/  /'
  case $done_line in
    "step done: rc=0 "*) ;;
    "") fail "no answer to: $1" ;;
    *) fail "$done_line" ;;
  esac
}
# A request never answered ends the demo instead of hanging it.
kdrv() { timeout 60 "$bin/tq-kdrv" client --local "$run/node0/kdrv.sock" "$@"; }
# Writes LEN bytes of fresh random data at OFF through the driver stand-in,
# in writes of at most 1 MiB, and into the expected image.
write_pattern() {
  local off=$1 len=$2 at n out
  for ((at = off; at < off + len; at += MiB)); do
    n=$((off + len - at < MiB ? off + len - at : MiB))
    head -c "$n" /dev/urandom >"$run/chunk"
    out=$(kdrv write "$volume" "$at" "$n" --in "$run/chunk") || fail "write of $n bytes at $at: $out"
    dd if="$run/chunk" of="$run/expected" bs=$block seek=$((at / block)) conv=notrunc status=none
  done
  echo "  wrote $((len / 1024)) KiB at offset $((off / 1024)) KiB: acknowledged"
}
# Node $1's replica: its file (file-system store), or the export tq-vudck
# made of it (native store, see export_replica).
replica() {
  if [ "$store" = native ]; then echo "$run/export.$1"; else echo "$run/node$1/data/$1/$volume/tqdev"; fi
}
# "N FIRST": how many 4 KiB blocks of node $1's replica differ from the
# expected image, and the offset of the first ("0 -" when none).
differing_blocks() {
  if cmp -s "$run/expected" "$(replica "$1")"; then
    echo "0 -"
    return
  fi
  python3 - "$run/expected" "$(replica "$1")" <<'EOF'
import sys
want = open(sys.argv[1], "rb").read()
try:
    got = open(sys.argv[2], "rb").read(len(want))
except OSError:
    got = b""
got = got.ljust(len(want), b"\0")
bad = [i for i in range(0, len(want), 4096) if want[i:i + 4096] != got[i:i + 4096]]
print(len(bad), bad[0] if bad else "-")
EOF
}
# Native store: what node $1's pool holds of the volume, exported by
# tq-vudck from its data file and journal device (the daemon must have
# ended: the store locks its devices) into $run/export.$1.
export_replica() {
  local journal out
  journal=$(sed -n "s/^node $1 .* journal_dev=\([^ ]*\).*/\1/p" "$run/cluster.nodes")
  [ -n "$journal" ] || fail "cluster.nodes names no journal device for node $1"
  out=$("$bin/tq-vudck" --export "$volume" "$run/export.$1" "$run/node$1/data/$1/data" --journal "$journal" 2>&1) ||
    fail "tq-vudck could not export volume $volume of node $1: $out"
}
# Native store: node 0's driver flushes the volume (every replica makes
# what it acknowledged durable).
flush_volume() {
  local out
  out=$(kdrv flush "$volume") || fail "flush through node 0's driver: $out"
  echo "  flushed through node 0's driver"
}
# The daemons write back from their logs on their own: waits (bounded) until
# each named node's replica file holds the expected image. A native replica
# is read only once its daemon ended: here the volume is flushed instead.
check_replicas() {
  local n d first
  if [ "$store" = native ]; then
    flush_volume
    return
  fi
  for n in "$@"; do
    for _ in $(seq 1 300); do
      read -r d first < <(differing_blocks "$n")
      [ "$d" = 0 ] && break
      sleep 0.1
    done
    [ "$d" = 0 ] || fail "node $n's replica file differs from what was written in $d blocks (first at byte $first)"
    echo "  node $n's replica file holds every acknowledged write"
  done
}
# Reads the whole volume back through node 0's driver stand-in (1 MiB at a
# time): it must read as what was written, whichever replica serves it.
read_back() {
  local at out
  : >"$run/read"
  for ((at = 0; at < size; at += MiB)); do
    out=$(kdrv read "$volume" "$at" "$MiB" --out "$run/chunk") ||
      fail "read of 1 MiB at $at through node 0's driver failed or was not answered within 60 s: $out"
    cat "$run/chunk" >>"$run/read"
  done
  cmp -s "$run/read" "$run/expected" ||
    fail "the volume read back through node 0's driver differs from what was written: $(cmp "$run/read" "$run/expected" | head -1)"
  echo "  read back through node 0's driver: the whole volume reads as written$1"
}
wait_for() {  # PATTERN FILE SECONDS WHAT
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q "$1" "$2" && return 0
    sleep 0.1
  done
  fail "$4 did not happen within $3 s"
}

# ---- 1. four nodes
if [ "$store" = native ]; then
  echo "== starting four nodes of the native volume store (run directory $run)"
  "$bin/tq-cluster" start --run-dir "$run" --nodes 4 --store native --base-port "${TQ_DEMO_BASE_PORT:-19100}" \
    >"$run/start.out" 2>&1 ||
    fail "tq-cluster start: $(tail -5 "$run/start.out")"
  grep '^node [0-9] storage' "$run/start.out" | sed 's/^/  /'
  pool_type=ext4
else
  echo "== starting four nodes on btrfs pools (run directory $run)"
  "$bin/tq-cluster" start --run-dir "$run" --nodes 4 --pool-fs btrfs --base-port "${TQ_DEMO_BASE_PORT:-19100}" \
    >"$run/start.out" 2>&1 ||
    fail "tq-cluster start: $(tail -5 "$run/start.out")"
  pool_type=btrfs
fi
grep '^node [0-9] started' "$run/start.out" | sed 's/^/  /'
mkfifo "$run/cp.stdin"
# A moderate write-log pool per daemon (it is locked memory), and a peer
# marked down after 4 unanswered heartbeats instead of 15.
TQ_CLUSTER_DIR=$run "$bin/tq-cp" --stdin --record "$run/callbacks" --pool-type "$pool_type" \
  --option shm_data_size=$((64 << 20)) \
  --option shm_log_size=$((16 << 20)) --option rpc_timeout_sec=4 \
  <"$run/cp.stdin" >"$run/cp.out" 2>&1 &
cp_pid=$!
exec 9>"$run/cp.stdin"
echo "== bringing them up through the control-plane stand-in"
cp_step "init_check all expect=0"
cp_step "init all expect=0"
cp_step "await_ready all 60000"
cp_step "node_up all"

# ---- 2. the volume
echo "== volume $volume: $((size >> 20)) MiB, three replicas, mounted on node 0"
cp_step "volume_create all $volume $size replicas=3 mount=0 expect=0"
cp_step "device_status 0 $volume expect=0"
for _ in $(seq 1 100); do kdrv list 2>/dev/null | grep -q "volume $volume " && break; sleep 0.1; done
kdrv list | grep "volume $volume " | sed 's/^/  node 0 driver: /' || fail "node 0's driver holds no device for volume $volume"
head -c "$size" /dev/zero >"$run/expected"

# ---- 3. a pattern on three replicas
echo "== writing a pattern through node 0's driver stand-in"
write_pattern 0 $((4 * MiB))
check_replicas 0 1 2
read_back ""

# ---- 4. one replica node crashes
echo "== kill -9 of node 2's daemon"
"$bin/tq-cluster" kill --run-dir "$run" --node 2 | sed 's/^/  /'
if [ "$store" = native ]; then
  # Everything written so far was flushed: node 2's pool holds it all.
  export_replica 2
  read -r d first < <(differing_blocks 2)
  [ "$d" = 0 ] || fail "node 2's pool, exported after its kill -9, differs from what was written in $d blocks (first at byte $first)"
  echo "  node 2's pool, exported by tq-vudck after the kill, holds every flushed write"
fi
echo "== writing on with nodes 0 and 1, before node 2 is marked down"
write_pattern $((4 * MiB)) $((1 * MiB))
write_pattern $((512 * 1024)) $((64 * 1024))
check_replicas 0 1
echo "== the cluster marks node 2 down (4 heartbeats unanswered)"
# Once both survivors applied it: a write still waiting when the set's
# membership changes gives up (-5) until writes restart.
wait_for '^node 1: NodeDown about=2 .* -> ok' "$run/cp.out" 30 "node 2's mark-down"
grep '^mark down: node 2 \|^node [01]: NodeDown about=2 ' "$run/cp.out" | sed 's/^/  /'
cp_step "device_status 0 $volume expect=0"
echo "== writing on after the mark-down"
write_pattern $((5 * MiB)) $((1 * MiB))
check_replicas 0 1
read_back " (node 2 down)"

# ---- 5. the node comes back
echo "== restarting node 2 and bringing it back through the control plane"
"$bin/tq-cluster" restart --run-dir "$run" --node 2 | sed 's/^/  /'
# One step: init check, init with the cluster as it is now, the engine's
# ready callback, then node 2 marked up again, which it learns first and
# then the others (node 0 starts its resync).
cp_step "node_restart 2"
echo "== writing with node 2 back"
write_pattern $((6 * MiB)) $((1 * MiB))
# Writes made with node 2 back reach it too: its file holds them (a
# native replica is compared at the end).
if [ "$store" = fs ]; then
  for _ in $(seq 1 300); do
    cmp -s -i $((6 * MiB)):$((6 * MiB)) -n $MiB "$run/expected" "$(replica 2)" && break
    sleep 0.1
  done
  cmp -s -i $((6 * MiB)):$((6 * MiB)) -n $MiB "$run/expected" "$(replica 2)" ||
    fail "the write made after node 2 came back is not in node 2's replica file"
  echo "  node 2's replica file holds the write made after it came back"
fi
check_replicas 0 1
read_back " (the newest data, not what node 2 kept)"

# ---- 6. each replica's state
for n in 0 1 2; do
  if grep -q 'Assertion' "$run/node$n/tqd.log"; then fail "node $n's daemon hit an assertion"; fi
done
# Node 2 missed the writes made while it was down: 1 MiB + 64 KiB + 1 MiB.
missed=$(((2 * MiB + 64 * 1024) / block))
set_state() {
  cp_step "device_status 0 $volume expect=0" >/dev/null
  grep 'node 0 device_status ->' "$run/cp.out" | tail -1 | sed -n 's/.* set0_state=\([a-z_]*\).*/\1/p'
}
show_replicas() {
  local n d first what="replica file"
  [ "$store" = native ] && what="replica (its pool's export)"
  for n in 0 1 2; do
    read -r d first < <(differing_blocks "$n")
    if [ "$d" = 0 ]; then
      echo "  node $n: $what identical to what was written"
    else
      echo "  node $n: $what lacks $d blocks of what was written (first at byte $first)"
    fi
  done
}
# Waits (at most 60 s) for set 0 to be clean with nodes $3 (0,1,2 by
# default) current, shows the control plane's last status line of it, and
# fails the demo otherwise: $1 ends the message of a set still unclean, $2
# of one clean without those nodes. Leaves the status line in $status_line.
wait_clean() {
  local state
  for _ in $(seq 1 120); do
    state=$(set_state)
    status_line=$(grep 'node 0 device_status ->' "$run/cp.out" | tail -1)
    if [ "$state" = clean ]; then
      case $status_line in *" set0_nodes=${3:-0,1,2} "*) break ;; esac
    fi
    sleep 0.5
  done
  sed 's/^step line [0-9]*: /  /' <<<"$status_line"
  [ "$state" = clean ] || fail "set 0 is still in state '$state' $1"
  case $status_line in *" set0_nodes=${3:-0,1,2} "*) ;; *) fail "set 0 is clean $2" ;; esac
}
echo "== node 2's resync"
# Node 0 resyncs the set as node 2 comes back: it compares the nodes' write
# timestamps, copies what node 2 missed to it, and proposes to the control
# plane that node 2 be current again. Wait (bounded) for the set to be clean
# on all three nodes; then every replica file must hold what was written.
wait_clean "after 60 s" "without node 2 among its current nodes"
# The daemon's own lines: the resync to nodes 0, 1, 2 and its proposal.
grep -a 'msg="ResyncRequest: dev '"$volume"' .* to \[0 1 2\]' "$run/node0/tqd.log" | tail -1 |
  sed 's/.*msg="\(.*\)/  node 0: \1/'
grep -a 'msg="update_cdb: node 0 token' "$run/node0/tqd.log" | tail -1 | sed 's/.*msg="\(.*\)/  node 0: \1/'
grep -a 'method=BlockStateNotify .* applied' "$run/callbacks" | tail -1 | sed 's/^/  control plane: /'
resynced=$(sed -n 's/.* set0_resynced=\([^ ]*\).*/\1/p' <<<"$status_line")
to2=$(tr ',' '\n' <<<"$resynced" | sed -n 's/^2://p')
echo "  blocks the resync copied, per node (node:blocks): $resynced"
if [ "${to2:-0}" = "$missed" ]; then
  echo "  node 2 got all $missed blocks it missed while it was down"
elif [ "$store" = native ] && [ "${to2:-0}" -gt "$missed" ]; then
  # Its store brought back from its journal the timestamps of blocks whose
  # release had not been made durable before the kill: those are copied too.
  echo "  node 2 got the $missed blocks it missed while it was down, and $((to2 - missed)) it held whose timestamps its journal brought back"
else
  # A read of the set before it was clean reads every replica and writes
  # the newest copy back where one disagrees: those blocks needed no copy.
  echo "  node 2 missed $missed blocks while it was down; reads through node 0 had repaired the others"
fi
[ "$store" = fs ] && show_replicas
check_replicas 0 1 2 >/dev/null

# ---- 7. the coordinator crashes with writes in flight
echo "== kill -9 of node 0's daemon (the coordinator) with writes in flight"
# Eight writers, each writing 64 KiB chunks of fresh data into a region of
# its own (8-16 MiB), one after the other; a chunk goes into the expected
# image only once acknowledged, and any failed write fails the demo.
writer() {
  local w=$1 k at out
  for ((k = 0; k < 24; k++)); do
    at=$((8 * MiB + w * MiB + k * 65536 % MiB))
    head -c 65536 /dev/urandom >"$run/chunk.$w"
    out=$(kdrv write "$volume" "$at" 65536 --in "$run/chunk.$w") || {
      echo "write of 64 KiB at $at failed: $out" >"$run/writer.$w.failed"
      return 1
    }
    dd if="$run/chunk.$w" of="$run/expected" bs=$block seek=$((at / block)) conv=notrunc status=none
  done
}
rm -f "$run"/writer.*.failed
kmark=$(wc -l <"$run/node0/kdrv.log")
pids=()
for w in 0 1 2 3 4 5 6 7; do
  writer "$w" &
  pids+=($!)
done
sleep 0.3
"$bin/tq-cluster" kill --run-dir "$run" --node 0 | sed 's/^/  /'
"$bin/tq-cluster" restart --run-dir "$run" --node 0 | sed 's/^/  /'
cp_step "node_restart 0"
for p in "${pids[@]}"; do wait "$p" || true; done
if ls "$run"/writer.*.failed >/dev/null 2>&1; then fail "$(cat "$run"/writer.*.failed | head -3)"; fi
tail -n +"$((kmark + 1))" "$run/node0/kdrv.log" | grep -a 'requests wait for the next daemon\|pending requests' |
  sed 's/^/  node 0 driver: /'
echo "  every write in flight at the kill completed with success after the restart (8 writers x 24 writes of 64 KiB)"
grep -a 'msg="replay: dev '"$volume"':' "$run/node0/tqd.log" | tail -1 | sed 's/.*msg="\(.*\)"$/  node 0: \1/'
wait_clean "60 s after node 0's restart" "without all three nodes current"
check_replicas 0 1 2
read_back " (after node 0's restart)"
# A native replica is compared once its daemon has ended: after the add.
if [ "$store" = fs ]; then
  cmp -s "$(replica 0)" "$(replica 1)" && cmp -s "$(replica 0)" "$(replica 2)" ||
    fail "the replicas are not identical"
  echo "  the three replica files are identical"
fi

# ---- 8. a replica on node 3
echo "== adding node 3 to the volume's set through the control plane, writing on meanwhile"
# The control plane puts node 3 (pool 3) into the set's new nodes; node 0,
# the coordinator, runs the add.
cp_step "volume_add_node $volume 3"
for k in 0 1 2 3; do write_pattern $(((2 + 3 * k) * MiB)) $MiB; done
wait_clean "60 s after the add started" "without node 3 among its current nodes" "0,1,2,3"
# The add's own lines: each transfer (snapshot, previous snapshot, bytes
# moved), the membership proposal, and the control plane applying it.
grep -a 'msg="repl-add of dev '"$volume"' to node 3: ' "$run/node0/tqd.log" | sed 's/.*msg="\(.*\)"$/  node 0: \1/'
grep -a 'msg="repl-add of dev '"$volume"': proposing node 3' "$run/node0/tqd.log" | sed 's/.*msg="\(.*\)"$/  node 0: \1/'
# The switch (the set unchanged), the membership, then node 3's resync.
grep -a 'method=BlockStateNotify .* applied' "$run/callbacks" | tail -3 | sed 's/^/  control plane: /'
passes=$(grep -ac 'msg="repl-add of dev '"$volume"' to node 3: snapshot .* transferred' "$run/node0/tqd.log" || true)
grep -a 'msg="repl-add of dev '"$volume"' to node 3: transfer of snapshot' "$run/node0/tqd.log" | tail -1 |
  grep -q ', final' || fail "the add's last transfer was not its final one"
echo "  $passes snapshot transfers, the last one final"
check_replicas 0 1 2 3
read_back " (with node 3 a member)"
if [ "$store" = native ]; then
  # Every replica as its pool holds it: each daemon ended in turn (node 0,
  # the coordinator, last), its pool exported and compared with what was
  # written.
  for n in 3 2 1 0; do
    "$bin/tq-cluster" kill --run-dir "$run" --node "$n" | sed 's/^/  /'
    export_replica "$n"
  done
  for n in 0 1 2 3; do
    read -r d first < <(differing_blocks "$n")
    [ "$d" = 0 ] || fail "node $n's pool differs from what was written in $d blocks (first at byte $first)"
    echo "  node $n: replica (its pool's export) identical to what was written"
  done
fi
for n in 1 2 3; do
  cmp -s "$(replica 0)" "$(replica "$n")" || fail "node $n's replica differs from node 0's"
done
if [ "$store" = native ]; then
  echo "  the four replicas, exported from the nodes' pools by tq-vudck, are identical"
else
  echo "  the four replica files are identical"
fi
for n in 0 1 2 3; do
  if grep -q 'Assertion' "$run/node$n/tqd.log"; then fail "node $n's daemon hit an assertion"; fi
done
stop_all
if [ "$store" = native ]; then
  echo "demo: volume $volume verified on 4 identical replicas after node 2's resync and node 3's replica add (native store)"
else
  echo "demo: volume $volume verified on 4 identical replicas after node 2's resync and node 3's replica add (file-system store)"
fi
