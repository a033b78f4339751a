#!/usr/bin/env bash
# El arranque en frío de una ventana de Qt con una sola etiqueta, hasta su primer dibujo, y su
# memoria residente: la referencia con la que se va a comparar el arranque de la ventana del
# programa. Corre bajo Xvfb (la plataforma xcb de verdad, como en un escritorio Linux).
#
#   bash bench/ventana/medir.sh [carpeta-de-compilación]     # VECES (9)
# «En frío» es un proceso nuevo cada vez; las bibliotecas ya están en la caché de páginas del
# sistema (la primera vuelta después de encender el PC tarda más, para los dos por igual).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench-ventana}
VECES=${VECES:-9}

bash scripts/preparar.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=ON >/dev/null
cmake --build "$build" -j "${TOMODIA_HILOS:-4}" --target medir-arranque ventana-sola >/dev/null

echo "== ventana de Qt con una etiqueta =="
bash scripts/xvfb.sh -- "$build/bench/ventana/medir-arranque" --veces "$VECES" -- \
  "$build/bench/ventana/ventana-sola"
