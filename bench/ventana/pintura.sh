#!/usr/bin/env bash
# El tick de 200 ms de la ventana de verdad (pantalla principal, seis filas en la cola, un motor
# ocupado que escribe el estado sin parar) y, en la misma corrida y con el mismo estado, el de una
# ventana de Qt de referencia con las mismas piezas: la mediana, el p99 y el peor de TICKS ticks
# en el hilo de la ventana, y las proporciones. Bajo Xvfb (la plataforma xcb de verdad).
#
#   bash bench/ventana/pintura.sh          # TICKS=1000: unos 200 s
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/bench-ventana}
TICKS=${TICKS:-1000}

bash scripts/preparar.sh >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=ON >/dev/null
cmake --build "$build" -j "${TOMODIA_HILOS:-4}" --target pintura-ventana >/dev/null
# Las líneas del registro del programa van a la salida de error; aquí solo las cifras.
bash scripts/xvfb.sh -- "$build/bench/ventana/pintura-ventana" "$TICKS" 2>/dev/null
