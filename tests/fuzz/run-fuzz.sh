#!/usr/bin/env bash
# Fuzzes the import of track files with libFuzzer for DURATION_SECONDS.
#
#   tests/fuzz/run-fuzz.sh DURATION_SECONDS
#
# Configures and builds build-fuzz with clang (the library instrumented for
# the fuzzer and built with the address and undefined-behaviour
# sanitizers), writes the seed corpus, runs the fuzzer in fork mode and
# prints how many inputs it executed. Every input that crashed, leaked, hung
# or ran out of memory is run again and its report sorted: a fault inside
# ROOT's own reader is kept in tests/fuzz/crashes/ with a note, a fault in
# our code makes the script fail.
#
# Environment: TELO_ROOT_DIR or ROOT_DIR (a ROOT install prefix or its cmake
# folder; default the PyPI package in .venv), TELO_FUZZ_JOBS (parallel
# fuzzing processes, default 4), TELO_FUZZ_BUILD_DIR (default build-fuzz),
# TELO_WERROR=1 (warnings are errors).
set -euo pipefail

duration="${1:?usage: run-fuzz.sh DURATION_SECONDS}"
[[ "$duration" =~ ^[0-9]+$ ]] || { echo "run-fuzz: DURATION_SECONDS must be a whole number" >&2; exit 2; }
TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${TELO_FUZZ_BUILD_DIR:-$TOP/build-fuzz}"
JOBS="${TELO_FUZZ_JOBS:-4}"
CRASHES="$TOP/tests/fuzz/crashes"
CORPUS="$TOP/tests/fuzz/corpus"
SEEDS="$BUILD/fuzz-seeds"
ARTIFACTS="$BUILD/fuzz-artifacts"
LOG="$BUILD/fuzz.log"

say() { echo "[fuzz] $*"; }
die() {
  echo "[fuzz] error: $*" >&2
  exit 1
}

command -v clang++ >/dev/null 2>&1 || die "clang++ is needed for libFuzzer"

root_hint="${TELO_ROOT_DIR:-${ROOT_DIR:-}}"
if [ -z "$root_hint" ]; then
  root_hint="$(ls -d "$TOP"/.venv/lib/python3*/site-packages/ROOT/cmake 2>/dev/null | head -1)"
fi
[ -n "$root_hint" ] || die "no ROOT found: set TELO_ROOT_DIR, or run ./telo.sh build once"

mkdir -p "$BUILD"
say "configuring $BUILD with clang"
cmake -S "$TOP" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_PREFIX_PATH=$root_hint" -DTELO_BUILD_FUZZ=ON \
  -DTELO_BUILD_TESTS=OFF -DTELO_BUILD_APPS=OFF -DTELO_BUILD_EXAMPLES=OFF -DTELO_BUILD_BENCH=OFF \
  "-DTELO_WERROR=$([ "${TELO_WERROR:-0}" = 1 ] && echo ON || echo OFF)" \
  >"$BUILD/configure.log" 2>&1 || { tail -20 "$BUILD/configure.log" >&2; die "configuring failed"; }
say "building the fuzzer"
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target fuzzImport makeSeeds \
  >"$BUILD/build.log" 2>&1 || { grep -E -A6 "error" "$BUILD/build.log" | head -40 >&2; die "building failed"; }
FUZZER="$BUILD/tests/fuzz/fuzzImport"

rm -rf "$SEEDS" "$ARTIFACTS"
mkdir -p "$ARTIFACTS" "$CORPUS"
"$BUILD/tests/fuzz/makeSeeds" "$SEEDS" >/dev/null || die "writing the seed corpus failed"
say "seed corpus: $(ls "$SEEDS" | wc -l) files; working corpus: $CORPUS"

# ROOT keeps some allocations for the lifetime of the process; its own
# suppression file names them. Nothing of ours is suppressed.
lsan_supp="$(ls "$(dirname "$root_hint")"/etc/lsan-root.supp "$(dirname "$root_hint")"/etc/root/lsan-root.supp \
  "$root_hint"/../../etc/root/lsan-root.supp 2>/dev/null | head -1 || true)"
export LSAN_OPTIONS="print_suppressions=0${lsan_supp:+:suppressions=$lsan_supp}"
export ASAN_OPTIONS="detect_leaks=1:allow_user_segv_handler=0:detect_odr_violation=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

