#!/usr/bin/env bash
# What the receiving side of a replica add achieves against a plain copy of
# the same bytes between the same pools. Brings up the local three-node
# cluster on btrfs pools, makes a volume of --size bytes with replicas on
# nodes 0 and 1 (mounted on node 0), writes it whole, adds node 2 to its
# set (tq-cp volume_add_node) and has tq-repl-add-drive, joined as node 3,
# drive the add as the volume's coordinator would: a snapshot on each
# source, then the first transfer of the whole snapshot into node 2's pool.
# Measured in one run:
#  - add:   the transfer's bytes ÷ its time (send to reply) with
#           repl_add_outstanding 3 (the default);
#  - add1:  the same transfer again after node 2 started again with
#           repl_add_outstanding 1;
#  - copy:  fio reading node 0's snapshot file and writing a file of the
#           same size in node 2's pool together, 1 MiB direct I/O, an fsync
#           at the end: the bytes ÷ the time both took.
# Last line:
#   ratio=R outstanding_ratio=O add_mib_s=A add1_mib_s=B copy_mib_s=C
# R = add ÷ copy (aim >= 0.5), O = add1 ÷ add (reported).
# Measured here (one run each, load 28-35 with other builds on the machine):
# 256 MiB: ratio 0.58 (add 36.1 MiB/s in 7.1 s, copy 62.4 MiB/s),
# outstanding_ratio 1.62 (add1 58.6 MiB/s); 64 MiB: ratio 1.58,
# outstanding_ratio 0.88. The add1 side runs last, after the first add and
# fio have read the snapshot file: its sources' reads may come from the
# page cache, so the outstanding figure leans toward add1; one transfer at
# a time is not slower here, which a quiet machine should confirm.
# Usage: bench/repl_add_target.sh [--build DIR] [--size BYTES] [--base-port P] [--keep]
# Needs root (mount namespaces, loop devices, btrfs) and fio. Run by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
size=$((256 << 20))
base_port=${TQ_BENCH_BASE_PORT:-19700}
keep=0
. "$top/bench/lib_cluster.sh"
parse_bench_args "size=BYTES" "$@"
if [ "$(id -u)" != 0 ]; then
  echo "repl_add_target: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
command -v mkfs.btrfs >/dev/null || { echo "repl_add_target: mkfs.btrfs missing" >&2; exit 77; }
command -v fio >/dev/null || { echo "repl_add_target: fio missing" >&2; exit 77; }
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd" \
         "$build/bench/tq-repl-add-drive"; do
  [ -x "$p" ] || { echo "repl_add_target: $p missing; build first" >&2; exit 1; }
done

bench=repl_add_target
cluster_run_dir tq-repladd

self_port=$((base_port + 9))  # the launcher's ports are base .. base + 8
# Node 0, the volume's coordinator, runs no replica add of its own (the
# daemons take the launcher's environment, also at a restart): its
# snapshots and transfers would meet tq-repl-add-drive's on node 2.
export TQD_TEST_REPL_ADD_FROM_PEER=1
"$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" --pool-fs btrfs >"$run/cluster.out"
cp_start --pool-type btrfs --external-node "$self_port"

bring_up_volume 5 "$size" 2
# The whole volume, so that the snapshot's difference is all of it.
"$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 8 --bs 1048576 --rw seq --read-pct 0 \
  --count $((size >> 20)) --size "$size" --no-verify >"$run/fill.out" 2>&1
wait_volume_clean 5 0,1 >/dev/null
cp_step "volume_add_node 5 2"

# drive [--no-snapshot]: one transfer of snapshot 500; prints MiB/s.
drive() {
  local out=$run/drive.out line bytes seconds
  "$build/bench/tq-repl-add-drive" 3 "$base_port" "$self_port" "$(cluster_version)" 5 500 2 "$@" 0 1 >"$out" 2>&1 ||
    { echo "$bench: transfer failed:" >&2; cat "$out" >&2; exit 1; }
  line=$(grep '^transfer ' "$out")
  bytes=$(echo "$line" | sed 's/.* bytes=\([0-9]*\).*/\1/')
  seconds=$(echo "$line" | sed 's/.* seconds=\([0-9.]*\).*/\1/')
  echo "add: $line" >&2
  awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b / 1048576 / s }'
}

add=$(drive)

# The copy of the same bytes between the same pools.
src=$run/node0/data/0/500/tqdev
dst=$run/node2/data/2/copy.bench
start=$(date +%s.%N)
fio --ioengine=libaio --direct=1 --bs=1M --iodepth=4 --size="$size" \
  --name=read --filename="$src" --rw=read \
  --name=write --filename="$dst" --rw=write --end_fsync=1 >"$run/fio.out" 2>&1 ||
  { echo "$bench: fio failed:" >&2; cat "$run/fio.out" >&2; exit 1; }
end=$(date +%s.%N)
rm -f "$dst"
copy=$(awk -v b="$size" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / 1048576 / (e - s) }')
echo "copy: bytes=$size seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')" >&2

# Node 2 again with one extent transfer at a time.
cp_step "option repl_add_outstanding=1"
"$build/tools/tq-cluster" restart --run-dir "$run" --node 2 >"$run/restart.out" 2>&1
cp_step "node_restart 2"
add1=$(drive --no-snapshot)

awk -v a="$add" -v c="$copy" -v a1="$add1" \
  'BEGIN { printf "ratio=%.2f outstanding_ratio=%.2f add_mib_s=%s add1_mib_s=%s copy_mib_s=%s\n", a / c, a1 / a, a, a1, c }'
