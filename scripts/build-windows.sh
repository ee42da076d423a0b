#!/usr/bin/env bash
# Cross-builds both programs for 64-bit Windows (x86_64-w64-mingw32) on Debian 12, into build-windows/:
#   build-windows/deps/     the C libraries, cross-built once from Debian's source packages
#   build-windows/build/    the CMake build tree (cmake/mingw-w64-x86_64.cmake)
#   build-windows/image-gateway-windows/   the result: OVPlotweaveImageGateway.exe, image-gateway.exe and
#                           the dashboard files, statically linked and stripped, ready to copy to a
#                           Windows machine.
# Usage: scripts/build-windows.sh [--tests]   (--tests also builds the test programs, run under Wine by
# scripts/test-windows.sh). JOBS sets the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/build-windows
PREFIX=$OUT/deps/prefix
WORK=$OUT/deps/work
JOBS=${JOBS:-$(nproc)}
WITH_TESTS=OFF
[[ "${1:-}" == "--tests" ]] && WITH_TESTS=ON
# Bumped whenever the dependency recipe below changes, so an old prefix is rebuilt.
DEPS_RECIPE=1

bash scripts/install-deps.sh --windows

stamp() { printf '== %s %s\n' "$(date +%T)" "$*"; }
export QUEN_MARK_WIN_PREFIX=$PREFIX
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
DEP_CMAKE=(-G Ninja -Wno-dev "-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_INSTALL_PREFIX=$PREFIX")
MINGW_ZLIB=/usr/x86_64-w64-mingw32/lib/libz.a

# Source entries made from the machine's own Debian package sources, in a private apt configuration:
# the machine's own set-up stays untouched.
write_source_entries() {
  local file
  : >"$WORK/apt/sources.list"
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >>"$WORK/apt/sources.list"
  fi
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] && grep -q debian-archive-keyring "$file" || continue
    sed 's/^Types:.*$/Types: deb-src/' "$file" >"$WORK/apt/sources.d/$(basename "$file")"
  done
}

fetch_sources() {
  mkdir -p "$WORK"/{src,apt/sources.d,apt/lists/partial,apt/cache/archives/partial}
  write_source_entries
  cat >"$WORK/apt/apt.conf" <<CONF
Dir::Etc::SourceList "$WORK/apt/sources.list";
Dir::Etc::SourceParts "$WORK/apt/sources.d";
Dir::State::Lists "$WORK/apt/lists";
Dir::Cache "$WORK/apt/cache";
APT::Sandbox::User "root";
CONF
  export APT_CONFIG=$WORK/apt/apt.conf
  apt-get update -qq
  cd "$WORK/src"
  for package in sqlite3 libspng libjpeg-turbo libwebp; do
    # The newest version; bookworm's release when a mirror lacks that version's files.
    [[ -n "$(ls -d "$package"-[0-9]*/ 2>/dev/null)" ]] || apt-get source -qq "$package" >/dev/null 2>&1 ||
      apt-get source -qq "$package/bookworm" >/dev/null 2>&1 || { echo "apt-get source $package failed" >&2; exit 1; }
  done
  cd "$ROOT"
}
source_of() { ls -d "$WORK/src/$1"-[0-9]*/ | head -1; }

pkg_config_file() {  # name version libs cflags [requires]
  cat >"$PREFIX/lib/pkgconfig/$1.pc" <<PC
Name: $1
Description: $1 for Windows (static)
Version: $2
Requires.private: ${5:-}
Libs: $3
Cflags: $4
PC
}

# One object from the amalgamation, which is generated on the build machine (it needs tclsh).
build_sqlite() {
  mkdir -p "$WORK/sqlite" && cd "$WORK/sqlite"
  [[ -f sqlite3.c ]] || { "$(source_of sqlite3)configure" -q >/dev/null && make -j"$JOBS" sqlite3.c >/dev/null; }
  x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_USE_URI=1 \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c sqlite3.c -o sqlite3.o
  rm -f "$PREFIX/lib/libsqlite3.a" && x86_64-w64-mingw32-ar rcs "$PREFIX/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$PREFIX/include/"
  cd "$ROOT"
}

# libspng 0.7.3 does not configure with its static-only option: build both kinds, keep the static one.
build_spng() {
  cmake -S "$(source_of libspng)" -B "$WORK/spng" "${DEP_CMAKE[@]}" "-DZLIB_LIBRARY=$MINGW_ZLIB" \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include -DBUILD_EXAMPLES=OFF >/dev/null
  ninja -C "$WORK/spng" -j"$JOBS" >/dev/null
  cp "$WORK/spng/libspng_static.a" "$PREFIX/lib/libspng.a"
  cp "$(source_of libspng)spng/spng.h" "$PREFIX/include/"
  pkg_config_file spng 0.7.3 "-L$PREFIX/lib -lspng" "-I$PREFIX/include -DSPNG_STATIC" zlib
}

