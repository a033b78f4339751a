#!/usr/bin/env bash
# Compila los archivos propios de Windows con mingw-w64 para que la rama de Windows no se pudra
# sin que nadie lo vea. Solo sintaxis: no se enlaza nada.
set -euo pipefail
cd "$(dirname "$0")/.."
compilador=x86_64-w64-mingw32-g++-posix
archivos=$(find tomodia_zure marcas sistema interfaz -name '*_windows.cpp' | sort)
[ -n "$archivos" ] || { echo "no hay archivos de Windows que comprobar" >&2; exit 1; }
# spdlog y fmt (solo cabeceras, como las usa scripts/windows.sh) sin el resto de /usr/include, que
# es de Linux.
cabeceras=$(mktemp -d)
trap 'rm -rf "$cabeceras"' EXIT
for d in spdlog fmt; do [ -d "/usr/include/$d" ] && ln -s "/usr/include/$d" "$cabeceras/$d"; done
for f in $archivos; do
  # Las cabeceras de DCMTK para Windows solo existen en el caché (las de Debian son de Linux): lo
  # que las usa lo compila entero bash scripts/windows.sh.
  propias=$(sed -n 's/^#include "\(.*\)"$/\1/p' "$f")
  if grep -qs '^#include <dcmtk/' "$f" $propias; then
    echo "  $f: se salta, necesita DCMTK compilado para Windows (bash scripts/windows.sh)"
    continue
  fi
  echo "  $f"
  "$compilador" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I. \
    -isystem "$cabeceras" -DSPDLOG_HEADER_ONLY -DFMT_HEADER_ONLY "$f"
done

# El guion del instalador, con un ejecutable cualquiera en lugar del programa: makensis lo compila
# entero (páginas, funciones, textos) en un segundo.
if command -v makensis >/dev/null; then
  prueba=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-nsis.XXXXXX")
  trap 'rm -rf "$prueba"' EXIT
  printf 'MZ' >"$prueba/tomodia-vavo.exe"
  echo 0.0.1 >"$prueba/version.txt"
  echo "  instalador/tomodia-vavo.nsi"
  bash scripts/instalador.sh --exe "$prueba/tomodia-vavo.exe" --salida "$prueba" >/dev/null
else
  echo "  instalador/tomodia-vavo.nsi: se salta, falta makensis (bash scripts/preparar.sh)"
fi
