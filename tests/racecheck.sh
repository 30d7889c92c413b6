#!/usr/bin/env bash
# Runs the test cases labelled two-threads (the export's and the import's
# helper thread, the hand-over between the threads, the track-file check
# from several threads) under valgrind's helgrind, which reports data races
# and misused locks, and prints a verdict per program.
#
#   tests/racecheck.sh BUILD_DIR
#
# The cases are those that CTest selects by the label (ctest -L two-threads),
# one helgrind run per program with those cases. It fails when the label
# selects no case, or when a case named in tests/TeloTestLabels.cmake is not
# among them (a renamed case). Logs go to BUILD_DIR/racecheck/.
set -euo pipefail

build="${1:?usage: racecheck.sh BUILD_DIR}"
build="$(cd "$build" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
LOGS="$build/racecheck"
LABEL=two-threads
command -v valgrind >/dev/null 2>&1 || { echo "racecheck: valgrind is not installed" >&2; exit 2; }

rm -rf "$LOGS"
mkdir -p "$LOGS"
ctest --test-dir "$build" -L "$LABEL" --show-only=json-v1 >"$LOGS/selection.json"

# One line per program: the command before the program (the environment it
# is run with), the program, and the gtest filter of its selected cases;
# checks the named cases against the selection.
plan="$LOGS/plan.txt"
python3 - "$LOGS/selection.json" "$here/TeloTestLabels.cmake" "$LABEL" >"$plan" <<'PYTHON'
import json, re, shlex, sys
selection = json.load(open(sys.argv[1]))
names = [t["name"] for t in selection.get("tests", [])]
if not names:
    sys.exit(f"racecheck: the label {sys.argv[3]} selects no test case")
labelled = re.findall(r'^\s*"([^"]+)"\s*$', open(sys.argv[2]).read(), re.M)
missing = [n for n in labelled if n not in names]
if missing:
    sys.exit("racecheck: not among the cases labelled %s (renamed?): %s" % (sys.argv[3], ", ".join(missing)))
programs = {}
for t in selection["tests"]:
    command = t["command"]
    at = next(i for i, a in enumerate(command) if a.startswith("--gtest_filter="))
    key = tuple(command[:at])
    programs.setdefault(key, []).append(command[at][len("--gtest_filter="):])
for key, filters in programs.items():
    print(shlex.join(list(key) + ["--gtest_filter=" + ":".join(filters)]))
PYTHON

failed=0
while IFS= read -r line; do
  eval "words=($line)"
  filter="${words[${#words[@]} - 1]}"
  program="${words[${#words[@]} - 2]}"
  launcher=("${words[@]:0:${#words[@]}-2}")
  name="$(basename "$program")"
  count="$(tr ':' '\n' <<<"${filter#--gtest_filter=}" | wc -l)"
  log="$LOGS/$name.log"
  status=0
  "${launcher[@]}" valgrind --tool=helgrind --error-exitcode=99 --num-callers=30 \
    "$program" "$filter" >"$log" 2>&1 || status=$?
  if [ "$status" = 0 ] && ! grep -q "^\[  PASSED  \] $count test" "$log"; then status=98; fi
  case "$status" in
    0) echo "[racecheck] $name ($count cases): clean" ;;
    98) echo "[racecheck] $name: ran other than its $count cases, see $log"; failed=1 ;;
    99) echo "[racecheck] $name ($count cases): helgrind reports errors, see $log"; failed=1 ;;
    *) echo "[racecheck] $name ($count cases): tests failed (exit $status), see $log"; failed=1 ;;
  esac
done <"$plan"
exit "$failed"
