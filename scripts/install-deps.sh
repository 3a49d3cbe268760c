#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing zemlo need.
# Skips what is already installed; uses sudo when not run as root.
#   --reliability  also what the fuzz harnesses need (clang and its libFuzzer runtime); the
#                  sanitizer builds use g++'s own runtimes, installed with g++.
set -euo pipefail

packages=(
  g++ cmake make ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev ca-certificates
  zlib1g-dev libzip-dev libre2-dev libicu-dev
  googletest libgmock-dev
  ffmpeg fonts-lato fontconfig curl
)
if [ "${1:-}" = "--reliability" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "package installation failed" >&2
  exit 1
fi
rm -f "$log"
