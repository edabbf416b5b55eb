#!/usr/bin/env bash
# What a snapshot costs the clients of a volume. Brings up the local
# three-node cluster on btrfs pools, makes a three-replica volume mounted on
# node 0, and measures, in one run:
#  - flush: 4 KiB writes at queue depth 1, each followed by a flush of the
#           volume (tq-kdrv load --flush-each): p50 is one write and one
#           flush round trip to every replica, the baseline;
#  - hold:  4 KiB writes at queue depth 1 while snapshots are taken one
#           after the other (--snaps of them); each snapshot holds the
#           client writes once, so the --snaps longest write latencies of
#           the run are the holds: their median ÷ flush p50 is the hold
#           ratio (aim <= 3);
#  - p99:   4 KiB random writes at queue depth 8 for --seconds, once with
#           no snapshot and once with a snapshot every --period seconds
#           (alternating, --rounds times): p99 with ÷ p99 without (aim <=
#           1.5);
#  - fs_snap: the file system's own snapshot call, timed alone in node 1's
#           pool (a read-only btrfs snapshot of a subvolume with a 64 MiB
#           file and 64 KiB of fresh writes, --snaps times, median): the
#           replica's clone request makes that call inside every hold.
#           own_ratio = (hold - fs_snap) ÷ flush p50 is the daemon's own
#           part of a hold.
# Each round prints its figures and the load; then the min/median/max over
# the rounds and a last line with the medians:
#   hold_ratio=H hold_us=T flush_p50_us=F p99_ratio=Q p99_plain_us=A p99_snap_us=B fs_snap_us=S own_ratio=O
# followed by checksum_ratio=C checksum_s=D read_s=E when measured.
#  - checksum: after the rounds, a volume of --checksum-size bytes (1 GiB;
#           0 leaves it out) written whole and snapshotted; then, --checksums
#           times alternating, node 1's digest of that snapshot asked by
#           tq-repl-add-drive --checksum joined as node 3 (get_vol_checksum,
#           what a new replica asks its sources; send to reply) and a
#           sequential direct read of node 1's snapshot file (dd, 1 MiB;
#           the loop devices switched to direct I/O first):
#           checksum_ratio = digest time ÷ read time (aim <= 0.1: the
#           digest hashes the stored block checksums, not the data). The
#           three replicas' digests must agree.
# Where a hold goes: a hold spans the quiesce barrier's wait for the write in
# flight, the flush pass (one round trip), the clone pass and the leave. In
# the flush pass each replica makes its log durable, writes back to its file
# the logged writes not yet written back (one buffered 4 KiB pwritev each) and
# syncs the file (fdatasync); in the clone pass it closes its log page and
# makes a btrfs snapshot. Six holds traced on the three daemons (perf trace of
# every pwritev, fdatasync and ioctl; qd 1 writes, snapshots 1.7-2.2 s apart,
# load 15-25), on the slowest replica of each: hold 122-545 ms; the log write
# up to 57 ms; the write-back of 48-700 blocks 4-128 ms of calls (585 on node
# 2 in a 223-ms hold took 160 ms, 507 of them on one worker); the file's sync
# 16-48 ms (460-505 ms in the 545-ms hold); the snapshot call itself 7-33 ms
# (9-55 ms in an earlier trace of seven holds, once 418 ms). So the snapshot
# call does not dominate inside the daemon: fs_snap (the btrfs command's whole
# run after a 64 MiB file's sync) takes 70-130 ms where the daemon's own call
# mostly takes 7-55, and own_ratio understates the daemon's part. What grows a
# hold is the work the flush pass finds: the writes the replicas have not yet
# written back, written back one block per call on one worker, then synced.
# The daemons' CPU is not what a hold waits for: 20 snapshots without client
# writes took no more CPU over the three daemons than their idle run (620 ms
# against 642 ms in 8.3 s, at 10-ms resolution).
# Measured here (default settings, machine shared with other builds): hold
# ratio min/median/max 5.76/14.98/16.76, own ratio 1.10/8.90/9.13, fs_snap
# 71-128 ms, p99 ratio 0.96/0.99/1.18 (load 17-27); checksum of 1 GiB
# 25-85 ms against a direct read of 1.2-2.8 s, checksum ratio
# 0.012/0.022/0.033 (load 19-20); with the loop devices left buffered the
# read came from the host's cache in 0.42-0.81 s (ratio 0.06/0.12/0.21).
# Since every plain write commits in the log's next group batch (its data
# then goes to the replica file at once, instead of after the log's timer
# or dependency bound), the flush pass finds few blocks left to write back.
# Old and new daemon alternating, 2 rounds each of --seconds 4 --period 2
# --snaps 5 (load 23-42): hold ratio old 7.21/11.36/17.68 (holds 138-290
# ms), new 3.08/4.30/6.67 over 8 rounds (holds 58-130 ms) [aim <= 3]; the
# p99 ratio 0.76-1.18 old, 0.89-1.38 new.
# Usage: bench/snapshot.sh [--build DIR] [--rounds N] [--seconds S] [--period S] [--snaps N]
#                          [--size BYTES] [--checksum-size BYTES] [--checksums N] [--base-port P] [--keep]
# Needs root (mount namespaces, loop devices, btrfs). Run by hand; its
# short form: --rounds 1 --seconds 4 --period 2 --snaps 3 --checksum-size 67108864 --checksums 2;
# --rounds 0 measures the checksum figure alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
rounds=3
seconds=20
period=10
snaps=5
size=$((64 << 20))
checksum_size=$((1 << 30))
checksums=5
base_port=${TQ_BENCH_BASE_PORT:-19600}
keep=0
. "$top/bench/lib_cluster.sh"
parse_bench_args "rounds=N seconds=S period=S snaps=N size=BYTES checksum-size=BYTES checksums=N" "$@"
if [ "$(id -u)" != 0 ]; then
  echo "snapshot: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
