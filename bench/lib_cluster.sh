# Sourced by the bench scripts that drive a local cluster through the
# control-plane stand-in (tq-cp --stdin). The script sets before calling:
#   run        the run directory; the stand-in's output is $run/cp.out
#   cp_pid     the stand-in's process id
#   fd 9       open for writing on the stand-in's stdin
#   bench      the script's name, prefixing every error
# (cluster_run_dir and cp_start set the first three) and may set cp_poll
# (seconds between polls, default 0.1) and cp_timeout (seconds a step may
# take, default 180).

# parse_bench_args "NAME=WHAT ..." ARGS...: a bench's options. Every bench
# takes --build DIR, --base-port P and --keep (keep=1); each NAME=WHAT of
# the list is an option --NAME WHAT whose value goes to the variable NAME
# (dashes as underscores). Anything else prints the usage and exits 2. The
# script sets the defaults first.
parse_bench_args() {
  local accepted="build=DIR base-port=P $1" names=" " usage="usage: $0" o n
  shift
  for o in $accepted; do
    names+="${o%%=*} "
    usage+=" [--${o%%=*} ${o#*=}]"
  done
  usage+=" [--keep]"
  while [ $# -gt 0 ]; do
    n=${1#--}
    if [ "$1" = --keep ]; then
      keep=1
      shift
    elif [ "$n" != "$1" ] && [ $# -ge 2 ] && [[ $names == *" $n "* ]]; then
      printf -v "${n//-/_}" '%s' "$2"
      shift 2
    else
      echo "$usage" >&2
      exit 2
    fi
  done
}

# cp_step_rc STEP: sends one step and waits for its "step done: rc=N" line;
# prints N. Exits the script when the stand-in ends or the step times out.
cp_step_rc() {
  local before n deadline=$((SECONDS + ${cp_timeout:-180}))
  before=$(grep -c '^step done: ' "$run/cp.out" 2>/dev/null || true)
  echo "$1" >&9
  while :; do
    n=$(grep -c '^step done: ' "$run/cp.out" 2>/dev/null || true)
    if [ "${n:-0}" -gt "${before:-0}" ]; then
      grep '^step done: ' "$run/cp.out" | sed -n "$((${before:-0} + 1))p" | sed 's/^step done: rc=\(-\{0,1\}[0-9]*\).*/\1/'
      return 0
    fi
    kill -0 "$cp_pid" 2>/dev/null || { echo "$bench: control-plane stand-in ended:" >&2; cat "$run/cp.out" >&2; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "$bench: step not done in time: $1" >&2; exit 1; }
    sleep "${cp_poll:-0.1}"
  done
}

# cp_step STEP: one step that must end with rc=0; otherwise the script exits
# with the stand-in's output.
cp_step() {
  local rc
  rc=$(cp_step_rc "$1") || exit 1
  [ "$rc" = 0 ] || { echo "$bench: step failed (rc=$rc): $1" >&2; cat "$run/cp.out" >&2; exit 1; }
}

# device_status_line VOLUME: node 0's device_status line of VOLUME.
device_status_line() {
  cp_step "device_status 0 $1 expect=0"
  grep 'node 0 device_status ->' "$run/cp.out" | tail -1
}

# wait_volume_clean VOLUME [NODES]: waits (bounded, clean_timeout seconds,
# default two minutes) until every set of VOLUME is clean on node 0 and
# none is resyncing; with NODES (e.g. 0,1,2), until set 0 is clean on
# exactly those nodes. Prints the last status line.
wait_volume_clean() {
  local v=$1 nodes=${2:-} line deadline=$((SECONDS + ${clean_timeout:-120}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    line=$(device_status_line "$v")
    if [ -n "$nodes" ]; then
      case $line in *" set0_state=clean set0_nodes=$nodes "*) echo "$line"; return 0 ;; esac
    else
      case $line in *"_state=clean"*) case $line in *"_state=resync"*) ;; *) echo "$line"; return 0 ;; esac ;; esac
    fi
    sleep "${cp_poll:-0.1}"
  done
  echo "$bench: volume $v never became clean: $line" >&2
  exit 1
}

# cluster_run_dir PREFIX: makes the run directory $run under /tmp, with the
# stand-in's input fifo $fifo, and sets the EXIT trap cluster_cleanup. A
# script with more to stop defines bench_cleanup_extra, which runs first.
cluster_run_dir() {
  run=$(mktemp -d "/tmp/$1-XXXXXX")
  fifo=$run/cp.stdin
  mkfifo "$fifo"
  cp_pid=
  trap cluster_cleanup EXIT
}

# Closes the stand-in's input and waits for it, stops the cluster, and
# removes the run directory unless keep=1 (then says where it is).
cluster_cleanup() {
  if declare -F bench_cleanup_extra >/dev/null; then bench_cleanup_extra; fi
  exec 9>&- 2>/dev/null || true
  [ -n "$cp_pid" ] && wait "$cp_pid" 2>/dev/null || true
  "$build/tools/tq-cluster" stop --run-dir "$run" >/dev/null 2>&1 || true
  if [ "${keep:-0}" = 0 ]; then rm -rf "$run"; else echo "run directory kept: $run"; fi
}

# cp_start ARGS...: starts the control-plane stand-in on the cluster of
# $run with ARGS, reading steps from $fifo (fd 9) and writing $run/cp.out.
cp_start() {
  TQ_CLUSTER_DIR=$run "$build/tools/tq-cp" "$@" --stdin <"$fifo" >"$run/cp.out" 2>&1 &
  cp_pid=$!
  exec 9>"$fifo"
}

# cluster_version: the newest cluster version the stand-in printed.
cluster_version() { grep -o 'version[= ][0-9]*' "$run/cp.out" | grep -o '[0-9]*$' | sort -n | tail -1; }

# bring_up_nodes: every node initialised, ready and up.
bring_up_nodes() {
  local s
  for s in "init_check all" "init all expect=0" "await_ready all 60000" "node_up all"; do cp_step "$s"; done
}

# wait_driver_volumes N: waits (bounded, 30 s) until node 0's driver lists N
# volumes ($sock is node 0's driver socket afterwards).
wait_driver_volumes() {
  sock=$run/node0/kdrv.sock
  for _ in $(seq 1 300); do
    [ "$("$build/tools/tq-kdrv" client --local "$sock" list 2>/dev/null | grep -c '^minor')" = "$1" ] && return 0
    sleep 0.1
  done
}

# bring_up_volume VOLUME SIZE REPLICAS: bring_up_nodes, the volume created
# and mounted on node 0, and node 0's driver taking a write on it ($sock is
# node 0's driver socket afterwards).
bring_up_volume() {
  bring_up_nodes
  cp_step "volume_create all $1 $2 replicas=$3 mount=0 expect=0"
  sock=$run/node0/kdrv.sock
  for _ in $(seq 1 300); do
    "$build/tools/tq-kdrv" load --local "$sock" --volume "$1" --qd 1 --bs 4096 --rw seq --read-pct 0 --count 1 \
      --size "$2" --no-verify >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$bench: volume $1 takes no write through node 0's driver" >&2
  exit 1
}
