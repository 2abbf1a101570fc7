#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
#   scripts/install-deps.sh          native build, tests and demo
#   scripts/install-deps.sh armhf    additionally the 32-bit ARM cross build
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(
  cmake make g++ pkg-config binutils file
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev libcpp-httplib-dev libcli11-dev
  nginx-light curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
