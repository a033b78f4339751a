#!/usr/bin/env bash
# Rehace recursos/tomodia.png y recursos/tomodia.ico desde recursos/dibujar_logo.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/preparar.sh programa
dir=build/logo
cmake -S . -B "$dir" -G Ninja -DTOMODIA_PRUEBAS=OFF -DTOMODIA_SERVICIO_LOCAL=OFF >/dev/null
cmake --build "$dir" -j "${TOMODIA_HILOS:-$(nproc)}" --target dibujar-logo
QT_QPA_PLATFORM=offscreen "$dir/recursos/dibujar-logo" recursos
