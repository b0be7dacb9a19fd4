#!/usr/bin/env bash
# Installs what is missing, builds the agent (release) and runs it in its own working directory
# (./run by default, or $ORVELAN_WORKDIR), creating config/default.yml from the commented example
# when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELAN_BUILD_TESTS=OFF -DORVELAN_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j 2 --target orvelan-agent
workdir=${ORVELAN_WORKDIR:-run}
mkdir -p "$workdir/config"
if [ ! -f "$workdir/config/default.yml" ]; then
  install -m 0600 config/default.example.yml "$workdir/config/default.yml"
  echo "created $workdir/config/default.yml from config/default.example.yml: set agent_id and agent_secret" >&2
fi
cd "$workdir"
exec "$OLDPWD/build-release/orvelan-agent" "$@"
