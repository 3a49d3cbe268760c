#!/usr/bin/env bash
# check-layers.sh over small trees: a clean tree passes; each planted wrong include or link fails
# with the line that names it.
set -uo pipefail

check=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check-layers.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A tree that keeps the rule: every layer uses the ones below, tests/ and test files use fixtures.
clean_tree() {
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src"/{base,core,render,capture,app,tests}
  cd "$tmp/src"
  printf '#include "base/b.h"\n' >base/b.cc
  printf '#include "base/b.h"\n' >core/c.cc
  printf '#include "core/c.h"\n#include "base/b.h"\n#include <vector>\n#include "local.h"\n' >render/r.cc
  printf '#include "tests/fake.h"\n#include "capture/p.h"\n' >capture/p_test.cc
  printf '#include "render/r.h"\n#include "capture/p.h"\n' >app/a.cc
  printf '#include "app/a.h"\n' >tests/t_test.cc
  printf 'zm_library(zm_render DEPS zm_core)\n' >render/CMakeLists.txt
  printf 'zm_library(zm_app DEPS zm_render zm_capture)\n' >app/CMakeLists.txt
}

fails=0
# expect <what> <wanted output line, or "" for a pass>
expect() {
  local out rc
  out=$("$check" "$tmp/src" 2>&1)
  rc=$?
  if [[ -z $2 ]]; then
    [[ $rc == 0 ]] && return
    echo "FAIL $1: expected a pass, got rc $rc: $out"
  else
    [[ $rc == 1 ]] && grep -qxF -- "$2" <<<"$out" && return
    echo "FAIL $1: expected rc 1 and the line '$2', got rc $rc: $out"
  fi
  fails=$((fails + 1))
}

clean_tree
expect "clean tree" ""

cases=(
  # file | planted line | expected report
  'render/r.cc|#include "capture/proxy.h"|render/r.cc:5: render/ includes "capture/proxy.h" (capture/ is not below render/)'
  'render/r.h|  #  include "server/documents.h"|render/r.h:1: render/ includes "server/documents.h" (server/ is not below render/)'
  'base/b.cc|#include "core/jobs.h"|base/b.cc:2: base/ includes "core/jobs.h" (core/ is not below base/)'
  'core/c.cc|#include "app/routes.h"|core/c.cc:2: core/ includes "app/routes.h" (app/ is not below core/)'
  'render/r.cc|#include "tests/fake.h"|render/r.cc:5: render/ includes "tests/fake.h" (tests/ is not below render/)'
  'render/CMakeLists.txt|target_link_libraries(zm_render_tests PRIVATE zm_capture)|render/CMakeLists.txt:2: render/ links zm_capture (capture/ is not below render/)'
  'core/CMakeLists.txt|zm_library(zm_core DEPS zm_base zm_server)|core/CMakeLists.txt:1: core/ links zm_server (server/ is not below core/)'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file planted want <<<"$c"
  clean_tree
  printf '%s\n' "$planted" >>"$file"
  expect "$planted in $file" "$want"
done

# A source folder in no layer is named on its own, and a folder that uses it is not blamed.
clean_tree
mkdir clip
printf '#include "render/r.h"\n' >clip/c.cc
expect "unplaced folder" "clip/: a source folder in no layer (place it in LAYERS or OUTSIDE in scripts/check-layers.sh)"
printf '#include "clip/c.h"\n' >>app/a.cc
out=$("$check" "$tmp/src" 2>&1)
if grep -q '^app/' <<<"$out"; then
  echo "FAIL unplaced folder used by app/: app/ was blamed: $out"
  fails=$((fails + 1))
fi
# Folders without sources (scripts, build output, hidden ones) need no place.
clean_tree
mkdir -p scripts build-x .ci
printf 'x\n' >scripts/run.sh
printf '#include "render/r.h"\n' >build-x/gen.cc
printf '#include "render/r.h"\n' >.ci/h.h
expect "folders without sources" ""

# The summary names the order once.
clean_tree
printf '#include "capture/p.h"\n' >>render/r.cc
expect "order line" "includes and links run only down: base < core < {server, capture, render, share, transcribe, call, assistant, bundle} < app"

exit $((fails > 0))
