#!/usr/bin/env bash
# From the TSan list: `targets` prints the test binaries to build, `files` the test files they
# are built from (";"-separated, for ZM_TEST_SUBSET), `regex` one ctest -R expression selecting
# the listed suites and tests.
set -euo pipefail
entries() { grep -v '^\s*#' "$2" | grep -v '^\s*$'; }
case $1 in
  targets) entries "$@" | awk '{split($1, p, "/"); print "zm_" p[1] "_tests"}' | sort -u ;;
  files) entries "$@" | awk '{print $1}' | sort -u | paste -sd';' ;;
  regex) entries "$@" | awk '{print $2}' | sed 's/\./\\./g' | paste -sd'|' | sed 's/.*/^(&)(\\.|$)/' ;;
esac
