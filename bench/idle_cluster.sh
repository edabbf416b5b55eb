#!/usr/bin/env bash
# What an idle node costs: brings up the local three-node cluster the way the
# demo does (init check, init, node events), leaves it idle, and reports for
# each daemon over a window (10 s by default), read from /proc:
#  - CPU share: the time its threads ran (schedstat), in % of one core;
#  - context switches per second, voluntary + involuntary, summed over its
#    threads, with the busiest threads by name;
#  - resident memory (VmRSS) and locked memory (the sum of "Locked:" over
#    its mappings in smaps, not VmLck).
# Usage: bench/idle_cluster.sh [--build DIR] [--seconds N] [--settle N] [--base-port P] [--keep]
# Needs root (the launcher's mount namespaces). The control-plane stand-in
# stays connected through the window, as a real control plane would.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
seconds=10
settle=3
base_port=${TQ_IDLE_BASE_PORT:-19400}
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --base-port) base_port=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--settle N] [--base-port P] [--keep]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "idle_cluster: needs root (mount namespaces and tmpfs mounts for each node)" >&2
  exit 77
fi
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/control/tqd"; do
  [ -x "$p" ] || { echo "idle_cluster: $p missing; build first" >&2; exit 1; }
done

bench=idle_cluster
. "$top/bench/lib_cluster.sh"
cluster_run_dir tq-idle

"$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" >"$run/cluster.out"
# The stand-in runs the demo's bring-up, then waits on its standard input
# (held open here) until the measurement is over.
cp_start --scenario "$top/tools/scenarios/demo.scn"
# The bring-up is done when the stand-in has run the last scenario step.
for _ in $(seq 1 300); do
  grep -q '^step .*stats' "$run/cp.out" 2>/dev/null && break
  kill -0 "$cp_pid" 2>/dev/null || { echo "idle_cluster: control-plane stand-in ended:" >&2; cat "$run/cp.out" >&2; exit 1; }
  sleep 0.1
done
sleep "$settle"

pids=()
for n in 0 1 2; do pids+=("$(cat "$run/node$n/tqd.pid")"); done

# One line per thread: "tid comm run_ns switches" (run_ns: time on a CPU,
# from schedstat, nanoseconds; switches: voluntary + involuntary). One awk
# reads every file, so a sample takes milliseconds, not a process per
# thread: on a loaded machine the latter stretches the window by seconds.
sample() {
  local d=/proc/$1/task
  awk '{ n = split(FILENAME, p, "/"); tid = p[n - 1]; f = p[n] }
       f == "comm" { c = $0; gsub(/ /, "_", c); comm[tid] = c }
       f == "schedstat" { ns[tid] = $1 }
       f == "status" && /^(non)?voluntary_ctxt_switches/ { sw[tid] += $2 }
       END { for (t in comm) print t, comm[t], ns[t] + 0, sw[t] + 0 }' \
    "$d"/*/comm "$d"/*/schedstat "$d"/*/status 2>/dev/null
}

declare -A before_threads
t0=$(date +%s%N)
for pid in "${pids[@]}"; do before_threads[$pid]=$(sample "$pid"); done
sleep "$seconds"
declare -A after_threads
for pid in "${pids[@]}"; do after_threads[$pid]=$(sample "$pid"); done
t1=$(date +%s%N)

printf "idle cluster, %s s window (machine load %s)\n" "$seconds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %8s %10s %8s %9s %10s %10s\n" node pid "cpu_%core" "cs/s" threads "rss_MiB" "locked_MiB"
n=0
for pid in "${pids[@]}"; do
  after=${after_threads[$pid]}
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status)
  if [ -r /proc/"$pid"/smaps_rollup ]; then
    locked=$(awk '/^Locked:/ {s += $2} END {print s + 0}' /proc/"$pid"/smaps_rollup)
  else
    locked=$(awk '/^Locked:/ {s += $2} END {print s + 0}' /proc/"$pid"/smaps)
  fi
  report=$(awk -v secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print (b - a) / 1e9}')" \
    -v rss="$rss" -v locked="$locked" -v node="$n" -v pid="$pid" '
    FNR == NR { bns[$1] = $3; bsw[$1] = $4; next }
    {
      name[$1] = $2; threads++
      d = $4 - ($1 in bsw ? bsw[$1] : 0); sw[$1] = d; tot += d
      ns += $3 - ($1 in bns ? bns[$1] : 0)
    }
    END {
      printf "%-6s %8d %10.3f %8.1f %9d %10.1f %10.1f\n", "node" node, pid, 100 * ns / 1e9 / secs,
             tot / secs, threads, rss / 1024, locked / 1024
      # The threads that switch most, with their names.
      k = 0
      while (k < 8) {
        best = ""; bv = 0
        for (t in sw) if (sw[t] > bv) { bv = sw[t]; best = t }
        if (best == "") break
        printf "         %-16s %6.1f cs/s\n", name[best], bv / secs
        delete sw[best]; k++
      }
    }' <(echo "${before_threads[$pid]}") <(echo "$after"))
  echo "$report"
  n=$((n + 1))
done
