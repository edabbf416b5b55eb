#!/usr/bin/env bash
# What a replica add costs. Each round brings up a fresh local three-node
# cluster, makes a two-replica volume (nodes 0 and 1) mounted on node 0,
# fills it, measures, and stops the cluster again:
#  - idle:  4 KiB random writes at queue depth 1 for --seconds: p99, the
#           baseline;
#  - add:   node 2 added to the volume's set through tq-cp while the same
#           writes go on; the time from the step to the set being clean on
#           nodes 0, 1 and 2 (every pass, the switch, the final transfer,
#           the membership and the resync that follows), and the writes'
#           p99 meanwhile;
#  - copy:  (btrfs pools) fio reading node 0's replica file while writing
#           as many bytes into node 2's pool (one run, both jobs at once,
#           direct I/O, 1 MiB blocks, an fsync at the end): moving the
#           volume's data between the same pools with nothing else in the
#           way. A native pool has no file per replica: its rounds have no
#           copy and are compared with the btrfs rounds instead.
# --store btrfs (the default): every round on btrfs pools. Each round's
# figures and, on the last line, their medians:
#   add_ratio=A add_s=T copy_s=C p99_ratio=Q p99_idle_us=I p99_add_us=D
# add_ratio = add_s ÷ copy_s (aim <= 3), p99_ratio = p99 during the add ÷
# idle p99 (aim <= 2).
# --store native: rounds alternate between native pools and btrfs pools
# (native, btrfs, native, btrfs, ...); each pair's ratio is the native
# add's seconds ÷ the btrfs add's seconds of the same pair, and the last
# line is
#   native_over_btrfs min=R median=R max=R native_add_s=T btrfs_add_s=T
# with the medians of each side (aim: median <= 1.2).
# Each round's line also counts the add's passes (transfers node 0 started)
# and the bytes they moved, and gives the load average.
# --size defaults to 1 GiB. Each node's pool image is 4 GiB, or four times
# the volume and 1 GiB when that is more (tq-cluster --pool-size): while
# the add's two snapshots keep the blocks the writes replace, a volume may
# need three times its size in a pool (a 1 GiB run on the launcher's 3 GiB
# native pool lost node 0 in mid-add).
# Usage: bench/repl_add.sh [--build DIR] [--rounds N] [--seconds S] [--size BYTES] [--store btrfs|native]
#                          [--base-port P] [--keep]
# Needs root (mount namespaces, loop devices, btrfs) and fio. Run by hand;
# a short form: --rounds 1 --seconds 3 --size $((64 << 20)).
#
# Each round also prints node 2's line for every pass ("pass: ..."): its
# bytes and milliseconds, its pieces, and each piece's average wait for
# memory, read (the source's store and the wire) and write (node 2's
# store).
#
# Figures (--store native --size 1 GiB --seconds 5, pools of 5 GiB, one
# pair of rounds per build, the old daemon (three whole pieces at once on a
# native receiver) and the new alternating, 6 pairs each, load 18-41 with
# other helpers' builds and tests on the machine):
#   before: native_over_btrfs 0.897 / 1.470-1.550 / 2.163 (min / median / max)
#   after:  native_over_btrfs 0.860 / 0.981-1.005 / 3.479
#   native add_s before 8.37 / 10.44-13.25 / 20.33, after 4.77 / 5.55-5.89
#   / 31.14; btrfs add_s 5.18-9.54 on both. The client's p99 during the
#   add: native before 3.7-5.6 ms, after 4.4-5.7 ms (btrfs 6.6-15.5 ms).
# The slow round after: its first pass took 24.6 s, each whole piece's read
# from the source 264 ms on average (max 1.1 s; 11-19 ms in the others),
# twelve at once: the source read 45 MB/s then, its node's writes on their
# usual time (12 ms); probably the host disk under the pool images, shared
# with other helpers' work (not measured further).
# At 512 MiB (pools of 4 GiB; one pair of rounds
# per build, the old and the new daemon alternating, 3 pairs each, load
# 19-28 with other helpers' builds and tests on the machine):
#   before: native_over_btrfs 1.101 / 1.149 / 8.061 (min / median / max)
#   after:  native_over_btrfs 0.536 / 0.609 / 0.640
#   native add_s after 2.73 / 2.89 / 3.32, btrfs 4.48 / 5.19 / 5.39.
# Earlier rounds of the day: before 0.535 / 1.686 / 7.564 and 4.144; after,
# in a run beside a test suite at load 27-48, 0.464 / 0.560 / 3.306 (that
# native round took 35.5 s: once a pass falls behind the writes, the passes
# grow). Where the time went before (one round, per pass): the first pass
# moved 508 MiB in 6.2 s (btrfs 3.2 s) in 636 whole pieces, each on average
# 7.4 ms reading and 23.6 ms writing (btrfs 7.2 and 11.1 ms) with three at
# once: the native store reports a piece written once its device has it,
# so three pieces kept the device's queue nearly empty. The later passes
# moved the 16842, 8026 and 5045 scattered pieces the writes left (about
# 4.8 KiB each), 48 at once, at 5.4-6.0 ms writing and 1.8-2.8 ms reading
# each: about 5700 pieces a second against the client's 2700 writes a
# second, so each pass was half the one before (2.9, 1.3, 0.8 s; btrfs
# 4039 pieces in 0.47 s). With four times the pieces in flight on a
# native receiver (12 whole, up to 192 small) the first pass takes about
# 2.1 s (each piece 19 ms reading, 26 ms writing: the device takes them
# together) and the second moves 6176 pieces in 0.55 s.
# Before that, the same run gave 19.1-20.6
# (native 66-75 s against btrfs 3.5-3.7 s): a transfer ran at most three
# pieces at once whatever their size, and each small piece waited for the
# store's writer, which lets writes below 1 MiB gather for up to 100 ms.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
rounds=2
seconds=10
size=
store=btrfs
base_port=${TQ_BENCH_BASE_PORT:-19700}
keep=0
bench=repl_add
cp_timeout=900
clean_timeout=1800  # an add under writes may take many passes
. "$top/bench/lib_cluster.sh"
parse_bench_args "rounds=N seconds=S size=BYTES store=btrfs|native" "$@"
case $store in btrfs | native) ;; *) echo "repl_add: --store must be btrfs or native" >&2; exit 2 ;; esac
[ -n "$size" ] || size=$((1 << 30))
if [ "$(id -u)" != 0 ]; then
  echo "repl_add: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
