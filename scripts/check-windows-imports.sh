#!/usr/bin/env bash
# Fails unless every DLL that the given Windows programs import is a library that every Windows 10 and
# 11 holds in its system folder. Wine supplies DLLs that a clean Windows lacks (zlib1.dll, MinGW's
# runtime), so a program that runs under Wine may still not start on Windows: its import table says.
# It also fails unless each program carries its application manifest (supported Windows versions) and
# its version resource, and ships without debugging sections.
# Usage: scripts/check-windows-imports.sh PROGRAM.exe...
set -euo pipefail
# Windows' own libraries that the programs may use; anything else must be linked in statically.
ALLOWED=" advapi32.dll bcrypt.dll iphlpapi.dll kernel32.dll msvcrt.dll ole32.dll shell32.dll user32.dll ws2_32.dll mswsock.dll "
(($# > 0)) || { echo "usage: $0 PROGRAM.exe..." >&2; exit 2; }
status=0
for program in "$@"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [[ -z "$imports" ]]; then
    echo "$program: no import table found" >&2
    status=1
    continue
  fi
  while read -r library; do
    if [[ "$ALLOWED" != *" ${library,,} "* ]]; then
      echo "$program imports $library, which is not one of Windows' own libraries" >&2
      status=1
    fi
  done <<<"$imports"
  # The manifest is stored as it was written (UTF-8); the version resource's key in UTF-16.
  if ! LC_ALL=C grep -aq '<supportedOS Id=' "$program"; then
    echo "$program carries no application manifest naming its supported Windows versions" >&2
    status=1
  fi
  if ! LC_ALL=C grep -aqP 'V\x00S\x00_\x00V\x00E\x00R\x00S\x00I\x00O\x00N\x00_\x00I\x00N\x00F\x00O' "$program"; then
    echo "$program carries no version resource" >&2
    status=1
  fi
  if x86_64-w64-mingw32-objdump -h "$program" | grep -q '[[:space:]]\.debug_'; then
    echo "$program is not stripped: it holds debugging sections" >&2
    status=1
  fi
  echo "$(basename "$program"): imports $(tr '\n' ' ' <<<"$imports")"
done
exit $status
