# shellcheck shell=bash
# What the script tests share: named checks counted into passed and failed.
# Each test ends with `echo "$passed passed, $failed failed"`.
passed=0 failed=0
check() { # NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name" >&2
  fi
}
