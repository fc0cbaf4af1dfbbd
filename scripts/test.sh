#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite
# through CTest (tests that need root, a display or a browser included).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
