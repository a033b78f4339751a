#!/usr/bin/env bash
# Compila (si hace falta) y corre Tomodia Vavo con las opciones dadas, por ejemplo:
#   bash scripts/correr.sh --consola --solo-recibir
#   bash scripts/correr.sh --info
# Instala solo lo que hace falta para compilarlo y correrlo; las pruebas instalan lo suyo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/preparar.sh programa >&2
cmake -S . -B build/programa -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_SERVICIO_LOCAL=OFF >/dev/null
cmake --build build/programa -j "$(nproc)" --target tomodia-vavo >&2
exec build/programa/tomodia_zure/tomodia-vavo "$@"
