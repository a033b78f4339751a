#!/usr/bin/env bash
# Lo que cuesta el bucle del motor sin nada que subir: una cola de 100 estudios quietos de 500
# cortes que quedan retenidos (estaban en la cola al arrancar), el programa de verdad en consola,
# y find sobre el mismo árbol como referencia en la misma corrida. Imprime la CPU de una pasada,
# la de find y su proporción, y el uso de un núcleo en reposo.
#   bash bench/motor/medir.sh [--segundos N] [--estudios N] [--archivos N]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/comun.sh
segundos=60; estudios=100; archivos=500
while [ $# -gt 0 ]; do
  case "$1" in
    --segundos) segundos=$2; shift 2 ;;
    --estudios) estudios=$2; shift 2 ;;
    --archivos) archivos=$2; shift 2 ;;
    *) echo "uso: medir.sh [--segundos N] [--estudios N] [--archivos N]" >&2; exit 2 ;;
  esac
done

bash scripts/preparar.sh >&2
cmake -S . -B build/medir -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF -DTOMODIA_MEDICIONES=ON \
  -DTOMODIA_VENTANA=OFF >/dev/null
cmake --build build/medir -j 4 --target medir_cola tomodia-vavo >&2

trabajo=$(mktemp -d /tmp/medir-motor.XXXXXX)
programa=""
terminar() { [ -n "$programa" ] && kill -INT "$programa" 2>/dev/null; wait 2>/dev/null; rm -rf "$trabajo"; }
trap terminar EXIT
cola=$trabajo/cola/estudios
build/medir/bench/cola/medir_cola --carpeta "$trabajo/cola" --estudios "$estudios" --archivos "$archivos" \
  --veces 1 --conservar >/dev/null
echo "carga de la máquina: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) núcleos)"
echo "cola: $estudios estudios de $archivos cortes ($(find "$cola" -name '*.dcm' | wc -l) archivos)"

# CPU (usuario + sistema) de un proceso, en segundos, desde /proc.
hz=$(getconf CLK_TCK)
cpu_de() { awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

# find: la mediana de cinco corridas.
tiempos=()
for _ in 1 2 3 4 5; do
  t=$( { /usr/bin/time -f '%U %S' find "$cola" -name '*.dcm' -printf '%T@ %s\n' >/dev/null; } 2>&1 | awk '{print $1 + $2}')
  tiempos+=("$t")
done
find_cpu=$(printf '%s\n' "${tiempos[@]}" | sort -g | sed -n 3p)

# El programa, con la cola retenida: recorre la cola en cada pasada y no sube nada.
ini_de_medicion "$trabajo/casa/.tomodia-zure/tomodia-zure.ini" "$(puerto_libre)" "$cola"
HOME=$trabajo/casa build/medir/tomodia_zure/tomodia-vavo --consola >"$trabajo/salida.txt" 2>&1 &
programa=$!
# La primera pasada llega a los 5 s; se mide desde después de ella.
sleep 8
cpu0=$(cpu_de "$programa"); t0=$(date +%s.%N)
sleep "$segundos"
cpu1=$(cpu_de "$programa"); t1=$(date +%s.%N)
kill -INT "$programa"; wait "$programa" || true; programa=""

awk -v c0="$cpu0" -v c1="$cpu1" -v t0="$t0" -v t1="$t1" -v f="$find_cpu" 'BEGIN {
  pasadas = (t1 - t0) / 5.0
  por_pasada = (c1 - c0) / pasadas
  printf "find (CPU, mediana de 5):         %7.1f ms\n", f * 1000
  printf "una pasada del motor (CPU):       %7.1f ms   (%.0f pasadas en %.0f s)\n", por_pasada * 1000, pasadas, t1 - t0
  printf "proporción pasada / find:         %7.2f\n", (f > 0 ? por_pasada / f : 0)
  printf "uso de un núcleo en reposo:       %7.2f %%\n", 100 * (c1 - c0) / (t1 - t0)
}'
grep -c 'ya estaba en la cola al abrir' "$trabajo/salida.txt" | sed 's/^/estudios retenidos anunciados: /'
