#!/bin/sh
# Compiles the Windows side of the platform layer (and the pure sources beside it) with the MinGW-w64
# cross compiler, then links them into a small program, so the Windows-only code cannot rot unseen on
# a Linux machine. Needs g++-mingw-w64-x86-64 (scripts/install-deps.sh).
set -eu
cd "$(dirname "$0")/.."
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
FLAGS="-std=c++20 -Wall -Wextra -Wpedantic -Werror -I."
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

SOURCES="quen_mark/platform/platform_windows.cpp quen_mark/platform/netstat_parser.cpp quen_mark/platform/command_line.cpp"
for source in $SOURCES; do
  echo "compiling $source"
  $CXX $FLAGS -c "$source" -o "$OUT/$(basename "$source" .cpp).o"
done

# Every public function must link: a program that takes the address of each one.
cat > "$OUT/link_check.cpp" <<'CPP'
#include "quen_mark/platform/platform.hpp"
int main() {
  using namespace quen_mark::platform;
  const void* functions[] = {
      reinterpret_cast<const void*>(&start_process),     reinterpret_cast<const void*>(&run_process),
      reinterpret_cast<const void*>(&port_owner_pid),    reinterpret_cast<const void*>(&parse_netstat_owner),
      reinterpret_cast<const void*>(&process_image),     reinterpret_cast<const void*>(&stop_process_tree),
      reinterpret_cast<const void*>(&current_pid),       reinterpret_cast<const void*>(&program_folder),
      reinterpret_cast<const void*>(&open_in_browser),   reinterpret_cast<const void*>(&set_console_title),
      reinterpret_cast<const void*>(&use_utf8_console),  reinterpret_cast<const void*>(&set_owner_only_permissions),
      reinterpret_cast<const void*>(&on_interrupt),      reinterpret_cast<const void*>(&environment),
      reinterpret_cast<const void*>(&windows_command_line), reinterpret_cast<const void*>(&uses_windows_paths),
      reinterpret_cast<const void*>(&raise_open_file_limit), reinterpret_cast<const void*>(&end_process_now),
  };
  return functions[0] == nullptr;
}
CPP
$CXX $FLAGS -c "$OUT/link_check.cpp" -o "$OUT/link_check.o"
$CXX -static "$OUT"/*.o -o "$OUT/link_check.exe" -lshell32
echo "Windows platform layer compiles and links"

# The portable code above the platform layer that runs on Windows too: syntax and semantics only, with
# the header-only libraries it needs taken from the build machine (no other host headers).
HEADERS="$OUT/include"
mkdir -p "$HEADERS"
for library in nlohmann boost; do
  if [ -d "/usr/include/$library" ]; then ln -s "/usr/include/$library" "$HEADERS/$library"; fi
done
for source in quen_mark/gateway_service/image_profiles.cpp quen_mark/gateway_service/host_utilities.cpp; do
  echo "checking $source"
  $CXX $FLAGS -D_WIN32_WINNT=0x0A00 -DBOOST_ASIO_DISABLE_CO_AWAIT -DBOOST_ASIO_NO_DEPRECATED \
    -isystem "$HEADERS" -fsyntax-only "$source"
done
echo "Windows checks passed"
