#!/usr/bin/env bash
# Capturas de la ventana de verdad en PNG al 100 % y al 150 %, bajo Xvfb y con las fuentes que
# instala la preparación (las más parecidas a las de Windows): la bienvenida, la vinculación con
# un código del servicio Tomodia local, las marcas, los pasos de dos marcas y el modo; la pantalla
# principal por la red y por una carpeta, la cola con un estudio subiendo, sus avisos y la franja
# de versión nueva, con la cuenta del servicio local; además, la galería del kit
# (tests/interfaz/capturar.cpp).
#
#   bash scripts/capturas.sh [CARPETA]      # por omisión una carpeta nueva en ${TMPDIR:-/tmp}
# Las del README, en docs/capturas/, salen de aquí al 100 %.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/preparar.sh

dir=build/capturas
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${TOMODIA_HILOS:-$(nproc)}" --target capturar
salida=${1:-$(mktemp -d "${TMPDIR:-/tmp}/tomodia-capturas.XXXXXX")}
mkdir -p "$salida"
for escala in 1 1.5; do
  pct=$(awk -v e="$escala" 'BEGIN { printf "%d", e * 100 }')
  QT_SCALE_FACTOR=$escala bash scripts/xvfb.sh -- "$dir/tests/interfaz/capturar" "$salida" "$pct"
done
echo "capturas en $salida"
