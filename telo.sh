#!/usr/bin/env bash
# Sets up a machine for Telo (system packages, a project-local Python venv,
# ROOT where none is installed), builds, and runs the main job or the tests.
# Safe to re-run: every step that is already done is skipped.
#
#   ./telo.sh demo [ARGS]       set up, build, run `telo demo` (the built-in demo run)
#   ./telo.sh test              set up, build, run the whole test suite
#   ./telo.sh build             set up and build only
#   ./telo.sh sanitize          the test suite built with address and UB sanitizers
#   ./telo.sh install-check     install into a prefix, build a consumer project, and run
#                               the installed telo campaign --dask without the build tree
#   ./telo.sh bench [ARGS]      the benchmarks (Release build)
#   ./telo.sh fuzz [SECONDS]    fuzz the import of track files (clang, libFuzzer)
#   ./telo.sh memcheck          the test programs under valgrind memcheck
#   ./telo.sh racecheck         the two-threaded export and import under helgrind
#   ./telo.sh format            apply clang-format to the C++ sources
#
# Environment: TELO_ROOT_DIR (a ROOT install prefix or its cmake folder),
# TELO_WERROR=1 (warnings are errors), TELO_JOBS (parallel jobs).
set -euo pipefail

TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$TOP"
VENV="$TOP/.venv"
ROOT_PIN="ROOT==0.1a12"
JOBS="${TELO_JOBS:-$(nproc 2>/dev/null || echo 2)}"

say() { echo "[telo] $*"; }
die() {
  echo "[telo] error: $*" >&2
  exit 1
}

as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "need root to run: $*"
  fi
}

