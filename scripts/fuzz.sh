#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang) and runs each for a bounded
# time. Usage: scripts/fuzz.sh [seconds per target, default 15]
# Findings are written to build-fuzz/findings/ and fail the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-15}
bash "$top/scripts/install-deps.sh"
dir="$top/build-fuzz"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$top/fuzz" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
mkdir -p "$dir/findings"
for t in wire decoder journal; do
  corpus=$(mktemp -d)
  echo "fuzz: $t for ${secs}s"
  "$dir/${t}_fuzz" -max_total_time="$secs" -seed=1 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/findings/${t}-" "$corpus" 2>&1 | tail -n 2
  rc=${PIPESTATUS[0]}
  rm -rf "$corpus"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $t found a failing input (see $dir/findings/)" >&2
    exit 1
  fi
done
