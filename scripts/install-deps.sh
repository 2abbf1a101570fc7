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
  zlib1g-dev dpkg-dev nginx-light curl libcurl4-openssl-dev
)

# The cross build runs its tests through qemu-arm named as the CMake emulator,
# so qemu-user-binfmt is not wanted: nothing should run ARM code behind our
# back. gmock's CMake targets are optional in GTestConfig, and no test uses
# them, so only gtest comes for armhf.
armhf_packages=(
  g++-arm-linux-gnueabihf qemu-user
  libcjson-dev:armhf libgtest-dev:armhf
)

cross=
case "${1:-}" in
  "") ;;
  armhf) cross=armhf ;;
  *) echo "usage: $0 [armhf]" >&2; exit 2 ;;
esac

add_arch=
if [ -n "$cross" ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || add_arch=armhf
  packages+=("${armhf_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ -z "$add_arch" ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  if [ -n "$add_arch" ]; then
    echo "run: sudo dpkg --add-architecture $add_arch && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  else
    echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  fi
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$add_arch" ]; then
  dpkg --add-architecture "$add_arch"
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
