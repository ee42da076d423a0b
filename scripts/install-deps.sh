#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Skips apt entirely when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libssl-dev
  libspng-dev zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev libwebp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev g++-mingw-w64-x86-64
  curl python3
)
# Extra groups: browser tests, load benchmarks, the Windows cross-build and its Wine tests.
if [[ "${1:-}" == "--browser" || "${1:-}" == "--all" ]]; then
  PACKAGES+=(chromium)
  # The machine may carry its own Node.js (with npm inside); Debian's npm conflicts with it.
  command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
fi
if [[ "${1:-}" == "--bench" || "${1:-}" == "--all" ]]; then
  PACKAGES+=(wrk)
fi
if [[ "${1:-}" == "--windows" || "${1:-}" == "--all" ]]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm tcl dpkg-dev wine64)
fi

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
