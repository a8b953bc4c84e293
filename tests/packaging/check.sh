# Sourced by the packaging tests: `check DESCRIPTION COMMAND...` counts the command's outcome
# in $passed or $failed and names a failure on standard error.
passed=0
failed=0

check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
