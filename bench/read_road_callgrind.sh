#!/bin/bash
# Instructions of one 4 KiB read on the coordinator's road (intake to data
# reply), on a clean set (one replica) and on a set of three that is not
# clean, over those of one messenger round trip, counted by callgrind in the
# same run of coordinator_read_bench. Usage: read_road_callgrind.sh [build
# dir] (default: build). Prints each round's ratios and their
# min/median/max.
set -euo pipefail
build=${1:-build}
out=$(mktemp -d /tmp/tq-callgrind-XXXXXX)
trap 'rm -rf "$out"' EXIT
TQ_BENCH_ROUNDS=${TQ_BENCH_ROUNDS:-3} valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$out/cg.out" "$build/bench/coordinator_read_bench" >"$out/run.log" 2>&1 || {
  cat "$out/run.log"
  exit 1
}
# Each dump names its trigger and its totals; a batch is 100 operations (2
# for the warm-up dumps, which are skipped).
python3 - "$out" <<'PY'
import glob, re, statistics, sys
dumps = []
for path in sorted(glob.glob(sys.argv[1] + "/cg.out*"), key=lambda p: int(p.rsplit(".", 1)[-1]) if p.rsplit(".", 1)[-1].isdigit() else 0):
    text = open(path).read()
    trig = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
    tot = re.search(r"^totals: (\d+)", text, re.M)
    if trig and tot:
        dumps.append((trig.group(1), int(tot.group(1))))
side = {k: [ir for name, ir in dumps if name == k][1:] for k in ("read_clean", "read_unclean", "round_trip")}
if not side["round_trip"]:
    sys.exit("no dumps found")
for key, label in (("read_clean", "clean read (one replica)"), ("read_unclean", "read of three")):
    ratios = []
    for i, (r, t) in enumerate(zip(side[key], side["round_trip"])):
        print(f"round {i}: {r / 100:.0f} instructions per {label}, {t / 100:.0f} per round trip, ratio {r / t:.2f}")
        ratios.append(r / t)
    print(f"{label}/round trip (instructions): min {min(ratios):.2f} median {statistics.median(ratios):.2f} max {max(ratios):.2f}")
PY
