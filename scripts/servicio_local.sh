#!/usr/bin/env bash
# Compila (si hace falta) y arranca el servicio Tomodia local en https://127.0.0.1:8443, con una
# CA de prueba nueva. Las opciones pasan al servicio, por ejemplo:
#   bash scripts/servicio_local.sh --puerto 9443 --carpeta /tmp/tomodia-servicio
#   bash scripts/servicio_local.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/preparar.sh servicio >&2
cmake -S . -B build/programa -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_SERVICIO_LOCAL=ON >/dev/null
cmake --build build/programa -j "$(nproc)" --target servicio-local >&2
exec build/programa/servicio_local/servicio-local "$@"