command -v mkfs.btrfs >/dev/null || { echo "snapshot: mkfs.btrfs missing" >&2; exit 77; }
command -v btrfs >/dev/null || { echo "snapshot: btrfs (btrfs-progs) missing" >&2; exit 77; }
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd" \
         "$build/bench/tq-repl-add-drive"; do
  [ -x "$p" ] || { echo "snapshot: $p missing; build first" >&2; exit 1; }
done

bench=snapshot
cluster_run_dir tq-snap

self_port=$((base_port + 9))  # the launcher's ports are base .. base + 8
"$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" --pool-fs btrfs >"$run/cluster.out"
cp_start --pool-type btrfs --external-node "$self_port"

bring_up_volume 5 "$size" 3

next_snap=1000
snapshot() {
  next_snap=$((next_snap + 1))
  cp_step "snapshot 0 5 $next_snap expect=0"
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
# The file system's own part of a hold: a read-only btrfs snapshot of a
# subvolume in node 1's pool holding a 64 MiB file with 64 KiB of fresh
# writes, timed around the snapshot call alone (the replica's clone request
# makes the same call), N times; prints the median in microseconds.
fs_snapshot_us() {
  local pool=$run/node1/data/1 sub i s e
  sub=$pool/bench-fs-snap
  btrfs subvolume create "$sub" >/dev/null
  dd if=/dev/zero of="$sub/data" bs=1M count=64 status=none
  sync -f "$sub/data"
  for i in $(seq 1 "$1"); do
    dd if=/dev/urandom of="$sub/data" bs=4096 count=16 seek=$((i * 97)) conv=notrunc status=none
    s=$(date +%s%N)
    btrfs subvolume snapshot -r "$sub" "$pool/bench-fs-snap.$i" >/dev/null
    e=$(date +%s%N)
    echo $(((e - s) / 1000))
  done | median
  for i in $(seq 1 "$1"); do btrfs subvolume delete "$pool/bench-fs-snap.$i" >/dev/null 2>&1 || true; done
  btrfs subvolume delete "$sub" >/dev/null 2>&1 || true
}
field() { sed -n "s/^load:.* $1=\([0-9.]*\).*/\1/p" "$2" | head -1; }

results=$run/rounds
: >"$results"
for r in $(seq 1 "$rounds"); do
  # The baseline: a write and a flush round trip.
  "$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 1 --bs 4096 --rw rand --read-pct 0 \
    --seconds 3 --size "$size" --no-verify --flush-each >"$run/flush.$r" 2>&1
  flush_p50=$(field p50_us "$run/flush.$r")

  # The holds: writes at depth 1 while snapshots are taken back to back.
  stop=$run/stop.$r
  "$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 1 --bs 4096 --rw rand --read-pct 0 \
    --seconds $((snaps * 30)) --size "$size" --no-verify --lat-log "$run/lat.$r" --stop-file "$stop" \
    >"$run/hold.$r" 2>&1 &
  gen=$!
  sleep 1
  for _ in $(seq 1 "$snaps"); do snapshot; sleep 0.5; done
  touch "$stop"
  wait "$gen"
  hold_us=$(awk '{ print $2 }' "$run/lat.$r" | sort -n | tail -n "$snaps" | median)
  hold_ratio=$(awk -v h="$hold_us" -v f="$flush_p50" 'BEGIN { printf "%.2f", f ? h / f : 0 }')
  # What is left of the hold once the file system's snapshot call is taken
  # out, in flush round trips: the daemon's own part (aim <= 3).
  fs_snap_us=$(fs_snapshot_us "$snaps")
  own_ratio=$(awk -v h="$hold_us" -v s="$fs_snap_us" -v f="$flush_p50" \
    'BEGIN { d = h - s; if (d < 0) d = 0; printf "%.2f", f ? d / f : 0 }')

  # p99 of a loaded volume without and with a snapshot every period.
  "$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 8 --bs 4096 --rw rand --read-pct 0 \
    --seconds "$seconds" --size "$size" --no-verify >"$run/plain.$r" 2>&1
  "$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 8 --bs 4096 --rw rand --read-pct 0 \
    --seconds "$seconds" --size "$size" --no-verify >"$run/snap.$r" 2>&1 &
  gen=$!
  elapsed=0
  while [ $((elapsed + period)) -lt "$seconds" ]; do
    sleep "$period"
    elapsed=$((elapsed + period))
    snapshot
  done
  wait "$gen"
  p99_plain=$(field p99_us "$run/plain.$r")
  p99_snap=$(field p99_us "$run/snap.$r")
  p99_ratio=$(awk -v a="$p99_plain" -v b="$p99_snap" 'BEGIN { printf "%.2f", a ? b / a : 0 }')
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "round $r: hold_ratio=$hold_ratio hold_us=$hold_us flush_p50_us=$flush_p50 fs_snap_us=$fs_snap_us" \
       "own_ratio=$own_ratio p99_ratio=$p99_ratio p99_plain_us=$p99_plain p99_snap_us=$p99_snap load=$load"
  echo "$hold_ratio $hold_us $flush_p50 $p99_ratio $p99_plain $p99_snap $fs_snap_us $own_ratio $load" >>"$results"
done
# The median, and min/median/max, of column C of FILE (the rounds' by default).
col() { awk -v c="$1" '{ print $c }' "${2:-$results}" | median; }
spread() { awk -v c="$1" '{ print $c }' "${2:-$results}" | sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
last=
if [ "$rounds" -gt 0 ]; then
  echo "spread (min/median/max): hold_ratio=$(spread 1) own_ratio=$(spread 8) fs_snap_us=$(spread 7)" \
       "p99_ratio=$(spread 4) load=$(spread 9)"
  last="hold_ratio=$(col 1) hold_us=$(col 2) flush_p50_us=$(col 3) p99_ratio=$(col 4) p99_plain_us=$(col 5)"
  last+=" p99_snap_us=$(col 6) fs_snap_us=$(col 7) own_ratio=$(col 8)"
fi

# The digest of a snapshot (node 1's) against a sequential read of its file.
if [ "$checksum_size" -gt 0 ]; then
  csum_snap=2001
  cp_step "volume_create all 6 $checksum_size replicas=3 mount=0 expect=0"
  wait_driver_volumes 2
  "$build/tools/tq-kdrv" load --local "$sock" --volume 6 --qd 4 --bs 1048576 --rw seq --read-pct 0 \
    --count $((checksum_size >> 20)) --size "$checksum_size" --no-verify >"$run/csum.fill" 2>&1 ||
    { echo "snapshot: the checksum volume's fill failed:" >&2; cat "$run/csum.fill" >&2; exit 1; }
  wait_volume_clean 6 >/dev/null
  cp_step "snapshot 0 6 $csum_snap expect=0"
  # The read goes to the disk: in the loop devices' default buffered mode it
  # would come from the host's page cache of the pool images (the fill just
  # wrote them).
  . "$top/bench/loop_direct_io.sh"
  loop_direct_io "$run" snapshot >/dev/null || exit 1
  snap_file=$run/node1/data/1/$csum_snap/tqdev
  [ "$(stat -c %s "$snap_file")" = "$checksum_size" ] ||
    { echo "snapshot: $snap_file is not $checksum_size bytes" >&2; exit 1; }
  # digest NODE COUNT: the drive's lines, or the script ends.
  digest() {
    "$build/bench/tq-repl-add-drive" --checksum 3 "$base_port" "$self_port" "$(cluster_version)" 6 "$csum_snap" \
      "$1" "$2" >"$run/csum.drive" 2>&1 || { echo "snapshot: digest failed:" >&2; cat "$run/csum.drive" >&2; exit 1; }
    grep '^checksum ' "$run/csum.drive"
  }
  csums=$run/checksums
  : >"$csums"
  for i in $(seq 1 "$checksums"); do
    csum_s=$(digest 1 1 | sed 's/.* seconds=\([0-9.]*\).*/\1/')
    s=$(date +%s%N)
    dd if="$snap_file" of=/dev/null bs=1M iflag=direct status=none
    e=$(date +%s%N)
    read_s=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
    ratio=$(awk -v c="$csum_s" -v r="$read_s" 'BEGIN { printf "%.4f", (r > 0 ? c / r : 0) }')
    load=$(cut -d' ' -f1 /proc/loadavg)
    echo "checksum $i: checksum_s=$csum_s read_s=$read_s checksum_ratio=$ratio load=$load"
    echo "$ratio $csum_s $read_s $load" >>"$csums"
  done
  digests=$(for n in 0 1 2; do digest "$n" 1 | sed 's/.* digest=//'; done | sort -u)
  [ -n "$digests" ] && [ "$(wc -l <<<"$digests")" = 1 ] ||
    { echo "snapshot: the replicas' digests of snapshot $csum_snap differ: $digests" >&2; exit 1; }
  echo "checksum of $checksum_size bytes (min/median/max over $checksums): checksum_ratio=$(spread 1 "$csums")" \
       "checksum_s=$(spread 2 "$csums") read_s=$(spread 3 "$csums") load=$(spread 4 "$csums");" \
       "the three replicas' digests agree"
  last+="${last:+ }checksum_ratio=$(col 1 "$csums") checksum_s=$(col 2 "$csums") read_s=$(col 3 "$csums")"
fi
echo "$last"