build_jpeg() {
  cmake -S "$(source_of libjpeg-turbo)" -B "$WORK/jpeg" "${DEP_CMAKE[@]}" -DENABLE_SHARED=OFF -DREQUIRE_SIMD=ON \
    -DWITH_TURBOJPEG=ON >/dev/null
  ninja -C "$WORK/jpeg" -j"$JOBS" install >/dev/null
}

build_webp() {
  local tool off=()
  for tool in ANIM_UTILS CWEBP DWEBP GIF2WEBP IMG2WEBP VWEBP WEBPINFO WEBPMUX EXTRAS; do off+=("-DWEBP_BUILD_$tool=OFF"); done
  cmake -S "$(source_of libwebp)" -B "$WORK/webp" "${DEP_CMAKE[@]}" -DBUILD_SHARED_LIBS=OFF "${off[@]}" >/dev/null
  ninja -C "$WORK/webp" -j"$JOBS" install >/dev/null
}

build_googletest() {
  cmake -S /usr/src/googletest -B "$WORK/gtest" "${DEP_CMAKE[@]}" -DBUILD_SHARED_LIBS=OFF >/dev/null
  ninja -C "$WORK/gtest" -j"$JOBS" install >/dev/null
}

# zlib is Debian's own MinGW build, its static library (the programs must not need zlib1.dll); Boost and
# nlohmann::json are headers, reached through the prefix so the rest of the build machine's /usr/include
# stays out of the Windows build.
link_prebuilt() {
  pkg_config_file zlib 1.2.13 "$MINGW_ZLIB" "-I/usr/x86_64-w64-mingw32/include"
  ln -sfn /usr/include/boost "$PREFIX/include/boost"
  ln -sfn /usr/include/nlohmann "$PREFIX/include/nlohmann"
  mkdir -p "$PREFIX/lib/cmake/nlohmann_json"
  cat >"$PREFIX/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CFG'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
CFG
  local version
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | cut -d- -f1)
  printf 'set(PACKAGE_VERSION %s)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' "$version" \
    >"$PREFIX/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake"
}

build_dependencies() {
  if [[ "$(cat "$PREFIX/.recipe" 2>/dev/null)" == "$DEPS_RECIPE" ]]; then
    stamp "dependencies: already built in $PREFIX"
    return
  fi
  rm -rf "$PREFIX" && mkdir -p "$PREFIX"/{include,lib/pkgconfig}
  stamp "dependencies: Debian source packages" && fetch_sources
  link_prebuilt
  stamp "dependencies: SQLite" && build_sqlite
  stamp "dependencies: libspng" && build_spng
  stamp "dependencies: libjpeg-turbo" && build_jpeg
  stamp "dependencies: libwebp" && build_webp
  stamp "dependencies: GoogleTest" && build_googletest
  echo "$DEPS_RECIPE" >"$PREFIX/.recipe"
}

build_programs() {
  local targets=(image_gateway_cli launcher)
  [[ "$WITH_TESTS" == ON ]] && targets=(all)
  # -O2, the optimisation the Linux build is tested with (Release would mean -O3). zlib's static library
  # by name, the imported target's location included (FindZLIB would pick MinGW's import library).
  stamp "programs: configure (tests $WITH_TESTS)"
  PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR= \
    cmake -S "$ROOT" -B "$OUT/build" -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DQUEN_MARK_WERROR=ON -DQUEN_MARK_BUILD_TESTS=$WITH_TESTS -DQUEN_MARK_BUILD_BENCH=OFF \
    "-DCMAKE_CROSSCOMPILING_EMULATOR=$ROOT/scripts/wine-run.sh" \
    "-DZLIB_LIBRARY=$MINGW_ZLIB" "-DZLIB_LIBRARY_RELEASE=$MINGW_ZLIB" -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    ${CMAKE_EXTRA_ARGS:-} >/dev/null
  stamp "programs: build ${targets[*]}"
  cmake --build "$OUT/build" -j "$JOBS" --target "${targets[@]}"
}

collect_result() {
  local result=$OUT/image-gateway-windows
  rm -rf "$result" && mkdir -p "$result"
  cp "$OUT/build/OVPlotweaveImageGateway.exe" "$OUT/build/image-gateway.exe" \
    "$ROOT/quen_mark/image_gateway.html" "$ROOT/quen_mark/image_dashboard.js" "$result/"
  # Shipped without their symbols: half the size.
  x86_64-w64-mingw32-strip "$result/OVPlotweaveImageGateway.exe" "$result/image-gateway.exe"
  stamp "done: $result"
}

build_dependencies
build_programs
collect_result
