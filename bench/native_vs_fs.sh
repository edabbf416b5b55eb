#!/usr/bin/env bash
# The native volume store against the file-system store on the same local
# cluster: three nodes, a three-replica volume mounted on node 0, the same
# ext4 loop pools (the native store's pool is a data file on them), the
# same loads through node 0's driver stand-in. In one run it brings the
# cluster up once on file-system pools and once on native pools, for each
# of
#  - 4 KiB random writes at queue depth 32 (bench/replicated_write.sh),
#  - 1 MiB sequential writes and reads at queue depth 4
#    (bench/replicated_read.sh --workloads seqwrite,seqread),
# each bench printing its own lines and its ratio= line against fio on
# files of the same pools, and ends with the medians' ratios
#   native_over_fs randwrite_4k=R seqwrite_1m=R seqread_1m=R
# (R = the native cluster's IOPS / the file-system cluster's; aim >= 0.8).
# Figures here (2026-12-17, 3 rounds of 5 s, release build, the machine
# also running a sanitizer build and tests): medians' ratios
#   native_over_fs randwrite_4k=1.280 seqwrite_1m=1.092 seqread_1m=0.932
# with, against fio on the same pools, randwrite 2.00 (fs) and 1.07
# (native); seqwrite 0.059 (0.058-0.067) fs, 0.057 (0.049-0.069) native;
# seqread 0.41 (0.39-0.46) fs, 0.35 (0.28-0.40) native (min-max over rounds).
# Usage: bench/native_vs_fs.sh [--build DIR] [--rounds N] [--seconds S]
# Needs root (mount namespaces, loop devices) and fio. Run by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
rounds=3
seconds=5
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rounds N] [--seconds S]" >&2; exit 2 ;;
  esac
done
out=$(mktemp -d /tmp/tq-native-vs-fs-XXXXXX)
trap 'rm -rf "$out"' EXIT

# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for store in fs native; do
  echo "== 4 KiB random writes, $store store"
  bash "$top/bench/replicated_write.sh" --build "$build" --rounds "$rounds" --seconds "$seconds" --store "$store" |
    tee "$out/write.$store"
  echo "== 1 MiB sequential writes and reads, $store store"
  bash "$top/bench/replicated_read.sh" --build "$build" --rounds "$rounds" --seconds "$seconds" --store "$store" \
    --workloads seqwrite,seqread | tee "$out/read.$store"
done

# The replicated side's IOPS per round (write bench) and the load
# generator's per round and workload (read bench), as medians.
write_iops() { sed -n 's/^round [0-9]*: repl iops=\([0-9.]*\).*/\1/p' "$out/write.$1" | median; }
read_iops() { sed -n "s/^round [0-9]*: $2 *tq iops=\([0-9.]*\).*/\1/p" "$out/read.$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
printf "native_over_fs randwrite_4k=%s seqwrite_1m=%s seqread_1m=%s\n" \
  "$(ratio "$(write_iops native)" "$(write_iops fs)")" \
  "$(ratio "$(read_iops native seqwrite)" "$(read_iops fs seqwrite)")" \
  "$(ratio "$(read_iops native seqread)" "$(read_iops fs seqread)")"
