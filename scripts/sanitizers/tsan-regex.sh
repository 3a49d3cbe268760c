#!/usr/bin/env bash
# Turns the list of suite (or Suite.Test) names into one ctest -R expression.
set -euo pipefail
grep -v '^\s*#' "$1" | grep -v '^\s*$' | sed 's/\./\\./g' | paste -sd'|' | sed 's/.*/^(&)(\\.|$)/'
