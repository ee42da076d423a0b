#!/bin/sh
# Runs a Windows program under Debian's wine64, in the project's own Wine prefix (WINEPREFIX, by default
# build-windows/wine beside this script's project) so the user's ~/.wine is never touched. CMake uses it
# as CMAKE_CROSSCOMPILING_EMULATOR for the Windows test programs.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/build-windows/wine}" WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 "$@"
