#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset default -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
cmake --build --preset default -j "$(nproc)"

echo "Built in build/default:"
find build/default -maxdepth 4 -type f -executable \( -name velk -o -name velkvpnd \) -printf '  %p\n'
