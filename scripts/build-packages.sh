#!/usr/bin/env bash
# Builds every .deb into build/packages of the tree this script is in: the
# plug-in for armhf and amd64, the tools for amd64. Both sides build what the
# packages hold, not the suite. The package tests run it again in a copy of
# the tree to show that the packages come out the same from any folder.
#   JOBS=N scripts/build-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

cmake --preset armhf -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build build/armhf --target uwb_packaged -j "$jobs"
cmake -S . -B build/pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUWB_PACKAGE_TESTS=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build build/pkg --target uwb_packaged -j "$jobs"
rm -rf build/packages
(cd build/pkg && cpack)
(cd build/armhf && cpack)
