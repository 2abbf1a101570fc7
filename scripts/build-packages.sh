#!/usr/bin/env bash
# Builds every .deb into build/packages of the tree this script is in: the
# plug-in and the tools, each for armhf and amd64. Both sides build what the
# packages hold, not the suite (the workflows packages-armhf and
# packages-amd64 of CMakePresets.json). The package tests run it again in a
# copy of the tree to show that the packages come out the same from any folder.
#   JOBS=N scripts/build-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}

rm -rf build/packages
cmake --workflow --preset packages-armhf
cmake --workflow --preset packages-amd64
