#!/usr/bin/env bash
# Lo que cuesta cada caso hostil: por la red al receptor solo (receptor-oyente, uno nuevo por caso,
# cola en /dev/shm) y como archivo al lector (`tomodia-vavo --info` con el caso como primer
# archivo de la cola: el mismo lector que usan la carpeta vigilada, los ZIP y la subida).
# Imprime el estado DIMSE, la demora de la respuesta, si el oyente sigue vivo (un C-ECHO después)
# y su pico de memoria; para el archivo, el tiempo, el pico de memoria y el estado de salida.
#   bash bench/dicom/medir.sh                       # compila build/bench-dicom si hace falta
#   OYENTE=/tmp/viejo/receptor-oyente TOMODIA=/tmp/viejo/tomodia-vavo bash bench/dicom/medir.sh
#   LIMITE_MB=6000 ...   tope de memoria virtual de cada proceso medido (prlimit), para que una
#                        versión sin topes no se lleve la máquina
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD:-build/bench-dicom}
if [ ! -x "$build/bench/dicom/dicom-hostil" ] || [ ! -x "$build/bench/receptor/receptor-oyente" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_MEDICIONES=ON \
    -DTOMODIA_VENTANA=OFF >/dev/null
  cmake --build "$build" -j4 --target dicom-hostil receptor-oyente tomodia-vavo >/dev/null
fi
hostil=$build/bench/dicom/dicom-hostil
OYENTE=${OYENTE:-$build/bench/receptor/receptor-oyente}
TOMODIA=${TOMODIA:-$build/tomodia_zure/tomodia-vavo}
LIMITE_MB=${LIMITE_MB:-8000}
CASOS=${CASOS:-"anidado elemento-4gb ceros-16mb ceros-64mb ceros-256mb normal"}
limite=--as=$((LIMITE_MB * 1024 * 1024))

trabajo=$(mktemp -d)
pids=()
terminar() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  rm -rf "$trabajo" /dev/shm/hostil.$$.*
}
trap terminar EXIT
puerto_libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
esperar_puerto() { for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done; }

echo "Por la red ($OYENTE):"
printf '  %-13s %-28s %10s %9s %7s %12s\n' caso estado demora-ms mandado vivo rss-pico-MB
for caso in $CASOS; do
  cola=$(mktemp -d /dev/shm/hostil.$$.XXXX)
  puerto=$(puerto_libre)
  prlimit "$limite" "$OYENTE" "$puerto" "$cola" >"$trabajo/oyente.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  esperar_puerto "$puerto"
  read -r estado demora bytes < <("$hostil" red "$puerto" "$caso" 2>>"$trabajo/emisor.err")
  vivo=no
  if kill -0 "$pid" 2>/dev/null && echoscu -to 5 127.0.0.1 "$puerto" >/dev/null 2>&1; then vivo=sí; fi
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rss=$(awk '/^rss-pico-kb/ {printf "%.1f", $2 / 1024}' "$trabajo/oyente.out")
  printf '  %-13s %-28s %10s %8sK %7s %12s\n' "$caso" "$estado" "$demora" "$((bytes / 1024))" "$vivo" "${rss:--}"
  rm -rf "$cola"
done

echo "Como archivo ($TOMODIA --info):"
printf '  %-13s %9s %12s %7s %10s\n' caso segundos rss-pico-MB salida tamaño
for caso in $CASOS; do
  home=$trabajo/home-$caso
  mkdir -p "$home/.tomodia-zure/estudios/estudio"
  "$hostil" archivo "$caso" "$home/.tomodia-zure/estudios/estudio/0001.dcm"
  tam=$(stat -c %s "$home/.tomodia-zure/estudios/estudio/0001.dcm")
  salida=0
  HOME=$home prlimit "$limite" /usr/bin/time -f '%e %M' -o "$trabajo/tiempo" "$TOMODIA" --info \
    >/dev/null 2>&1 || salida=$?
  read -r seg kb < <(tail -1 "$trabajo/tiempo")
  printf '  %-13s %9s %12s %7s %9sK\n' "$caso" "$seg" "$(awk -v k="$kb" 'BEGIN {printf "%.1f", k / 1024}')" "$salida" "$((tam / 1024))"
done
