#!/usr/bin/env bash
# Builds the fuzz targets and runs each for the given number of seconds (default 20) on its seed
# corpus (fuzz/corpus/<target>/). Exits non-zero when a target finds a failing input; the input is
# kept under <build dir>/findings/<target>/. Usage: fuzz/run.sh [seconds-per-target] [target...]
set -euo pipefail
seconds=${1:-20}
shift || true
here="$(cd "$(dirname "$0")" && pwd)"
build="${ORVELAN_FUZZ_BUILD_DIR:-$here/../build-fuzz}"
cxx="${ORVELAN_FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  for c in clang++-19 clang++; do
    if command -v "$c" >/dev/null; then cxx="$c"; break; fi
  done
fi
[ -n "$cxx" ] || { echo "fuzz: no clang++ found (install clang-19 and libclang-rt-19-dev)" >&2; exit 2; }

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(base64 rfc3339 utf8 json broker_frame log_frames config)

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
flock /tmp/orvelan-build.lock cmake --build "$build" -j2 --target "${build_targets[@]}"

status=0
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"      # what this machine's runs found, beside the committed seeds
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  log="$build/$t.log"
  set +e
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$here/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    status=1
    summary+=("$t: FAILED (exit $rc) after ${runs:-?} runs; see $log and $findings")
    tail -40 "$log" >&2
  else
    summary+=("$t: ok, ${runs:-?} runs in ${seconds}s")
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
