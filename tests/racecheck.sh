#!/usr/bin/env bash
# Runs the tests of the two-threaded passes (the export's and the import's
# helper thread and the hand-over between the threads) under valgrind's
# helgrind, which reports data races and misused locks, and prints a
# verdict per program.
#
#   tests/racecheck.sh BUILD_DIR
#
# Logs go to BUILD_DIR/racecheck/.
set -euo pipefail

build="${1:?usage: racecheck.sh BUILD_DIR}"
build="$(cd "$build" && pwd)"
LOGS="$build/racecheck"
command -v valgrind >/dev/null 2>&1 || { echo "racecheck: valgrind is not installed" >&2; exit 2; }

# Each program with the tests of it that run both threads.
checks=(
  "TeloBatchPipelineTest:*"
  "TeloTrackManagerTest:*ManyBatches*"
  "TeloTrackFileTest:*HostileVariants*"
)

rm -rf "$LOGS"
mkdir -p "$LOGS"
export TELO_TOOLS_DIR="$build/tests/tools" TELO_BUILD_DIR="$build"
failed=0
for check in "${checks[@]}"; do
  program="${check%%:*}"
  filter="${check#*:}"
  log="$LOGS/$program.log"
  status=0
  valgrind --tool=helgrind --error-exitcode=99 --num-callers=30 \
    "$build/tests/$program" --gtest_filter="$filter" >"$log" 2>&1 || status=$?
  case "$status" in
    0) echo "[racecheck] $program ($filter): clean" ;;
    99) echo "[racecheck] $program ($filter): helgrind reports errors, see $log"; failed=1 ;;
    *) echo "[racecheck] $program ($filter): tests failed (exit $status), see $log"; failed=1 ;;
  esac
done
exit "$failed"
