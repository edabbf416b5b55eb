#!/usr/bin/env bash
# The project's test command: installs what is needed, builds, runs every test.
# Usage: scripts/test.sh [preset] [extra ctest arguments...]
# Tests run without the capability to raise thread priority, so that a
# spinning SCHED_RR worker cannot starve a small machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
shift || true
# Which library may use which (scripts/check_floors.py) is checked before
# anything is built, so that a violation fails at once.
if [ "$preset" = default ]; then
  bash "$top/scripts/install-deps.sh"
  python3 "$top/scripts/check_floors.py"
fi
bash "$top/scripts/build.sh" "$preset"
# The thread-sanitizer run has its own script (suppressions, report files).
[ "$preset" = tsan ] && exec bash "$top/scripts/tsan.sh" "$@"
dir=build
[ "$preset" = default ] || dir=build-$preset
# The fuzz targets run a bounded time with every default test run.
if [ "$preset" = default ]; then
  bash "$top/scripts/fuzz.sh" "${TQ_FUZZ_SECONDS:-15}"
fi
cd "$top/$dir"
# Process-lifetime objects are not leaks; see scripts/lsan.supp.
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
jobs=$(nproc)
if command -v capsh >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  exec capsh --drop=cap_sys_nice -- -c "ctest --output-on-failure -j $jobs $*"
else
  exec ctest --output-on-failure -j "$jobs" "$@"
fi
