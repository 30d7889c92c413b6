#!/usr/bin/env bash
# Fuzzes the import of track files with libFuzzer for DURATION_SECONDS.
#
#   tests/fuzz/run-fuzz.sh DURATION_SECONDS
#
# Configures and builds build-fuzz with clang (the library instrumented for
# the fuzzer and built with the address and undefined-behaviour sanitizers),
# writes the seed corpus, runs the inputs in tests/fuzz/regressions (each
# once found a fault in our code and must now be refused cleanly; one on
# which ROOT itself fails first is reported, not counted), runs the
# fuzzer in fork mode and prints how many inputs it executed. Then it sorts
# what was found:
#  - every input that crashed, hung or ran out of memory is run again and its
#    report read: a fault inside ROOT's own reader is kept in
#    tests/fuzz/crashes/ with a note (one input per place: the first frame
#    in ROOT, by library and offset where it has no name, or the source line
#    of a failed assertion of ROOT's own), a fault in our code makes the
#    script fail;
#  - leaks are looked for under valgrind, which follows stacks through
#    ROOT's libraries: the seeds, the regressions and the corpus are
#    replayed by a plain build of the same target, and every block lost is
#    placed like a crash. A block that ROOT allocated counts as ours when it
#    came straight from a ROOT call that hands its result to the caller
#    (Get, ReadObj, Open, Clone, and SetAddress, which allocates into the
#    caller's variable for a leaf flagged as an indirect address).
#
# Exits with 0 when nothing was found in our code, 3 when something was, and
# 1 when the fuzzer could not be built or run.
#
# Environment: TELO_ROOT_DIR or ROOT_DIR (a ROOT install prefix or its cmake
# folder; default the PyPI package in .venv), TELO_FUZZ_JOBS (parallel
# processes, default 4), TELO_FUZZ_BUILD_DIR (default build-fuzz),
# TELO_FUZZ_LEAKS=0 (skip the valgrind pass), TELO_WERROR=1 (warnings are
# errors), TELO_JOBS (build jobs, default the number of processors).
set -euo pipefail

duration="${1:?usage: run-fuzz.sh DURATION_SECONDS}"
[[ "$duration" =~ ^[0-9]+$ ]] || { echo "run-fuzz: DURATION_SECONDS must be a whole number" >&2; exit 2; }
TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${TELO_FUZZ_BUILD_DIR:-$TOP/build-fuzz}"
JOBS="${TELO_FUZZ_JOBS:-4}"
CRASHES="$TOP/tests/fuzz/crashes"
CORPUS="$TOP/tests/fuzz/corpus"
REGRESSIONS="$TOP/tests/fuzz/regressions"
SEEDS="$BUILD/fuzz-seeds"
ARTIFACTS="$BUILD/fuzz-artifacts"
LEAKS="$BUILD/fuzz-leaks"
LOG="$BUILD/fuzz.log"

say() { echo "[fuzz] $*"; }
die() {
  echo "[fuzz] error: $*" >&2
  exit 1
}

command -v clang++ >/dev/null 2>&1 || die "clang++ is needed for libFuzzer"

root_hint="${TELO_ROOT_DIR:-${ROOT_DIR:-}}"
if [ -z "$root_hint" ]; then
  root_hint="$(ls -d "$TOP"/.venv/lib/python3*/site-packages/ROOT/cmake 2>/dev/null | head -1 || true)"
fi
[ -n "$root_hint" ] || die "no ROOT found: set TELO_ROOT_DIR, or run ./telo.sh build once"
root_config="$(find "$root_hint" "$root_hint"/lib/cmake/ROOT "$root_hint"/cmake -maxdepth 1 -name ROOTConfig.cmake 2>/dev/null | head -1 || true)"
root_etc=""
for candidate in "$(dirname "$root_config")/../etc" "$(dirname "$root_config")/../../../etc/root" \
  "$(dirname "$root_config")/../../etc/root"; do
  if [ -f "$candidate/lsan-root.supp" ]; then
    root_etc="$(cd "$candidate" && pwd)"
    break
  fi
done

