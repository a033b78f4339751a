#!/usr/bin/env bash
# El arranque en frío de la ventana del programa hasta su primer dibujo, frente a una ventana de
# Qt con una sola etiqueta, y la memoria residente de cada una: la del programa con el motor
# corriendo (credencial, modo DICOM: la pantalla principal, el oyente en un puerto libre y el hilo
# del motor). Corre bajo Xvfb (la plataforma xcb de verdad, como en un escritorio Linux), en
# vueltas alternadas.
#
#   bash bench/ventana/medir.sh [carpeta-de-compilación]     # VECES (9)
# «En frío» es un proceso nuevo cada vez; las bibliotecas ya están en la caché de páginas del
# sistema (la primera vuelta después de encender el PC tarda más, para los dos por igual).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/comun.sh
build=${1:-build/bench-ventana}
VECES=${VECES:-9}

bash scripts/preparar.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=ON >/dev/null
cmake --build "$build" -j "${TOMODIA_HILOS:-4}" --target medir-arranque ventana-sola \
  ventana-medida >/dev/null

# Una carpeta base propia, con un .ini que lleva directo a la pantalla principal y al motor.
casa=$(mktemp -d "${TMPDIR:-/tmp}/medir-ventana.XXXXXX")
trap 'rm -rf "$casa"' EXIT
ini_de_medicion "$casa/.tomodia-zure/tomodia-zure.ini" "$(puerto_libre)"

echo "== ventana de Qt con una etiqueta (referencia) y la ventana del programa con el motor =="
HOME=$casa bash scripts/xvfb.sh -- "$build/bench/ventana/medir-arranque" --veces "$VECES" -- \
  "$build/bench/ventana/ventana-sola" --contra "$build/bench/ventana/ventana-medida"