say "fuzzing for $duration s with $JOBS processes"
set +e
"$FUZZER" -fork="$JOBS" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
  -max_total_time="$duration" -timeout=10 -rss_limit_mb=4096 \
  -artifact_prefix="$ARTIFACTS/" "$CORPUS" "$SEEDS" >"$LOG" 2>&1
status=$?
set -e
executions="$(grep -E '^#[0-9]+:' "$LOG" | tail -1 | sed -E 's/^#([0-9]+):.*/\1/')"
grep -E '^#[0-9]+:' "$LOG" | tail -1 || true
if [ -z "$executions" ]; then
  tail -30 "$LOG" >&2
  die "the fuzzer did not run (exit $status); log in $LOG"
fi
say "executions: $executions in $duration s (log in $LOG)"

# Sorts the report of one input: prints "root" when every fault in it lies
# inside ROOT's libraries, else "ours". A fault is placed by its first stack
# frame outside the sanitizer and fuzzer runtime and the C and C++ runtime.
# A leaked block counts as ours also when it came straight from a ROOT call
# that our code made (such objects are handed to the caller to release); an
# exception that escaped the import is always ours.
classify() {
  awk -v rootdir="$(cd "$(dirname "$root_hint")" && pwd)" '
    function runtime(line) {
      return line ~ / in (operator new|operator delete|malloc|calloc|realloc|free|strdup|__interceptor_|__asan|__sanitizer|__ubsan|__lsan|__cxa_|fuzzer::|__libc_|_start|raise|abort|std::terminate|__gnu_cxx::)/ ||
             line ~ /\/(libc|libstdc\+\+|libgcc_s|ld-linux[^\/]*)\.so/ || line ~ /\(<unknown module>\)/
    }
    function inroot(line) {
      return index(line, rootdir) > 0 || line ~ /\/lib(Core|RIO|Tree|Hist|MathCore|Cling|Thread|Imt|Net|Matrix)\.so/
    }
    function close_block() {
      if (state == "") return
      if (state == "leak-root-1") state = "root"
      if (state == "frames") state = "ours"
      if (state == "ours") verdict = "ours"
      else if (verdict == "") verdict = "root"
      state = ""
    }
    /terminate called after throwing/ { verdict = "ours"; escaped = 1 }
    /ERROR: (AddressSanitizer|libFuzzer)|runtime error:|Direct leak of/ {
      close_block(); state = "frames"; leak = ($0 ~ /Direct leak/); next
    }
    /Indirect leak of|ERROR: LeakSanitizer/ { close_block(); next }
    state != "" && state != "ours" && state != "root" && /^ *#[0-9]+ / {
      if (runtime($0)) next
      print "  " $0 > "/dev/stderr"
      if (state == "frames") {
        if (!inroot($0)) state = "ours"
        else if (leak) state = "leak-root-1"
        else state = "root"
      } else if (state == "leak-root-1") {
        state = inroot($0) ? "root" : "ours"
      }
      next
    }
    END { close_block(); print (verdict == "" || escaped ? "ours" : verdict) }'
}

ours=0
kept=0
for artifact in "$ARTIFACTS"/*; do
  [ -f "$artifact" ] || continue
  name="$(basename "$artifact")"
  report="$ARTIFACTS/$name.report"
  "$FUZZER" -timeout=10 -rss_limit_mb=4096 "$artifact" >"$report" 2>&1 || true
  verdict="$(classify <"$report" 2>"$ARTIFACTS/$name.frames")"
  if [ "$verdict" = root ]; then
    mkdir -p "$CRASHES"
    cp "$artifact" "$CRASHES/$name"
    {
      echo "Input $name: a fault inside ROOT's reader, found by tests/fuzz/run-fuzz.sh on $(date -u +%F)."
      echo "First frames outside the sanitizer runtime:"
      cat "$ARTIFACTS/$name.frames"
      echo "Report:"
      grep -E "ERROR|SUMMARY|runtime error|^ *#[0-9]+ " "$report" | head -40
    } >"$CRASHES/$name.txt"
    kept=$((kept + 1))
    say "ROOT fault, kept as tests/fuzz/crashes/$name"
  else
    ours=$((ours + 1))
    say "fault in our code: $artifact (report $report)"
    grep -E "ERROR|SUMMARY|runtime error|fuzzImport:" "$report" | head -5
    cat "$ARTIFACTS/$name.frames"
  fi
done

say "faults inside ROOT: $kept, faults in our code: $ours"
[ "$ours" = 0 ] || exit 1
