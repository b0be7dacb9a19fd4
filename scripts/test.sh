#!/usr/bin/env bash
# Installs what is missing, starts the private test engine and registry when the machine can run
# them, builds, and runs the test suite.
#
#   scripts/test.sh             Debug build in build/, every test
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/, every test
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/, the concurrency suites only
#
# ORVELAN_NO_ENGINE=1 runs without the real engine (the engine tests use the fake engine only).
# When ORVELAN_TEST_ENGINE=1 is already set (with DOCKER_HOST and ORVELAN_TEST_REGISTRY), the
# caller owns a running test engine and this script neither starts nor stops one.
# ORVELAN_ENGINE_DIR, ORVELAN_ENGINE_SOCK and ORVELAN_REGISTRY_PORT go to the engine setup
# (tests/support/engine/setup.sh); its log is $ORVELAN_ENGINE_DIR/setup.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$root"
build=build
flags=(-DCMAKE_BUILD_TYPE=Debug -DORVELAN_WERROR=ON)
ctest_args=()
targets=()
# The concurrency-heavy suites that also run under ThreadSanitizer (ctest labels = suite names).
tsan_suites='^(core|net|control|channels|program_logs|vpn|tunnel|web)$'
tsan_targets='core_tests net_tests control_tests channels_tests program_logs_tests vpn_tests tunnel_tests web_tests'
case "${1:-}" in
  "") ;;
  --sanitize)
    build=build-asan
    # The benchmarks are built (and so kept compiling) by the Debug run; here they would only
    # lengthen the build.
    flags+=(-DORVELAN_SANITIZE=ON -DORVELAN_BUILD_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --tsan)
    build=build-tsan
    # Benchmarks are not run under ThreadSanitizer; they only lengthen the build.
    flags+=(-DORVELAN_TSAN=ON -DORVELAN_SANITIZE=OFF -DORVELAN_BUILD_BENCH=OFF)
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
    ctest_args+=(-L "$tsan_suites")
    read -ra targets <<<"$tsan_targets"
    ;;
  *)
    echo "usage: scripts/test.sh [--sanitize|--tsan]" >&2
    exit 2
    ;;
esac
bash scripts/install-deps.sh

engine_dir=${ORVELAN_ENGINE_DIR:-/tmp/orvelan-test-engine}
engine_ours=0
cleanup() {
  local status=$?
  if [ $engine_ours = 1 ]; then
    bash "$root/tests/support/engine/teardown.sh" >>"$engine_dir/teardown.log" 2>&1 \
      || { echo "test engine teardown failed (see $engine_dir/teardown.log)" >&2; status=1; }
    bash "$root/tests/support/engine/host-check.sh" verify "$engine_dir/host-before" || status=1
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "${ORVELAN_TEST_ENGINE:-0}" = 1 ]; then
  echo "using the running test engine at ${DOCKER_HOST:-?}, registry ${ORVELAN_TEST_REGISTRY:-?}" >&2
elif [ "${ORVELAN_NO_ENGINE:-0}" != 1 ]; then
  mkdir -p "$engine_dir"
  bash tests/support/engine/host-check.sh record "$engine_dir/host-before"
  echo "starting the test engine (log: $engine_dir/setup.log)" >&2
  # A failed setup stops what it started itself; an engine it refused is not ours to stop.
  if bash tests/support/engine/setup.sh >"$engine_dir/setup.log" 2>&1; then
    engine_ours=1
    set -a
    # shellcheck disable=SC1091
    . "$engine_dir/env"
    set +a
  else
    echo "real container engine not available; engine tests run against the fake engine only" >&2
    tail -5 "$engine_dir/setup.log" >&2 || true
  fi
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build" -j 2 --target "${targets[@]}"
else
  cmake --build "$build" -j 2
fi
(cd "$build" && ctest --output-on-failure -j 2 --timeout 600 "${ctest_args[@]}")
