#!/usr/bin/env bash
# Installs what is missing, starts the real container engine and registry when the machine can run
# them, builds, and runs the whole test suite. `--sanitize` builds and runs it under
# AddressSanitizer + UndefinedBehaviorSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
flags=(-DCMAKE_BUILD_TYPE=Debug -DORVELAN_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags+=(-DORVELAN_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
bash scripts/install-deps.sh

engine_started=0
if [ -f tests/support/engine/setup.sh ] && [ "${ORVELAN_NO_ENGINE:-0}" != 1 ]; then
  if bash tests/support/engine/setup.sh >/tmp/orvelan-engine-setup.log 2>&1; then
    engine_started=1
    export ORVELAN_TEST_ENGINE=1
  else
    echo "real container engine not available; engine tests run against the fake engine only" >&2
    tail -5 /tmp/orvelan-engine-setup.log >&2 || true
  fi
fi
cleanup() { [ $engine_started = 1 ] && bash tests/support/engine/teardown.sh >/dev/null 2>&1 || true; }
trap cleanup EXIT

cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j 2
cd "$build"
ctest --output-on-failure -j 2 --timeout 600
