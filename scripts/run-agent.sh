#!/usr/bin/env bash
# Runs the agent (release build) in its own working directory (./run by default, or
# $ORVELAN_WORKDIR). Without a configuration there it creates config/default.yml from the commented
# example and stops: the agent cannot authorize before agent_id and agent_secret are set.
# Otherwise it installs what is missing, builds and starts the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd -P)
workdir=${ORVELAN_WORKDIR:-run}
config=$workdir/config/default.yml
mkdir -p "$workdir/config"
if [ ! -f "$config" ]; then
  install -m 0600 config/default.example.yml "$config"
  echo "created $config: set agent_id and agent_secret in it to your agent's identity and secret from the Orvelan cloud, then run scripts/run-agent.sh again" >&2
  exit 1
fi
if grep -qE 'replace-with-your-agent-(id|secret)' "$config"; then
  echo "$config still holds the example's placeholders: set agent_id and agent_secret in it to your agent's identity and secret from the Orvelan cloud" >&2
  exit 1
fi
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELAN_BUILD_TESTS=OFF -DORVELAN_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j 2 --target orvelan-agent
cd "$workdir"
exec "$src/build-release/orvelan-agent" "$@"
