#!/usr/bin/env bash
# Compila los archivos propios de Windows con mingw-w64 para que la rama de Windows no se pudra
# sin que nadie lo vea. Solo sintaxis: no se enlaza nada.
set -euo pipefail
cd "$(dirname "$0")/.."
compilador=x86_64-w64-mingw32-g++-posix
archivos=$(find tomodia_zure marcas sistema interfaz -name '*_windows.cpp' | sort)
[ -n "$archivos" ] || { echo "no hay archivos de Windows que comprobar" >&2; exit 1; }
for f in $archivos; do
  echo "  $f"
  "$compilador" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I. "$f"
done
