#!/usr/bin/env bash
# Runs every test program of a build directory under valgrind memcheck and
# prints a verdict per program.
#
#   tests/memcheck.sh BUILD_DIR
#
# Each GoogleTest program in BUILD_DIR/tests runs under memcheck with ROOT's
# suppressions for its own global allocations (etc/valgrind-root.supp) and
# ours for ROOT's libraries (tests/valgrind-telo.supp); the helper programs
# the tests start are checked too, Python and system programs are not. A
# program passes when its tests pass and memcheck found no error and no
# block definitely lost. Logs go to BUILD_DIR/memcheck/.
#
# Environment: TELO_JOBS (programs run at once, default the number of
# processors), TELO_MEMCHECK_TIMEOUT (seconds per program, default 3600),
# TELO_MEMCHECK_FILTER (a regular expression: only programs whose name
# matches).
set -euo pipefail

build="${1:?usage: memcheck.sh BUILD_DIR}"
[ -d "$build/tests" ] || { echo "memcheck: no test programs in $build/tests" >&2; exit 2; }
build="$(cd "$build" && pwd)"
TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${TELO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
LIMIT="${TELO_MEMCHECK_TIMEOUT:-3600}"
LOGS="$build/memcheck"

say() { echo "[memcheck] $*"; }

command -v valgrind >/dev/null 2>&1 || { echo "memcheck: valgrind is not installed" >&2; exit 2; }

# ROOT's suppression file, as the build found it.
root_supp="$(sed -n 's/^TELO_ROOT_VALGRIND_SUPP:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [ ! -f "$root_supp" ]; then
  root_supp="$(ls "$TOP"/.venv/lib/python3*/site-packages/ROOT/etc/valgrind-root.supp 2>/dev/null | head -1 || true)"
fi
[ -f "$root_supp" ] || { echo "memcheck: ROOT's valgrind-root.supp not found" >&2; exit 2; }
suppressions=(--suppressions="$root_supp")
[ -f "$TOP/tests/valgrind-telo.supp" ] && suppressions+=(--suppressions="$TOP/tests/valgrind-telo.supp")
python="$(sed -n 's/^TELO_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"

mapfile -t programs < <(find "$build/tests" -maxdepth 1 -type f -executable -name '*Test' -printf '%f\n' |
  grep -E "${TELO_MEMCHECK_FILTER:-.}" | sort)
[ ${#programs[@]} -gt 0 ] || { echo "memcheck: no test programs in $build/tests" >&2; exit 2; }

rm -rf "$LOGS"
mkdir -p "$LOGS"
# The same environment as under CTest.
export TELO_TOOLS_DIR="$build/tests/tools" TELO_BUILD_DIR="$build" TELO_SOURCE_DIR="$TOP"
[ -n "$python" ] && export TELO_PYTHON="$python"

VALGRIND_ERRORS=99
run_one() {
  local program="$1" start status
  start=$(date +%s)
  set +e
  timeout "$LIMIT" valgrind --tool=memcheck --error-exitcode=$VALGRIND_ERRORS \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=40 "${suppressions[@]}" \
    --trace-children=yes --trace-children-skip='*python*,/bin/*,/usr/bin/*,/usr/local/bin/*' \
    "$build/tests/$program" >"$LOGS/$program.log" 2>&1
  status=$?
  set -e
  echo "$status $(($(date +%s) - start))" >"$LOGS/$program.status"
}

say "${#programs[@]} programs, $JOBS at a time, logs in $LOGS"
running=0
for program in "${programs[@]}"; do
  run_one "$program" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for program in "${programs[@]}"; do
  read -r status seconds <"$LOGS/$program.status"
  errors="$(grep -E '^==[0-9]+== ERROR SUMMARY:' "$LOGS/$program.log" | awk '{ n += $4 } END { print n + 0 }')"
  case "$status" in
    0) verdict="pass" ;;
    "$VALGRIND_ERRORS") verdict="FAIL: $errors memcheck errors" ;;
    124) verdict="FAIL: timed out after $LIMIT s" ;;
    *) verdict="FAIL: tests failed (exit $status)" ;;
  esac
  if [ "$status" = 0 ] && [ "$errors" != 0 ]; then
    verdict="FAIL: $errors memcheck errors in a child process"
  fi
  [ "$verdict" = pass ] || failed=$((failed + 1))
  printf '%-28s %-44s %5ss\n' "$program" "$verdict" "$seconds"
done
say "$((${#programs[@]} - failed)) of ${#programs[@]} programs clean"
[ "$failed" = 0 ]
