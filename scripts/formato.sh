#!/usr/bin/env bash
# Comprueba que todo archivo C++ del árbol tiene el formato de .clang-format (clang-format-14):
# lista los que no y sale con 1. Quedan fuera las carpetas de compilación (build*) y lo que no es
# nuestro. Con --arreglar, en vez de comprobar, los reescribe.
#
#   bash scripts/formato.sh             # comprueba
#   bash scripts/formato.sh --arreglar  # reformatea
set -euo pipefail
cd "$(dirname "$0")/.."

formateador=clang-format-14
command -v "$formateador" >/dev/null || {
  echo "falta $formateador (bash scripts/preparar.sh pruebas lo instala)" >&2
  exit 2
}

# Los archivos que sigue git, sin los de compilación; los que aún no se agregaron también cuentan.
mapfile -t archivos < <(
  git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.hpp' '*.cc' '*.h' '*.c' |
    grep -v -E '^(build[^/]*|third_party|terceros)/' | sort -u
)
[ "${#archivos[@]}" -gt 0 ] || { echo "no hay archivos C++ que revisar" >&2; exit 2; }

case "${1:-}" in
  --arreglar)
    printf '%s\0' "${archivos[@]}" | xargs -0 -n 50 "$formateador" -i --style=file
    ;;
  "")
    informe=$(mktemp)
    trap 'rm -f "$informe"' EXIT
    if ! printf '%s\0' "${archivos[@]}" |
      xargs -0 -n 50 "$formateador" --dry-run --Werror --style=file 2>"$informe"; then
      grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$informe" | cut -d: -f1 | sort -u |
        sed 's/^/  sin formato: /' >&2
      echo "Hay archivos sin el formato de .clang-format: bash scripts/formato.sh --arreglar" >&2
      exit 1
    fi
    echo "Formato en orden (${#archivos[@]} archivos)."
    ;;
  *)
    echo "opción desconocida: $1" >&2
    exit 2
    ;;
esac