mkdir -p "$BUILD"
say "configuring $BUILD with clang"
cmake -S "$TOP" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_PREFIX_PATH=$root_hint" -DTELO_BUILD_FUZZ=ON \
  -DTELO_BUILD_TESTS=OFF -DTELO_BUILD_APPS=OFF -DTELO_BUILD_EXAMPLES=OFF -DTELO_BUILD_BENCH=OFF \
  "-DTELO_WERROR=$([ "${TELO_WERROR:-0}" = 1 ] && echo ON || echo OFF)" \
  >"$BUILD/configure.log" 2>&1 || { tail -20 "$BUILD/configure.log" >&2; die "configuring failed"; }
say "building the fuzzer"
cmake --build "$BUILD" -j "${TELO_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target fuzzImport replayImport makeSeeds \
  >"$BUILD/build.log" 2>&1 || { grep -E -A6 "error" "$BUILD/build.log" | head -40 >&2 || true; die "building failed"; }
FUZZER="$BUILD/tests/fuzz/fuzzImport"
REPLAY="$BUILD/tests/fuzz/replayImport"

rm -rf "$SEEDS" "$ARTIFACTS" "$LEAKS"
mkdir -p "$ARTIFACTS" "$LEAKS" "$CORPUS"
"$BUILD/tests/fuzz/makeSeeds" "$SEEDS" >/dev/null || die "writing the seed corpus failed"
say "seed corpus: $(ls "$SEEDS" | wc -l) files; working corpus: $CORPUS ($(ls "$CORPUS" | wc -l) files)"

