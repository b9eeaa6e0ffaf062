#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only the missing
# ones, so a second run costs nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkgconf
  libgtest-dev libbenchmark-dev
  libtomlplusplus-dev libsndfile1-dev
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
