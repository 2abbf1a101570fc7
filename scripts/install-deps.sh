#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
#   scripts/install-deps.sh          native build, tests and demo
#   scripts/install-deps.sh armhf    additionally the 32-bit ARM cross build
#   scripts/install-deps.sh fuzz     additionally clang and libFuzzer for `make fuzz`
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(
  cmake make g++ pkg-config binutils file
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev libcpp-httplib-dev libmicrohttpd-dev libcli11-dev
  zlib1g-dev dpkg-dev nginx-light curl libcurl4-openssl-dev
  help2man lintian man-db systemd
  chromium firefox-esr tmux
  prometheus libjs-chart.js
)

# chromium, firefox-esr: the floor view's browser test drives both headless.
# tmux: the live table's test runs zebhost on an 80x24 terminal of its own.
# prometheus: promtool checks zebhost's /metrics text, and a scrape by the
# server itself is read back through its query API.
# libjs-chart.js: Chart.js, built into zebhost for the plots of `zebhost report`.
# man-db, systemd: the package tests render the manual pages with man and
# check zebhost.service with systemd-analyze (nothing needs systemd running).
#
# The cross build runs its tests through qemu-arm named as the CMake emulator,
# so qemu-user-binfmt is not wanted: nothing should run ARM code behind our
# back. gmock's CMake targets are optional in GTestConfig, and no test uses
# them, so only gtest comes for armhf. zebhost and uwb-sim are built for the
# gateway too: their libraries come as :armhf; CLI11 is headers alone and
# Chart.js is a file zebhost embeds, so the native packages serve both.
armhf_packages=(
  g++-arm-linux-gnueabihf qemu-user
  libcjson-dev:armhf libgtest-dev:armhf
  libcpp-httplib-dev:armhf libmicrohttpd-dev:armhf zlib1g-dev:armhf
)

# The fuzz targets are built by clang with -fsanitize=fuzzer; libFuzzer comes
# with clang's runtime libraries.
fuzz_packages=(clang libclang-rt-dev)

cross=
case "${1:-}" in
  "") ;;
  armhf) cross=armhf ;;
  fuzz) packages+=("${fuzz_packages[@]}") ;;
  *) echo "usage: $0 [armhf|fuzz]" >&2; exit 2 ;;
esac

add_arch=
if [ -n "$cross" ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || add_arch=armhf
  packages+=("${armhf_packages[@]}")
fi

# One reading of dpkg's database for all of them: `make build` and `make
# test` run this script every time.
native=$(dpkg --print-architecture)
declare -A installed=()
while read -r name arch status; do
  [ "$status" = installed ] && installed[$name:$arch]=1
done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n')
missing=()
for p in "${packages[@]}"; do
  case $p in
    *:*) [ -n "${installed[$p]:-}" ] || missing+=("$p") ;;
    *) [ -n "${installed[$p:$native]:-}${installed[$p:all]:-}" ] || missing+=("$p") ;;
  esac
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
