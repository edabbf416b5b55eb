# Sourced by the bench scripts. loop_direct_io RUN NAME switches every loop
# device whose backing file lies under RUN (a node's pool and its write log)
# to direct I/O on that file (losetup --direct-io=on), and checks that each
# took it. In the default buffered mode a loop device's writes stop in the
# host's page cache of its backing file: an O_DIRECT write into the pool
# never reaches the disk, and only a sync does. With direct I/O both reach
# the host disk, as they would on a real device. NAME prefixes the errors.
loop_direct_io() {
  local run=$1 name=$2 loops d
  loops=$(losetup -l -n -O NAME,BACK-FILE | awk -v r="$run/" 'index($2, r) == 1 { print $1 }')
  [ -n "$loops" ] || { echo "$name: no loop device of the run found" >&2; return 1; }
  for d in $loops; do
    losetup --direct-io=on "$d" && [ "$(cat "/sys/block/${d#/dev/}/loop/dio")" = 1 ] ||
      { echo "$name: $d not switched to direct I/O" >&2; return 1; }
  done
  echo "loop devices in direct I/O mode: $(echo $loops)"
}
