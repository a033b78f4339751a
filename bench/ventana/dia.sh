#!/usr/bin/env bash
# La memoria residente de la ventana del programa a lo largo de un día simulado: el programa
# entero en su forma con ventana (`ventana-medida`, pantalla principal y motor) contra el servicio
# Tomodia local, y storescu que le manda ESTUDIOS estudios repartidos en SEGUNDOS; al lado, una
# ventana de Qt con una sola etiqueta (`ventana-sola`) como referencia. Después de cada subida
# se anota la memoria de los dos; al final, la del programa frente a la que tenía después del
# primer estudio (plana: proporción cerca de 1) y frente a la referencia. Bajo Xvfb.
#
#   bash bench/ventana/dia.sh                      # 50 estudios en 3600 s
#   ESTUDIOS=50 SEGUNDOS=900 bash bench/ventana/dia.sh
# Cada estudio: ARCHIVOS archivos (100) y MB megabytes (40), hecho justo antes de mandarlo y
# borrado después.
set -euo pipefail
cd "$(dirname "$0")/../.."
raiz=$(pwd)
source bench/comun.sh
build=${BUILD:-build/bench-ventana}
ESTUDIOS=${ESTUDIOS:-50}
SEGUNDOS=${SEGUNDOS:-3600}
ARCHIVOS=${ARCHIVOS:-100}
MB=${MB:-40}

if [ "${1:-}" != "--dentro" ]; then
  bash scripts/preparar.sh pruebas >/dev/null
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
    -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=ON >/dev/null
  cmake --build "$build" -j "${TOMODIA_HILOS:-4}" --target ventana-medida ventana-sola \
    servicio-local medir-subida >/dev/null
  exec bash scripts/xvfb.sh -- bash "$0" --dentro
fi

casa=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-bench-dia.XXXXXX")
pids=()
limpiar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$casa"
}
trap limpiar EXIT

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

clave=clave-de-medicion
mkdir -p "$casa/servicio"
"$raiz/$build/servicio_local/servicio-local" --puerto 0 --carpeta "$casa/servicio" \
  --clave-api "$clave" >"$casa/servicio.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "escuchando en" "$casa/servicio.log" && break; sleep 0.1; done
url=$(sed -n 's/^escuchando en //p' "$casa/servicio.log")

puerto=$(puerto_libre)
ini=$casa/.tomodia-zure/tomodia-zure.ini
mkdir -p "$(dirname "$ini")"
{
  printf '[cuenta]\napi_key = %s\napi_url = %s/api/v1\n' "$clave" "$url"
  printf '[dicom]\npuerto = %s\nquieto_s = 5\n' "$puerto"
  printf '[modo]\nentrada = dicom\nactivo = si\n'
  printf '[avanzado]\nca_extra = %s\nurl_actualizaciones = https://127.0.0.1:9/ultima.json\n' \
    "$casa/servicio/ca.pem"
} >"$ini"

esperar_pintado() {
  for _ in $(seq 200); do grep -q pintado "$1" && return 0; sleep 0.1; done
  echo "no pintó: $1" >&2
  return 1
}
HOME=$casa "$raiz/$build/bench/ventana/ventana-medida" >"$casa/programa.log" 2>&1 &
programa=$!
pids+=($programa)
"$raiz/$build/bench/ventana/ventana-sola" >"$casa/referencia.log" 2>&1 &
referencia=$!
pids+=($referencia)
esperar_pintado "$casa/programa.log"
esperar_pintado "$casa/referencia.log"
# El oyente abre el puerto en cuanto arranca el motor.
for _ in $(seq 100); do echoscu -aec TOMODIA 127.0.0.1 "$puerto" 2>/dev/null && break; sleep 0.1; done

subidos=$casa/.tomodia-zure/subidos.txt
echo "== un día de $ESTUDIOS estudios en $SEGUNDOS s ($ARCHIVOS archivos, $MB MB cada uno) =="
printf '%-8s %10s %14s %12s\n' estudio 'programa MB' 'referencia MB' proporción
primero=
inicio=$(date +%s)
for k in $(seq "$ESTUDIOS"); do
  "$raiz/$build/bench/nube/medir-subida" estudio "$casa/estudio" "$ARCHIVOS" \
    "$((MB * 1000000))" >/dev/null
  storescu -aec TOMODIA +sd 127.0.0.1 "$puerto" "$casa/estudio" >/dev/null 2>&1
  rm -rf "$casa/estudio"
  for _ in $(seq 1200); do
    [ -f "$subidos" ] && [ "$(grep -c . "$subidos")" -ge "$k" ] && break
    sleep 0.25
  done
  [ "$(grep -c . "$subidos" 2>/dev/null || echo 0)" -ge "$k" ] ||
    { echo "el estudio $k no subió" >&2; tail -20 "$casa/programa.log" >&2; exit 1; }
  kb=$(rss_kb "$programa")
  kb_ref=$(rss_kb "$referencia")
  [ -n "$primero" ] || primero=$kb
  printf '%-8s %10s %14s %12s\n' "$k" "$(mb "$kb")" "$(mb "$kb_ref")" \
    "$(awk -v a="$kb" -v b="$kb_ref" 'BEGIN { printf "%.2f", a / b }')"
  echo "$kb" >>"$casa/rss.txt"
  # El próximo a su hora del día.
  siguiente=$((inicio + k * SEGUNDOS / ESTUDIOS))
  resta=$((siguiente - $(date +%s)))
  [ "$resta" -gt 0 ] && sleep "$resta"
done
maximo=$(sort -n "$casa/rss.txt" | tail -1)
final=$(tail -1 "$casa/rss.txt")
echo "programa: $(mb "$primero") MB después del primer estudio, $(mb "$maximo") MB el máximo," \
  "$(mb "$final") MB al final"
echo "proporciones: final / después del primero $(awk -v a="$final" -v b="$primero" \
  'BEGIN { printf "%.3f", a / b }'), máximo / después del primero $(awk -v a="$maximo" \
  -v b="$primero" 'BEGIN { printf "%.3f", a / b }'), final / referencia $(awk -v a="$final" \
  -v b="$(rss_kb "$referencia")" 'BEGIN { printf "%.2f", a / b }')"
