#!/usr/bin/env bash
# From the TSan list: `targets` prints the test binaries to build, `regex` one ctest -R
# expression selecting the listed suites and tests.
set -euo pipefail
entries() { grep -v '^\s*#' "$2" | grep -v '^\s*$'; }
case $1 in
  targets) entries "$@" | awk '{print $1}' | sort -u ;;
  regex) entries "$@" | awk '{print $2}' | sed 's/\./\\./g' | paste -sd'|' | sed 's/.*/^(&)(\\.|$)/' ;;
esac