command -v mkfs.btrfs >/dev/null || { echo "repl_add: mkfs.btrfs missing" >&2; exit 77; }
command -v fio >/dev/null || { echo "repl_add: fio missing" >&2; exit 77; }
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd"; do
  [ -x "$p" ] || { echo "repl_add: $p missing; build first" >&2; exit 1; }
done
# A node's pool is a sparse image (a native pool the data file on it, three
# quarters of the image): one round's volume, what the add's two snapshots
# keep of it and the copy must fit, three times the volume and room to
# spare. 4 GiB, or four times the volume and 1 GiB.
pool_size=$(((4 * size + (1 << 30) + (128 << 20) - 1) / (128 << 20) * (128 << 20)))
[ "$pool_size" -ge $((4 << 30)) ] || pool_size=$((4 << 30))
if [ "$pool_size" -gt $((64 << 30)) ]; then
  echo "repl_add: a volume of $size bytes needs a pool larger than 64 GiB" >&2
  exit 2
fi

field() { sed -n "s/^load:.* $1=\([0-9.]*\).*/\1/p" "$2" | head -1; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
# The rounds' figures outlive each round's run directory.
out=$(mktemp -d /tmp/tq-repl-add-out-XXXXXX)
trap 'rm -rf "$out"' EXIT

# round KIND R: one round on a fresh cluster of KIND pools (btrfs or
# native); appends "KIND add_s copy_s p99_idle p99_add" to $out/rounds.
round() {
  local kind=$1 r=$2 v=11 sock gen stop t0 t1 add_s copy_s=0 p99_idle p99_add passes moved port=$base_port
  # The two kinds on ports of their own: a stopped cluster's may linger.
  [ "$kind" = native ] && port=$((base_port + 20))
  cluster_run_dir "tq-repl-add-$kind"
  trap 'cluster_cleanup; rm -rf "$out"' EXIT
  if [ "$kind" = native ]; then
    "$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$port" --store native \
      --pool-size "$pool_size" \
      >"$run/cluster.out" 2>&1
    cp_start --pool-type ext4
  else
    "$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$port" --pool-fs btrfs \
      --pool-size "$pool_size" \
      >"$run/cluster.out" 2>&1
    cp_start --pool-type btrfs
  fi
  bring_up_nodes
  sock=$run/node0/kdrv.sock
  load() {  # OUT [more tq-kdrv load arguments]
    local o=$1
    shift
    "$build/tools/tq-kdrv" load --local "$sock" --volume "$v" --bs 4096 --rw rand --read-pct 0 --size "$size" \
      --no-verify "$@" >"$o" 2>&1
  }
  cp_step "volume_create all $v $size replicas=2 mount=0 expect=0"
  for _ in $(seq 1 300); do
    load "$run/probe" --qd 1 --count 1 && break
    sleep 0.1
  done
  # Every block written once: the add has the whole volume to move.
  "$build/tools/tq-kdrv" load --local "$sock" --volume "$v" --bs $((1 << 20)) --qd 8 --rw seq --read-pct 0 \
    --size "$size" --count $((size >> 20)) --no-verify >"$run/fill" 2>&1
  wait_volume_clean "$v" 0,1 >/dev/null

  load "$run/idle" --qd 1 --seconds "$seconds"
  p99_idle=$(field p99_us "$run/idle")

  stop=$run/stop
  # Not holding the stand-in's input open: a failed step's clean-up ends
  # the stand-in by closing it.
  load "$run/add" --qd 1 --seconds 3600 --stop-file "$stop" 9>&- &
  gen=$!
  sleep 1
  t0=$(date +%s.%N)
  cp_step "volume_add_node $v 2"
  wait_volume_clean "$v" 0,1,2 >/dev/null
  t1=$(date +%s.%N)
  touch "$stop"
  wait "$gen"
  add_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  p99_add=$(field p99_us "$run/add")
  passes=$(grep -ac "repl-add of dev $v to node 2: snapshot .* transferred" "$run/node0/tqd.log" || true)
  moved=$(sed -n "s/.*repl-add of dev $v to node 2: snapshot .* transferred, \([0-9]*\) bytes.*/\1/p" \
    "$run/node0/tqd.log" | awk '{ s += $1 } END { printf "%.0f", s / 1048576 }')

  if [ "$kind" = btrfs ]; then
    # The same bytes between the same pools, by fio.
    local src=$run/node0/data/0/$v/tqdev dst=$run/node2/data/2/fio-copy
    t0=$(date +%s.%N)
    fio --output="$run/fio" --ioengine=psync --direct=1 --bs=1M --size="$size" --end_fsync=1 \
      --name=read --rw=read --filename="$src" --name=write --rw=write --filename="$dst" >/dev/null 2>&1
    t1=$(date +%s.%N)
    rm -f "$dst"
    copy_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  fi
  echo "round $r $kind: add_s=$add_s copy_s=$copy_s p99_idle_us=$p99_idle p99_add_us=$p99_add passes=$passes" \
       "moved_mib=$moved load=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' /)"
  echo "$kind $add_s $copy_s $p99_idle $p99_add" >>"$out/rounds"
  # Where each pass's time went, as node 2 logged it at the transfer's end:
  # bytes and milliseconds, the pieces, and each piece's average wait for
  # memory, read from the source (its store and the wire) and write into
  # node 2's store.
  sed -n "s/.*repl-add of $v: snapshot [0-9]*: \(.*\)\"\$/  $kind pass: \1/p" "$run/node2/tqd.log"
  cluster_cleanup
  trap 'rm -rf "$out"' EXIT
}

: >"$out/rounds"
for r in $(seq 1 "$rounds"); do
  if [ "$store" = native ]; then round native "$r"; fi
  round btrfs "$r"
done

# col KIND N: column N of KIND's rounds.
col() { awk -v k="$1" -v c="$2" '$1 == k { print $c }' "$out/rounds"; }
if [ "$store" = btrfs ]; then
  # med EXPR: the median over the rounds of EXPR of a (add_s), c (copy_s),
  # i (idle p99) and d (p99 during the add).
  med() {
    paste <(col btrfs 2) <(col btrfs 3) <(col btrfs 4) <(col btrfs 5) |
      awk '{ a = $1; c = $2; i = $3; d = $4; printf "%.2f\n", '"$1"' }' | median
  }
  echo "add_ratio=$(med '(c > 0 ? a / c : 0)') add_s=$(med a) copy_s=$(med c) p99_ratio=$(med '(i ? d / i : 0)')" \
       "p99_idle_us=$(med i) p99_add_us=$(med d)"
else
  paste <(col native 2) <(col btrfs 2) | awk '{ printf "%.3f\n", ($2 > 0 ? $1 / $2 : 0) }' | sort -g >"$out/ratios"
  echo "native_over_btrfs min=$(head -1 "$out/ratios") median=$(median <"$out/ratios") max=$(tail -1 "$out/ratios")" \
       "native_add_s=$(col native 2 | median) btrfs_add_s=$(col btrfs 2 | median)" \
       "btrfs_add_ratio=$(paste <(col btrfs 2) <(col btrfs 3) | awk '{ printf "%.2f\n", ($2 > 0 ? $1 / $2 : 0) }' | median)"
fi
