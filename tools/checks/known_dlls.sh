#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that is not one of the system's KnownDLLs: Windows
# looks for any other DLL beside the program first, so a planted copy (the installer runs from
# the Downloads folder) would load into the elevated process. Lists each program's imports.
# Usage: known_dlls.sh <program.exe>...
set -euo pipefail
# The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\
# KnownDLLs), and ntdll, which every process has mapped before its first import.
known="advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32
wow64 wow64cpu wow64win wowarmhw xtajit ntdll"
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
[ $# -gt 0 ] || { echo "usage: $0 <program.exe>..." >&2; exit 2; }
bad=0
for exe in "$@"; do
  [ -f "$exe" ] || { echo "$exe: no such program" >&2; bad=1; continue; }
  # Ordinary and delay-loaded imports alike.
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' | sort -fu)
  echo "$(basename "$exe") imports: $(echo $dlls)"
  for d in $dlls; do
    base=$(echo "${d%.*}" | tr 'A-Z' 'a-z')
    if ! grep -qw -- "$base" <<<"$known"; then
      echo "$(basename "$exe"): $d is not a KnownDLL; a copy beside the program would load first" >&2
      bad=1
    fi
  done
done
exit $bad
