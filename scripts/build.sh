#!/usr/bin/env bash
# Installs the Debian dependencies, configures (Ninja, ccache) and builds.
# Usage: scripts/build.sh [preset]   (default, asan or tsan; see CMakePresets.json)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
bash "$top/scripts/install-deps.sh"
cd "$top"
cmake --preset "$preset" >/dev/null
dir=build
[ "$preset" = default ] || dir=build-$preset
cmake --build "$dir" -j "$(nproc)"
