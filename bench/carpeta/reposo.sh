#!/usr/bin/env bash
# Lo que cuesta el modo carpeta en reposo sobre una biblioteca grande de archivos viejos (más
# viejos que la fecha de corte, así que nunca se abren): el programa de verdad en consola, y otra
# versión a la vez si se da ANTES (el tomodia-vavo que se compara), cada uno con su carpeta base,
# vigilando la misma biblioteca. Después de que los dos hicieron su primer recorrido, mide la CPU
# de cada uno durante REPOSO_S y la de un `find -printf` del mismo árbol como referencia.
#
#   bash bench/carpeta/reposo.sh     # ARCHIVOS (1000000), REPOSO_S (60), BIBLIOTECA, ANTES
# La biblioteca (archivos vacíos: la pasada solo mira su estado) se hace en BIBLIOTECA, por
# omisión en /var/tmp, fuera del árbol del proyecto, y se reutiliza si ya tiene esa cantidad.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/comun.sh
ARCHIVOS=${ARCHIVOS:-1000000}
REPOSO_S=${REPOSO_S:-60}
BIBLIOTECA=${BIBLIOTECA:-/var/tmp/tomodia-bench-reposo}
if [ -n "${ANTES:-}" ] && [ ! -x "$ANTES" ]; then echo "ANTES no es un programa: $ANTES" >&2; exit 1; fi
command -v python3 >/dev/null || { echo "falta python3 para armar la biblioteca" >&2; exit 1; }

bash scripts/preparar.sh >&2
cmake -S . -B build/medir -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=OFF >/dev/null
cmake --build build/medir -j 4 --target tomodia-vavo >&2

if [ "$(cat "$BIBLIOTECA.listo" 2>/dev/null)" != "$ARCHIVOS" ]; then
  echo "armando $ARCHIVOS archivos en $BIBLIOTECA …" >&2
  rm -rf "$BIBLIOTECA"
  python3 - "$BIBLIOTECA" "$ARCHIVOS" <<'FIN'
import os, sys, time
raiz, n = sys.argv[1], int(sys.argv[2])
viejo = time.time() - 2 * 365 * 86400
hechos = 0
p = 0
while hechos < n:
    for e in range(5):
        for s in range(2):
            if hechos >= n:
                break
            d = os.path.join(raiz, "PAC%05d" % p, "EST%d" % e, "SER%d" % s)
            os.makedirs(d)
            for i in range(min(100, n - hechos)):
                f = os.path.join(d, "IM%04d.dcm" % i)
                os.close(os.open(f, os.O_CREAT | os.O_WRONLY, 0o644))
                os.utime(f, (viejo, viejo))
                hechos += 1
    p += 1
FIN
  echo "$ARCHIVOS" >"$BIBLIOTECA.listo"
fi

trabajo=$(mktemp -d /tmp/medir-reposo.XXXXXX)
pids=()
terminar() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$trabajo"
}
trap terminar EXIT
hz=$(getconf CLK_TCK)
cpu_de() { awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
desde=$(date -d '1 year ago' +%Y-%m-%dT%H:%M:%S)

nombres=(nuestro)
[ -n "${ANTES:-}" ] && nombres+=(antes)
declare -A pid
for n in "${nombres[@]}"; do
  exe=$PWD/build/medir/tomodia_zure/tomodia-vavo
  [ "$n" = antes ] && exe=$(realpath "$ANTES")
  ini=$trabajo/$n/casa/.tomodia-zure/tomodia-zure.ini
  ini_de_medicion "$ini" "$(puerto_libre)" "$trabajo/$n/cola"
  sed -i "s/^entrada = dicom/entrada = carpeta/" "$ini"
  printf '[carpeta]\nvigilar = %s\ndesde = %s\n' "$BIBLIOTECA" "$desde" >>"$ini"
  HOME=$trabajo/$n/casa "$exe" --consola >"$trabajo/$n.salida" 2>&1 &
  pid[$n]=$!
  pids+=("${pid[$n]}")
done

# El primer recorrido llega con la primera pasada, a los 5 s, y en una biblioteca grande tarda.
for n in "${nombres[@]}"; do
  for _ in $(seq 600); do grep -q 'vigilando' "$trabajo/$n.salida" && break; sleep 0.1; done
  grep -q 'vigilando' "$trabajo/$n.salida" || { echo "$n no empezó a vigilar:" >&2; cat "$trabajo/$n.salida" >&2; exit 1; }
done
sleep 20

t_find=()
for _ in 1 2 3; do
  t_find+=("$( { /usr/bin/time -f '%U %S' find "$BIBLIOTECA" -type f -printf '%T@ %s %p\n' >/dev/null; } 2>&1 | awk '{print $1 + $2}')")
done
find_cpu=$(printf '%s\n' "${t_find[@]}" | sort -g | sed -n 2p)

declare -A c0
for n in "${nombres[@]}"; do c0[$n]=$(cpu_de "${pid[$n]}"); done
t0=$(date +%s.%N)
sleep "$REPOSO_S"
t1=$(date +%s.%N)
echo "carga de la máquina: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) núcleos); $ARCHIVOS archivos viejos"
printf 'find -printf del árbol (CPU, mediana de 3): %.2f s; uno cada 5 s sería %.2f %% de núcleo\n' \
  "$find_cpu" "$(echo "100 * $find_cpu / 5" | bc -l)"
for n in "${nombres[@]}"; do
  kill -0 "${pid[$n]}" 2>/dev/null || { echo "$n terminó antes de tiempo:" >&2; cat "$trabajo/$n.salida" >&2; exit 1; }
  printf '%-8s en reposo: %6.2f %% de núcleo en %.0f s\n' "$n" \
    "$(echo "100 * ($(cpu_de "${pid[$n]}") - ${c0[$n]}) / ($t1 - $t0)" | bc -l)" \
    "$(echo "$t1 - $t0" | bc -l)"
done
