#!/usr/bin/env bash
# What a replica add costs. Brings up the local three-node cluster on btrfs
# pools and, per round, makes a two-replica volume (nodes 0 and 1) mounted
# on node 0, fills it, and measures in the same run:
#  - idle:  4 KiB random writes at queue depth 1 for --seconds: p99, the
#           baseline;
#  - add:   node 2 added to the volume's set through tq-cp while the same
#           writes go on; the time from the step to the set being clean on
#           nodes 0, 1 and 2 (every pass, the switch, the final transfer,
#           the membership and the resync that follows), and the writes'
#           p99 meanwhile;
#  - copy:  fio reading node 0's replica file while writing as many bytes
#           into node 2's pool (one run, both jobs at once, direct I/O,
#           1 MiB blocks, an fsync at the end): moving the volume's data
#           between the same pools with nothing else in the way.
# Figures per round and, on the last line, their medians:
#   add_ratio=A add_s=T copy_s=C p99_ratio=Q p99_idle_us=I p99_add_us=D
# add_ratio = add_s ÷ copy_s (aim <= 3), p99_ratio = p99 during the add ÷
# idle p99 (aim <= 2).
# Usage: bench/repl_add.sh [--build DIR] [--rounds N] [--seconds S] [--size BYTES] [--base-port P] [--keep]
# Needs root (mount namespaces, loop devices, btrfs) and fio. Run by hand;
# a short form: --rounds 1 --seconds 3 --size $((64 << 20)).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
rounds=2
seconds=10
size=$((1 << 30))
base_port=${TQ_BENCH_BASE_PORT:-19700}
keep=0
bench=repl_add
cp_timeout=900
. "$top/bench/lib_cluster.sh"
parse_bench_args "rounds=N seconds=S size=BYTES" "$@"
if [ "$(id -u)" != 0 ]; then
  echo "repl_add: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
command -v mkfs.btrfs >/dev/null || { echo "repl_add: mkfs.btrfs missing" >&2; exit 77; }
command -v fio >/dev/null || { echo "repl_add: fio missing" >&2; exit 77; }
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd"; do
  [ -x "$p" ] || { echo "repl_add: $p missing; build first" >&2; exit 1; }
done

# Each node's pool is a 4 GiB sparse image and a round's volume stays (no
# step removes a volume): rounds x size plus one copy must fit.
if [ $(((rounds + 1) * size)) -gt $((7 << 29)) ]; then
  echo "repl_add: $rounds rounds of $size bytes do not fit a node's 4 GiB pool" >&2
  exit 2
fi
cluster_run_dir tq-repl-add
"$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" --pool-fs btrfs \
  >"$run/cluster.out" 2>&1
cp_start --pool-type btrfs
bring_up_nodes
sock=$run/node0/kdrv.sock
field() { sed -n "s/^load:.* $1=\([0-9.]*\).*/\1/p" "$2" | head -1; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
load() {  # VOLUME OUT [more tq-kdrv load arguments]
  local v=$1 out=$2
  shift 2
  "$build/tools/tq-kdrv" load --local "$sock" --volume "$v" --bs 4096 --rw rand --read-pct 0 --size "$size" \
    --no-verify "$@" >"$out" 2>&1
}
results=$run/rounds
: >"$results"
for r in $(seq 1 "$rounds"); do
  v=$((10 + r))
  cp_step "volume_create all $v $size replicas=2 mount=0 expect=0"
  for _ in $(seq 1 300); do
    load "$v" "$run/probe.$r" --qd 1 --count 1 && break
    sleep 0.1
  done
  # Every block written once: the add has the whole volume to move.
  "$build/tools/tq-kdrv" load --local "$sock" --volume "$v" --bs $((1 << 20)) --qd 8 --rw seq --read-pct 0 \
    --size "$size" --count $((size >> 20)) --no-verify >"$run/fill.$r" 2>&1
  wait_volume_clean "$v" 0,1 >/dev/null

  load "$v" "$run/idle.$r" --qd 1 --seconds "$seconds"
  p99_idle=$(field p99_us "$run/idle.$r")

  stop=$run/stop.$r
  load "$v" "$run/add.$r" --qd 1 --seconds 3600 --stop-file "$stop" &
  gen=$!
  sleep 1
  t0=$(date +%s.%N)
  cp_step "volume_add_node $v 2"
  wait_volume_clean "$v" 0,1,2 >/dev/null
  t1=$(date +%s.%N)
  touch "$stop"
  wait "$gen"
  add_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  p99_add=$(field p99_us "$run/add.$r")

  # The same bytes between the same pools, by fio.
  src=$run/node0/data/0/$v/tqdev
  dst=$run/node2/data/2/fio-copy.$r
  t0=$(date +%s.%N)
  fio --output="$run/fio.$r" --ioengine=psync --direct=1 --bs=1M --size="$size" --end_fsync=1 \
    --name=read --rw=read --filename="$src" --name=write --rw=write --filename="$dst" >/dev/null 2>&1
  t1=$(date +%s.%N)
  rm -f "$dst"
  copy_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')

  add_ratio=$(awk -v a="$add_s" -v c="$copy_s" 'BEGIN { printf "%.2f", (c > 0 ? a / c : 0) }')
  p99_ratio=$(awk -v a="$p99_idle" -v b="$p99_add" 'BEGIN { printf "%.2f", (a ? b / a : 0) }')
  echo "round $r: add_ratio=$add_ratio add_s=$add_s copy_s=$copy_s p99_ratio=$p99_ratio p99_idle_us=$p99_idle" \
       "p99_add_us=$p99_add passes=$(grep -ac "repl-add of dev $v to node 2: snapshot .* transferred" \
       "$run/node0/tqd.log" || true) load=$(cut -d' ' -f1 /proc/loadavg)"
  echo "$add_ratio $add_s $copy_s $p99_ratio $p99_idle $p99_add" >>"$results"
done
col() { awk -v c="$1" '{ print $c }' "$results" | median; }
echo "add_ratio=$(col 1) add_s=$(col 2) copy_s=$(col 3) p99_ratio=$(col 4) p99_idle_us=$(col 5) p99_add_us=$(col 6)"
