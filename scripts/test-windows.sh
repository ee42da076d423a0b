#!/usr/bin/env bash
# The Windows stage of CI: cross-builds both programs and every test program (scripts/build-windows.sh
# --tests), then runs under wine64, in the build's own Wine prefix, every test CTest knows in that
# tree and the end-to-end check of both .exe files (scripts/windows_end_to_end.py), after checking that
# both import nothing but Windows' own libraries and carry their manifest and version resource, stripped
# (scripts/check-windows-imports.sh). Prints each part's
# time. JOBS sets the build's and the tests' parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export JOBS
part() { printf '== %s %s (%ds)\n' "$(date +%T)" "$1" $((SECONDS - since)); since=$SECONDS; }
since=$SECONDS

bash scripts/build-windows.sh --tests
part "built for Windows"

# What Wine cannot show: a DLL that Wine supplies and a clean Windows lacks; the files' own resources.
bash scripts/check-windows-imports.sh build-windows/image-gateway-windows/*.exe
part "imports are Windows' own libraries; manifest and version resource present; stripped"

# One wineserver for the whole stage, and the prefix booted before any test: otherwise each test's
# start races the boot, and Wine's helper processes keep CTest's output pipes open.
export WINEPREFIX=$PWD/build-windows/wine WINEDEBUG=-all
/usr/lib/wine/wineserver -p 2>/dev/null || true  # one may already serve this prefix
trap '/usr/lib/wine/wineserver -k || true' EXIT
/usr/lib/wine/wine64 wineboot -u </dev/null >/dev/null 2>&1
part "Wine prefix ready"

tests=(ctest --test-dir build-windows/build --output-on-failure --no-tests=error -j "$JOBS" --timeout 300)
if ! "${tests[@]}"; then
  # Now and then, on a fresh prefix, Wine fails to start a test program at all: the test fails at once
  # having printed nothing (not even GoogleTest's first line). Only when every failure is of that kind
  # are those tests run once more; any failure with output stands.
  python3 scripts/wine_never_started.py build-windows/build || exit 1
  "${tests[@]}" --rerun-failed
fi
part "tests under Wine"

python3 scripts/windows_end_to_end.py build-windows/build
part "end to end under Wine"
