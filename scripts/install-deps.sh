#!/usr/bin/env bash
# Installs the build and test dependencies (Debian 12 packages) that are not there yet.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config git ca-certificates openssl curl iproute2
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libcurl4-openssl-dev libssl-dev libyaml-dev libcli11-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev libarchive-dev libarchive-tools libnghttp2-dev clang-19 libclang-rt-19-dev
      wireguard-tools wireguard-go sudo chromium fonts-dejavu-core)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} Debian packages with apt-get (this can take minutes): ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The device screen is built with Node.js and npm; a machine that already has them (from any
# source) keeps its own, since Debian's npm package conflicts with a Node.js that bundles npm.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing Node.js and npm with apt-get" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
