#!/usr/bin/env bash
# Fails when a sanitizer wrote a report file (from a server process that a test started and
# whose exit status no test sees).
set -euo pipefail
dir=$1
shopt -s nullglob
logs=("$dir"/*)
[ ${#logs[@]} -eq 0 ] && exit 0
for f in "${logs[@]}"; do
  echo "==== $f" >&2
  cat "$f" >&2
done
echo "sanitizer reports: ${#logs[@]} (see above)" >&2
exit 1