# Leaks are sorted under valgrind afterwards: the sanitizer's stacks end at
# ROOT's first frame and cannot tell ROOT's leaks from ours.
# Reports are symbolized only when the saved inputs are run again.
CAMPAIGN_ASAN_OPTIONS="detect_leaks=0:allow_user_segv_handler=0:detect_odr_violation=0:symbolize=0"
export ASAN_OPTIONS="detect_leaks=0:allow_user_segv_handler=0:detect_odr_violation=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Frames of a report: the sanitizer and fuzzer runtime, the C and C++
# runtime, allocators and frames nothing is known of are passed over; a
# frame in our sources or in libTelo is ours, any other is ROOT's. With
# allocators=1 ROOT's own allocation helpers count as allocators too.
AWK_FRAMES='
  function runtime(line) {
    return line ~ / in (operator new|operator delete|malloc|calloc|realloc|free|strdup|printf_common|__interceptor_|__asan|__sanitizer|__ubsan|__lsan|__cxa_|__mem|__str|fuzzer::|__libc_|_start|raise|abort|std::terminate|__gnu_cxx::|\?\? )/ ||
           line ~ /: (operator new|operator delete|malloc|calloc|realloc|free)/ ||
           (allocators && line ~ /(: | in )TStorage::/) ||
           line ~ /\/(libc|libstdc\+\+|libgcc_s|ld-linux[^\/]*)\.so|vgpreload|<unknown module>|sysdeps\/|(asan|sanitizer|ubsan|lsan)_[a-z_]*\.cpp/ ||
           line ~ / (in |: )(__GI_|_IO_|__vf?printf|v?s?n?printf|outstring_func|__libc)/ ||
           line ~ / (libio|stdio-common|stdlib|string|malloc|nptl|posix|csu|elf|wcsmbs)\/[^ ]*\.[ch]:[0-9]/ ||
           line ~ /\(\/[^ )]*\/fuzzImport\+0x[0-9a-f]+\)/
  }
  function ours(line) {
    return index(line, top "/src/") || index(line, top "/tests/") || line ~ /libTelo\.so|replayImport\)/ ||
           line ~ /\((src|tests)\/[^ ()]*:[0-9]+\)|\(Telo[A-Za-z]*\.cxx:[0-9]+\)/
  }
  # A frame without a function name (a library without symbols for it) is
  # named by its library and its offset there, which stay the same from one
  # run to the next where its address does not.
  function name(line) {
    if (match(line, / in /)) line = substr(line, RSTART + 4)
    else if (match(line, /0x[0-9A-Fa-f]+: /)) line = substr(line, RSTART + RLENGTH)
    else if (match(line, /\([^()]*\+0x[0-9A-Fa-f]+\)/)) {
      line = substr(line, RSTART + 1, RLENGTH - 2); sub(/^.*\//, "", line)
      return line
    }
    sub(/ \(.*$/, "", line); sub(/ \/.*$/, "", line)
    return line
  }'

# Sorts an address-sanitizer or libFuzzer report; prints "verdict<TAB>signature".
classify_report() {
  awk -v top="$TOP" "$AWK_FRAMES"'
    /terminate called after throwing|^fuzzImport: / { forced = "ours" }
    # ROOT stops the process itself when one of its own assertions fails.
    !header && /^Fatal: .* violated at line [0-9]+ of / {
      header = 1; deadly = 1; kind = "ROOT assertion"; signature = $0
      sub(/^.* violated at line /, "", signature); split(signature, at, / of /)
      signature = at[2]; gsub(/[`\047]/, "", signature); sub(/^.*\//, "", signature)
      signature = signature ":" at[1]; first = "root"; frames = 3; next
    }
    !header && /ERROR: (AddressSanitizer|libFuzzer)|runtime error:/ {
      header = 1; kind = $0; sub(/^.*(ERROR: (AddressSanitizer|libFuzzer): |runtime error: )/, "", kind); sub(/ on .*| \(.*| after .*/, "", kind)
      deadly = (kind ~ /SEGV|BUS|FPE|ILL|stack-overflow|deadly signal|out-of-memory|timeout|ABRT/); next
    }
    header && /allocated by thread|freed by thread|located in stack of thread|of global variable/ { owners = 1 }
    header && /^ *#[0-9]+ / {
      if (runtime($0)) next
      if (owners) { if (ours($0)) ownedbyus = 1; owners = 0; next }
      if (frames < 3) { signature = signature (frames ? " < " : "") name($0); if (!frames) first = ours($0) ? "ours" : "root"; frames++ }
    }
    END {
      verdict = first == "" ? "ours" : first
      if (!deadly && ownedbyus) verdict = "ours"
      if (forced != "") verdict = forced
      printf "%s\t%s: %s\n", verdict, (kind == "" ? "unknown" : kind), signature
    }'
}

# The stack of the plain build's fault on one input, as gdb takes it; empty
# when the plain build does not fail. Where the fault hangs on the memory
# layout (a wild jump through a pointer read from the file), it may show in
# one run and not in the next: the replay's temporary file is named by its
# process, so a few runs are tried.
gdb_stack() {
  local attempt frames=""
  for attempt in 1 2 3 4 5; do
    frames="$(timeout -s INT 30 gdb -batch -ex "set width 0" -ex "set pagination off" -ex run -ex bt \
      --args "$REPLAY" "$1" 2>&1 | grep -E '^#[0-9]+ ' || true)"
    [ -z "$frames" ] || break
  done
  [ -z "$frames" ] || echo "$frames"
}

# Runs one input and writes its report to report. A crash or a hang whose
# report has no frame that can be placed (the sanitizer gave up in a nested
# fault, or a wild jump left no stack) is completed with the stack that gdb
# takes from the plain build. Gives the fuzzer's exit status.
run_input() {
  local input="$1" report="$2" placed status=0
  "$FUZZER" -timeout=10 -rss_limit_mb=4096 "$input" >"$report" 2>&1 || status=$?
  placed="$(classify_report <"$report" | cut -f2)"
  if [ -z "${placed#*: }" ] && grep -qE 'ERROR: (AddressSanitizer: (SEGV|BUS|FPE|ILL)|libFuzzer: timeout)' "$report" &&
    command -v gdb >/dev/null 2>&1; then
    sed -i -E 's/ERROR: (AddressSanitizer|libFuzzer)/report without a stack from \1/' "$report"
    {
      echo "ERROR: AddressSanitizer: SEGV or hang (stack from gdb, plain build)"
      gdb_stack "$input"
    } >>"$report"
  fi
  return "$status"
}

# Runs one saved input again and writes its report beside it.
reproduce() {
  run_input "$1" "$1.report" || true
}

# Inputs that once found a fault in our code must be refused cleanly now.
# Some of them damage what ROOT reads before the import sees it, and ROOT
# does not always get through that: a failure placed in ROOT is reported,
# one placed in our code counts as a regression.
regressed=0
for input in "$REGRESSIONS"/*.root; do
  [ -f "$input" ] || continue
  report="$ARTIFACTS/$(basename "$input").regression"
  if ! run_input "$input" "$report"; then
    IFS=$'\t' read -r verdict signature <<<"$(classify_report <"$report")"
    if [ "$verdict" = root ]; then
      say "regression input $input: ROOT fails on it before the import's checks ($signature)"
    else
      regressed=$((regressed + 1))
      say "REGRESSION: $input fails again in our code: $signature (report $report)"
    fi
  fi
done

say "fuzzing for $duration s with $JOBS processes"
set +e
ASAN_OPTIONS="$CAMPAIGN_ASAN_OPTIONS" "$FUZZER" -fork="$JOBS" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
  -max_total_time="$duration" -timeout=10 -rss_limit_mb=4096 \
  -artifact_prefix="$ARTIFACTS/" "$CORPUS" "$SEEDS" "$REGRESSIONS" >"$LOG" 2>&1
status=$?
set -e
last="$(grep -E '^#[0-9]+:' "$LOG" | tail -1 || true)"
if [ -z "$last" ]; then
  tail -30 "$LOG" >&2
  die "the fuzzer did not run (exit $status); log in $LOG"
fi
echo "$last"
executions="$(echo "$last" | sed -E 's/^#([0-9]+):.*/\1/')"
say "executions: $executions in $duration s (log in $LOG)"

# Sorts one valgrind loss record (its lines on standard input).
classify_loss() {
  awk -v top="$TOP" -v allocators=1 "$AWK_FRAMES"'
    /^==[0-9]+== +(at|by) / {
      if (done || runtime($0)) next
      if (frames < 3) { signature = signature (frames ? " < " : "") name($0); frames++ }
      if (ours($0)) {
        sub(/\(.*$/, "", lastroot)
        verdict = (lastroot == "" || (!nested && lastroot ~ /::(Get|GetObjectChecked|ReadObj|ReadObjectAny|Open|Clone|CloneTree|CopyTree|SetAddress)$/)) ? "ours" : "root"
        done = 1; next
      }
      lastroot = name($0)
      # A block made while an object was being read in belongs to that
      # object, not to the caller that asked for it.
      if (lastroot ~ /Streamer|ReadBuffer|ReadClassBuffer|CheckObject/) nested = 1
    }
    END { printf "%s\tleak: %s\n", (verdict == "" ? "ours" : verdict), signature }'
}

ours=$regressed
kept=0
# Keeps an input that ROOT itself fails on, once per signature.
keep_root_fault() {
  local input="$1" signature="$2" report="$3" name
  local place="${signature%% < *}"
  if grep -qsxF "place: $place" "$CRASHES"/*.txt; then
    return
  fi
  mkdir -p "$CRASHES"
  name="$(basename "$input")"
  cp "$input" "$CRASHES/$name"
  {
    echo "A fault inside ROOT's reader on this input, found by tests/fuzz/run-fuzz.sh on $(date -u +%F)."
    echo "place: $place"
    echo "signature: $signature"
    echo "Replay: build-fuzz/tests/fuzz/fuzzImport tests/fuzz/crashes/$name"
    echo "Report:"
    grep -E "ERROR|SUMMARY|runtime error|definitely lost|^Fatal: |^ *#[0-9]+ |== +(at|by) " "$report" | head -40 || true
  } >"$CRASHES/$name.txt"
  kept=$((kept + 1))
  say "ROOT fault kept as tests/fuzz/crashes/$name: $signature"
}

# Keeps a fault of ROOT's or counts one of ours: the input, its report and
# the verdict line of the report.
place_fault() {
  local input="$1" report="$2" verdict signature
  IFS=$'\t' read -r verdict signature <<<"$3"
  if [ "$verdict" = root ]; then
    keep_root_fault "$input" "$signature" "$report"
  else
    ours=$((ours + 1))
    say "FAULT IN OUR CODE: $input: $signature (report $report)"
  fi
}

artifacts=()
slow=0
for artifact in "$ARTIFACTS"/*; do
  case "$(basename "$artifact")" in
    *.report | *.regression) ;;
    slow-unit-*) slow=$((slow + 1)) ;;
    *) artifacts+=("$artifact") ;;
  esac
done
[ "$slow" = 0 ] || say "$slow inputs took over 10 s without timing out (slow-unit-* in $ARTIFACTS)"
say "sorting ${#artifacts[@]} saved inputs"
running=0
for artifact in "${artifacts[@]}"; do
  reproduce "$artifact" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

unreproduced=0
for artifact in "${artifacts[@]}"; do
  report="$artifact.report"
  if ! grep -qE 'ERROR: |runtime error:|terminate called|^fuzzImport: |^Fatal: .* violated at line' "$report"; then
    # ROOT keeps classes and streamer layouts from earlier inputs in its
    # global state, so some faults need the inputs that came before.
    unreproduced=$((unreproduced + 1))
    say "not reproduced alone: $artifact"
    continue
  fi
  place_fault "$artifact" "$report" "$(classify_report <"$report")"
done

# Replays files under valgrind, one run after another: when a file brings
# the plain build down, the next run goes on after it.
replay_chunk() {
  local chunk="$1" part=0 log last
  shift
  local files=("$@")
  local supp=(--suppressions="$root_etc/valgrind-root.supp")
  [ -f "$TOP/tests/valgrind-telo.supp" ] && supp+=(--suppressions="$TOP/tests/valgrind-telo.supp")
  while [ ${#files[@]} -gt 0 ]; do
    log="$LEAKS/replay-$chunk-$part.log"
    TELO_REPLAY_LEAK_CHECK=each valgrind --leak-check=full --show-leak-kinds=definite \
      --errors-for-leak-kinds=definite --num-callers=50 "${supp[@]}" \
      "$REPLAY" "${files[@]}" >"$log" 2>&1 || true
    grep -q "Process terminating with default action" "$log" || break
    last="$(sed -n 's/^replay: //p' "$log" | tail -1)"
    echo "$last" >>"$LEAKS/crashed-plain"
    local i=0
    while [ $i -lt ${#files[@]} ] && [ "${files[$i]}" != "$last" ]; do i=$((i + 1)); done
    files=("${files[@]:$((i + 1))}")
    part=$((part + 1))
  done
}

# Replays files under valgrind in JOBS parallel runs and cuts every loss
# record out of the logs, with the input it followed.
find_leaks() {
  local files=("$@") i
  local per=$(((${#files[@]} + JOBS - 1) / JOBS))
  for ((i = 0; i < JOBS; i++)); do
    [ $((i * per)) -lt ${#files[@]} ] || continue
    replay_chunk "$i" "${files[@]:$((i * per)):$per}" &
  done
  wait
  for log in "$LEAKS"/replay-*.log; do
    [ -f "$log" ] || continue
    awk -v dir="$LEAKS" '
      /^replay: / { input = substr($0, 9) }
      /HEAP SUMMARY/ { exit }
      /definitely lost in loss record/ {
        run = FILENAME; sub(/.*\//, "", run); sub(/\.log$/, "", run)
        file = dir "/" run "-loss-" (++n); inrec = 1; print input > (file ".input"); close(file ".input")
      }
      inrec { print > (file ".record") }
      inrec && /^==[0-9]+== *$/ { inrec = 0; close(file ".record") }' "$log"
  done
}

if [ "${TELO_FUZZ_LEAKS:-1}" = 0 ]; then
  say "leak pass skipped (TELO_FUZZ_LEAKS=0)"
elif ! command -v valgrind >/dev/null 2>&1; then
  say "valgrind not installed: leak pass skipped"
else
  mapfile -t replayed < <(ls -d "$SEEDS"/* "$REGRESSIONS"/*.root "$CORPUS"/* 2>/dev/null)
  say "leak pass: ${#replayed[@]} inputs under valgrind"
  find_leaks "${replayed[@]}"
  if [ -f "$LEAKS/crashed-plain" ]; then
    say "the plain replay crashed on (after the inputs before them; it went on after them):" \
      "$(sort -u "$LEAKS/crashed-plain" | tr '\n' ' ')"
  fi
  for record in "$LEAKS"/*.record; do
    [ -f "$record" ] || continue
    place_fault "$(cat "${record%.record}.input")" "$record" "$(classify_loss <"$record")"
  done
fi

say "executions: $executions; faults inside ROOT newly kept: $kept; not reproduced alone: $unreproduced; faults in our code: $ours"
# Exit 3 tells findings apart from a fuzzer that could not be built or run.
[ "$ours" = 0 ] || exit 3
