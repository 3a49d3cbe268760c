#!/usr/bin/env bash
# Includes and library links run only down the layers. Usage: check-layers.sh [source root]
# (default: the folder above this script). Prints each offending line and exits 1 when any.
#
# A folder may use its own files and those of every lower layer; folders of one layer never use
# each other. Test files (*_test.cc) may also use the shared test fixtures in tests/. The
# folders tests/, bench/ and fuzz/ sit outside the layers and may use anything.
set -euo pipefail

# The layers, lowest first; folders that share a layer are separated by spaces.
LAYERS=(
  "base"
  "core"
  "server capture render share transcribe call assistant bundle"
  "app"
)
# Folders of sources that stand outside the layers and may use anything.
OUTSIDE=(tests bench fuzz)

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
root=${root%/}

declare -A rank=()
for i in "${!LAYERS[@]}"; do
  for f in ${LAYERS[$i]}; do rank[$f]=$i; done
done

bad=0
report() {
  echo "$1" >&2
  bad=1
}

# Every top-level folder with sources must be placed: a folder in no layer would otherwise pass
# unchecked, and the first folder that used it would take the blame. Build and hidden folders
# are not sources.
declare -A unplaced=()
for dir in "$root"/*/; do
  name=$(basename "$dir")
  [[ -n ${rank[$name]+x} || " ${OUTSIDE[*]} " == *" $name "* || $name == build* ]] && continue
  compgen -G "$dir*.cc" >/dev/null || compgen -G "$dir*.h" >/dev/null || continue
  unplaced[$name]=1
  report "$name/: a source folder in no layer (place it in LAYERS or OUTSIDE in scripts/check-layers.sh)"
done

# allowed <from folder> <used folder>: the used folder is the same folder or a lower layer.
allowed() {
  [[ $1 == "$2" ]] && return 0
  [[ -n ${unplaced[$2]+x} ]] && return 0  # reported once, as a folder in no layer
  [[ -n ${rank[$2]+x} ]] || return 1
  ((${rank[$2]} < ${rank[$1]}))
}

for folder in "${!rank[@]}"; do
  dir=$root/$folder
  [[ -d $dir ]] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    [[ ${rest#*:} =~ \"([^\"]*)\" ]] || continue
    inc=${BASH_REMATCH[1]}
    used=${inc%%/*}
    [[ $inc == */* ]] || continue  # a file beside the includer
    allowed "$folder" "$used" && continue
    [[ $used == tests && $file == *_test.cc ]] && continue
    report "${file#"$root"/}:$line: $folder/ includes \"$inc\" ($used/ is not below $folder/)"
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir"/*.cc "$dir"/*.h 2>/dev/null || true)

  cmake=$dir/CMakeLists.txt
  [[ -f $cmake ]] || continue
  while IFS= read -r hit; do
    line=${hit%%:*}
    words=${hit#*:}
    for target in ${words//[^a-z_]/ }; do
      [[ $target == zm_* ]] || continue
      [[ $target == zm_library || $target == zm_test_code ]] && continue
      used=${target#zm_}
      used=${used%_tests}
      allowed "$folder" "$used" && continue
      report "${cmake#"$root"/}:$line: $folder/ links $target ($used/ is not below $folder/)"
    done
  done < <(sed 's/#.*//' "$cmake" | grep -nE '\bzm_[a-z_]+' || true)
done

if ((bad)); then
  order=""
  for layer in "${LAYERS[@]}"; do
    [[ $layer == *" "* ]] && layer="{${layer// /, }}"
    order+="${order:+ < }$layer"
  done
  echo "includes and links run only down: $order" >&2
  exit 1
fi
