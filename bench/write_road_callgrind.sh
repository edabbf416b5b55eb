#!/bin/bash
# Instructions of one 4 KiB write on the coordinator's road (intake to status
# reply) over those of one messenger round trip, counted by callgrind in the
# same run of coordinator_write_bench. Usage: write_road_callgrind.sh
# [build dir] (default: build). Prints each round's ratio and their
# min/median/max.
set -euo pipefail
build=${1:-build}
out=$(mktemp -d /tmp/tq-callgrind-XXXXXX)
trap 'rm -rf "$out"' EXIT
TQ_BENCH_ROUNDS=${TQ_BENCH_ROUNDS:-3} valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$out/cg.out" "$build/bench/coordinator_write_bench" >"$out/run.log" 2>&1 || {
  cat "$out/run.log"
  exit 1
}
# Each dump names its trigger ("write" or "round_trip") and its totals; a
# batch is 100 operations (2 for the warm-up dumps, which are skipped).
python3 - "$out" <<'PY'
import glob, re, statistics, sys
dumps = []
for path in sorted(glob.glob(sys.argv[1] + "/cg.out*"), key=lambda p: int(p.rsplit(".", 1)[-1]) if p.rsplit(".", 1)[-1].isdigit() else 0):
    text = open(path).read()
    trig = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
    tot = re.search(r"^totals: (\d+)", text, re.M)
    if trig and tot:
        dumps.append((trig.group(1), int(tot.group(1))))
writes = [ir for name, ir in dumps if name == "write"][1:]
rtts = [ir for name, ir in dumps if name == "round_trip"][1:]
ratios = []
for i, (w, r) in enumerate(zip(writes, rtts)):
    print(f"round {i}: {w / 100:.0f} instructions per write, {r / 100:.0f} per round trip, ratio {w / r:.2f}")
    ratios.append(w / r)
if not ratios:
    sys.exit("no dumps found")
print(f"write/round trip (instructions): min {min(ratios):.2f} median {statistics.median(ratios):.2f} max {max(ratios):.2f}")
PY
