#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite
# through CTest (tests that need root, a display or a browser included); then,
# each in a build of its own, the suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a bounded time, and the
# end-to-end journey (preset e2e: velk built against the test bed's fake
# backend, so the default build holds no test addresses).
set -euo pipefail
cd "$(dirname "$0")/.."
# Beds and namespaces that a test killed at its time-out left behind, with
# the processes inside them, go when the run ends, whether it passed or not
# (each test process also sweeps them before its first bed).
trap 'bash scripts/testbed.sh sweep || true' EXIT

bash scripts/setup.sh

# The C++ tree keeps the one layout of .clang-format.
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

cmake --preset default
cmake --build --preset default -j "$(nproc)"
# Eight at a time: the tunnel suites measure real traffic and must not be
# starved by the rest of the suite.
ctest --preset default -j 8

# Once more under AddressSanitizer and UndefinedBehaviorSanitizer (a tree of
# its own, without the desktop program): the unit suites and those that need
# root, the peer suites among them.
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan

# The fuzz targets, built with clang in a tree of their own, each run for a
# bounded time; a crash fails the run.
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz

# The end-to-end journey: velk built against the test bed's fake backend
# (a tree of its own), driven through its window.
cmake --preset e2e
cmake --build --preset e2e -j "$(nproc)"
ctest --preset e2e
