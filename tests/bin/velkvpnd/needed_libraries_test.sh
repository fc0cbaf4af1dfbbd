#!/usr/bin/env bash
# The service must load no toolkit, web view, HTTP client or keyring: its
# dynamic section's NEEDED entries are read and matched against those
# libraries. A program that must list them (the desktop program, when built)
# proves the matching finds what it looks for.
# Usage: needed_libraries_test.sh SERVICE [DESKTOP_PROGRAM]
set -euo pipefail

forbidden='^lib(gtk-|gdk-|webkit2gtk|javascriptcoregtk|soup-|secret-|curl)'

needed() {
  readelf -d -W "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'
}

if ! command -v readelf >/dev/null; then
  echo "readelf not found" >&2
  exit 77
fi

service=$1
service_needed=$(needed "$service")
if [[ -z $service_needed ]]; then
  echo "no NEEDED entries read from $service" >&2
  exit 1
fi
if bad=$(grep -E "$forbidden" <<<"$service_needed"); then
  echo "velkvpnd loads libraries it must not:" >&2
  echo "$bad" >&2
  exit 1
fi

if [[ $# -ge 2 ]]; then
  desktop_needed=$(needed "$2")
  for lib in gtk- webkit2gtk soup- secret- curl; do
    if ! grep -qE "^lib${lib}" <<<"$desktop_needed"; then
      echo "the check found no lib${lib}* in the desktop program: the matching is broken" >&2
      exit 1
    fi
  done
fi
echo "velkvpnd NEEDED: $(tr '\n' ' ' <<<"$service_needed")"