APT_UPDATED=0
apt_install() {
  command -v apt-get >/dev/null 2>&1 ||
    die "missing system packages ($*) and no apt-get here: install them with your package manager"
  say "installing system packages: $*"
  if [ "$APT_UPDATED" = 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null ||
      die "apt-get update failed"
    APT_UPDATED=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null ||
    die "apt-get install $* failed"
}

have_gtest() {
  local config
  [ -f /usr/include/gtest/gtest.h ] || return 1
  for config in /usr/lib/*/cmake/GTest/GTestConfig.cmake /usr/lib/cmake/GTest/GTestConfig.cmake \
    /usr/local/lib/cmake/GTest/GTestConfig.cmake; do
    [ -f "$config" ] && return 0
  done
  return 1
}

# A Python >= 3.10 that can make a venv.
find_python() {
  local candidate
  for candidate in python3 python3.13 python3.12 python3.11 python3.10; do
    if command -v "$candidate" >/dev/null 2>&1 &&
      "$candidate" -c 'import sys, venv, ensurepip; sys.exit(sys.version_info < (3, 10))' \
        >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}

ensure_system_packages() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v make >/dev/null 2>&1 || missing+=(make)
  have_gtest || missing+=(libgtest-dev)
  # Header libraries of the program: its description files, summaries and options.
  [ -f /usr/include/toml++/toml.h ] || missing+=(libtomlplusplus-dev)
  [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  [ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
  if [ ! -x "$VENV/bin/python" ] && ! find_python >/dev/null; then
    missing+=(python3 python3-venv)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    apt_install "${missing[@]}"
  fi
  say "system packages: ok"
}

# Prints the folder or prefix in which CMake finds an installed ROOT, if any.
find_installed_root() {
  if [ -n "${TELO_ROOT_DIR:-}" ]; then
    echo "$TELO_ROOT_DIR"
  elif [ -n "${ROOT_DIR:-}" ]; then
    echo "$ROOT_DIR"
  elif command -v root-config >/dev/null 2>&1 && [ "$(command -v root-config)" != "$VENV/bin/root-config" ]; then
    root-config --prefix
  elif [ -n "${ROOTSYS:-}" ] && [ -d "$ROOTSYS" ]; then
    echo "$ROOTSYS"
  elif [ -n "${CONDA_PREFIX:-}" ] && ls "$CONDA_PREFIX"/lib/cmake/ROOT/ROOTConfig.cmake >/dev/null 2>&1; then
    echo "$CONDA_PREFIX"
  fi
}

venv_site_packages() {
  "$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'
}

# The venv with numpy and uproot for the tests, and ROOT when asked for.
ensure_venv() {
  local want_root="$1" wanted stamp="$VENV/.telo-requirements"
  wanted="$(cat "$TOP/cmake/python-requirements.txt")"
  [ "$want_root" = 1 ] && wanted="$wanted"$'\n'"$ROOT_PIN"
  if [ -x "$VENV/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    say "python venv: ok"
    return
  fi
  if [ ! -x "$VENV/bin/python" ]; then
    local python
    python="$(find_python)" || die "no Python >= 3.10 with venv support found"
    say "creating python venv in .venv"
    "$python" -m venv "$VENV" || die "could not create .venv (Debian needs python3-venv)"
  fi
  say "installing python packages: $(echo "$wanted" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check $wanted ||
    die "pip install failed (is PyPI reachable?)"
  echo "$wanted" >"$stamp"
}

# Sets ROOT_HINT to what CMake needs to find ROOT.
ensure_root() {
  local installed
  installed="$(find_installed_root || true)"
  if [ -n "$installed" ]; then
    ensure_venv 0
    ROOT_HINT="$installed"
    say "ROOT: using $installed"
    return
  fi
  ensure_venv 1
  local site
  site="$(venv_site_packages)"
  [ -f "$site/ROOT/cmake/ROOTConfig.cmake" ] || die "the ROOT package in .venv has no CMake config"
  # The PyPI package's CMake targets point into a mock_site_packages folder
  # beside site-packages; a link there makes them resolve to the real files.
  local mock
  mock="$(dirname "$site")/mock_site_packages"
  [ -e "$mock" ] || ln -s "$(basename "$site")" "$mock"
  ROOT_HINT="$site/ROOT/cmake"
  say "ROOT: using the PyPI package in .venv"
}

# configure_and_build BUILD_DIR [CMAKE ARGS...]
configure_and_build() {
  local dir="$1"
  shift
  local args=("-DCMAKE_PREFIX_PATH=$ROOT_HINT" "-DTELO_PYTHON=$VENV/bin/python"
    "-DTELO_WERROR=$([ "${TELO_WERROR:-0}" = 1 ] && echo ON || echo OFF)" "$@")
  local settings
  settings="$(printf '%s\n' "${args[@]}")"
  mkdir -p "$dir"
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.telo-settings" 2>/dev/null)" != "$settings" ]; then
    say "configuring $(basename "$dir")"
    if ! cmake -S "$TOP" -B "$dir" "${args[@]}" >"$dir/configure.log" 2>&1; then
      grep -E -A5 "CMake Error" "$dir/configure.log" | head -40 >&2 || tail -20 "$dir/configure.log" >&2
      die "configuring failed; full log in $dir/configure.log"
    fi
    echo "$settings" >"$dir/.telo-settings"
  fi
  say "building $(basename "$dir") ($JOBS jobs)"
  if ! cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A6 "error|Error [0-9]" "$dir/build.log" | head -60 >&2 || tail -30 "$dir/build.log" >&2
    die "building failed; full log in $dir/build.log"
  fi
}

setup() {
  ensure_system_packages
  ensure_root
}

run_tests() {
  local dir="$1"
  say "running the test suite in $(basename "$dir")"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900
}

command="${1:-help}"
[ $# -gt 0 ] && shift
case "$command" in
  demo)
    setup
    configure_and_build "$TOP/build"
    say "running telo demo"
    if [ -x "$TOP/build/apps/telo" ]; then
      exec "$TOP/build/apps/telo" demo "$@"
    else
      exec "$TOP/build/examples/sensorGeometry" "$@"
    fi
    ;;
  build)
    setup
    configure_and_build "$TOP/build"
    ;;
  test)
    setup
    configure_and_build "$TOP/build"
    run_tests "$TOP/build"
    ;;
  sanitize)
    setup
    configure_and_build "$TOP/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DTELO_SANITIZE=ON \
      -DTELO_BUILD_BENCH=OFF
    run_tests "$TOP/build-sanitize"
    ;;
  install-check)
    setup
    configure_and_build "$TOP/build"
    prefix="$TOP/build/install-check/prefix"
    rm -rf "$TOP/build/install-check"
    say "installing into $prefix"
    cmake --install "$TOP/build" --prefix "$prefix" >/dev/null || die "cmake --install failed"
    say "building the consumer project against the installed copy"
    cmake -S "$TOP/tests/consumer" -B "$TOP/build/install-check/consumer" \
      "-DCMAKE_PREFIX_PATH=$prefix" >"$TOP/build/install-check/configure.log" 2>&1 ||
      { tail -20 "$TOP/build/install-check/configure.log" >&2; die "consumer configure failed"; }
    cmake --build "$TOP/build/install-check/consumer" >"$TOP/build/install-check/build.log" 2>&1 ||
      { tail -20 "$TOP/build/install-check/build.log" >&2; die "consumer build failed"; }
    env -u LD_LIBRARY_PATH -u ROOTSYS "$TOP/build/install-check/consumer/teloConsumer" ||
      die "the consumer program failed"
    (cd "$TOP/build/install-check" &&
      env -u LD_LIBRARY_PATH -u ROOTSYS "$TOP/build/install-check/consumer/readmeExample" >readme-example.log) ||
      die "the README's example failed (see build/install-check/readme-example.log)"
    say "running the installed telo campaign --dask without the build tree"
    work="$(mktemp -d "${TMPDIR:-/tmp}/telo-install-check-XXXXXX")"
    if ! "$VENV/bin/python" "$TOP/tests/install-check-dask.py" "$prefix" "$TOP/build" "$work"; then
      rm -rf "$work"
      die "the installed telo campaign --dask failed"
    fi
    rm -rf "$work"
    say "install check: ok"
    ;;
  bench)
    setup
    configure_and_build "$TOP/build-bench" -DCMAKE_BUILD_TYPE=Release
    exec "$TOP/build-bench/bench/teloBench" "$@"
    ;;
  fuzz)
    setup
    # gdb takes the stack of a crash whose sanitizer report has none (a
    # nested fault inside ROOT), without which it could not be placed.
    command -v gdb >/dev/null 2>&1 || apt_install gdb
    exec "$TOP/tests/fuzz/run-fuzz.sh" "${1:-60}"
    ;;
  memcheck)
    setup
    command -v valgrind >/dev/null 2>&1 || apt_install valgrind
    configure_and_build "$TOP/build"
    exec "$TOP/tests/memcheck.sh" "$TOP/build"
    ;;
  racecheck)
    setup
    command -v valgrind >/dev/null 2>&1 || apt_install valgrind
    configure_and_build "$TOP/build"
    exec "$TOP/tests/racecheck.sh" "$TOP/build"
    ;;
  format)
    command -v clang-format >/dev/null 2>&1 || apt_install clang-format
    git ls-files '*.h' '*.cxx' | xargs clang-format -i
    say "formatted"
    ;;
  help | -h | --help)
    awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'
    ;;
  *)
    die "unknown command '$command' (try ./telo.sh help)"
    ;;
esac
