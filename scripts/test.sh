#!/usr/bin/env bash
# Installs the dependencies, builds the project three times (plain, with
# AddressSanitizer + UndefinedBehaviorSanitizer, with ThreadSanitizer) and runs
# every test. Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
status=0

build() {  # build DIR [cmake options...] [--target TARGET...]
  local dir=$1; shift
  local options=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then shift; targets=("$@"); break; fi
    options+=("$1"); shift
  done
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
}

echo "== plain build"
build build
run_ctest build
./build/bin/query_bench --repeat 1 --rows 200 || [ $? -lt 128 ] || status=1  # figures vary: fail on a crash only
build/bin/vxdata_bench_live --quick || status=1  # the live benchmark still runs (figures are not checked)
./build/bin/live_soak 1 500 1 || [ $? -lt 128 ] || status=1  # one restart: the soak still runs

if [ -x scripts/test-python.sh ]; then
  echo "== Python tests"
  bash scripts/test-python.sh build || status=1
  echo "== Python tests in the interpreter's development mode"
  PYTHONDEVMODE=1 bash scripts/test-python.sh build || status=1
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build build-asan -DVXDATA_ASAN=ON -DVXDATA_PYTHON=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" run_ctest build-asan

echo "== ThreadSanitizer build (threaded paths)"
# Only the test programs labelled "tsan" run here, so only they are built.
tsan_targets=$(grep -l '^// ctest-labels:.*tsan' tests/*_test.cpp | xargs -n1 basename | sed 's/\.cpp$//')
build build-tsan -DVXDATA_TSAN=ON -DVXDATA_PYTHON=OFF --target $tsan_targets
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  run_ctest build-tsan -L tsan --no-tests=ignore

if [ "$status" -ne 0 ]; then
  echo "test.sh: some tests failed"
fi
exit "$status"
