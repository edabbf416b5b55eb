#!/usr/bin/env bash
# Builds the whole tree with the thread sanitizer (preset tsan, build-tsan/)
# and runs every test under it, benchmarks excepted, with the suppressions of
# scripts/tsan.supp (only the uninstrumented gRPC/protobuf/abseil libraries).
# Reports of every process (the test binaries and the daemons and tools they
# start) go to build-tsan/tsan-reports/report.<pid>, not to the test output:
# a test whose own process reported fails (exit code 66), and any report
# file fails the run, whose end lists the files and their summary lines.
#
# Takes about 7 minutes of building from scratch with 3 jobs (seconds with a
# warm ccache) and about 8 minutes of tests, 3 at a time, the end-to-end
# clusters taking the longest. Not part of .ci/run (its time budget).
#
# Usage: scripts/tsan.sh [extra ctest arguments...]
#   TQ_JOBS   build and test jobs (default 3: the build machines are shared)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TQ_JOBS:-3}
cd "$top"
cmake --preset tsan >/dev/null
cmake --build build-tsan -j "$jobs"

# Tests left out under this sanitizer, each with its reason:
excluded=(
  # The sanitizer's own mlockall() does nothing and reports success, so the
  # daemon never sees the refusal this test provokes.
  'TqdProcess\.WithoutTheRightToLockMemoryItSaysSoAndServes'
  # A single-threaded check of on-disk level lookups against a model: under
  # the sanitizer its hundred thousand reads take two and a half minutes
  # alone and run past the timeout on a loaded machine, with no thread to
  # check.
  'LevelLookups\.AgreeWithAModel'
)
exclude=$(IFS='|'; echo "${excluded[*]}")

reports=$top/build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$top/scripts/tsan.supp:halt_on_error=0:second_deadlock_stack=1:log_path=$reports/report${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cd "$top/build-tsan"
# Tests run without the right to raise thread priority (see scripts/test.sh).
args=(--output-on-failure -j "$jobs" -LE bench -E "$exclude" "$@")
rc=0
if command -v capsh >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  capsh --drop=cap_sys_nice -- -c 'exec ctest "$@"' ctest "${args[@]}" || rc=$?
else
  ctest "${args[@]}" || rc=$?
fi
if compgen -G "$reports/report.*" >/dev/null; then
  echo "ThreadSanitizer reports, one file per process, in $reports:"
  grep -l '^WARNING: ThreadSanitizer' "$reports"/report.* || true
  grep -h '^SUMMARY: ThreadSanitizer' "$reports"/report.* | sort | uniq -c | sort -rn
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
