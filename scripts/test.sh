#!/usr/bin/env bash
# Installs the dependencies, builds the project three times (plain, with
# AddressSanitizer + UndefinedBehaviorSanitizer, with ThreadSanitizer) and runs
# every test. Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
status=0

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
}

echo "== plain build"
build build
run_ctest build

if [ -x scripts/test-python.sh ]; then
  echo "== Python tests"
  bash scripts/test-python.sh build || status=1
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build build-asan -DVXDATA_ASAN=ON -DVXDATA_PYTHON=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" run_ctest build-asan

echo "== ThreadSanitizer build (threaded paths)"
build build-tsan -DVXDATA_TSAN=ON -DVXDATA_PYTHON=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  run_ctest build-tsan -L tsan --no-tests=ignore

if [ "$status" -ne 0 ]; then
  echo "test.sh: some tests failed"
fi
exit "$status"
