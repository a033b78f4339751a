#!/usr/bin/env bash
# Cuánto tarda el programa en dar un estudio por completo después de su última instancia, más
# allá de su tiempo quieto, y cuánto núcleo usa en reposo. El programa de verdad en consola
# (--solo-recibir, la cola en una carpeta temporal), y otra versión a la vez si se da ANTES (el
# tomodia-vavo que se compara), cada uno con su carpeta base y su puerto. Se manda un estudio de
# una instancia con storescu a cada uno, se anota cuándo terminó el envío y cuándo escribe
# "● estudio completo"; entre un estudio y el siguiente, una espera al azar (el momento de la
# llegada frente a las pasadas del motor no se elige).
#
#   bash bench/motor/completo.sh            # ESTUDIOS (8), QUIETO_S (2), REPOSO_S (30), ANTES
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/comun.sh
ESTUDIOS=${ESTUDIOS:-8}
QUIETO_S=${QUIETO_S:-2}
REPOSO_S=${REPOSO_S:-30}
for p in storescu bc; do
  command -v "$p" >/dev/null || { echo "falta $p para medir" >&2; exit 1; }
done
if [ -n "${ANTES:-}" ] && [ ! -x "$ANTES" ]; then echo "ANTES no es un programa: $ANTES" >&2; exit 1; fi

bash scripts/preparar.sh >&2
cmake -S . -B build/medir -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=OFF >/dev/null
cmake --build build/medir -j 4 --target tomodia-vavo motor-estudios-sueltos >&2

trabajo=$(mktemp -d /tmp/medir-completo.XXXXXX)
pids=()
declare -A pid
terminar() {
  local p
  # Los programas mismos (el subshell que numera sus líneas termina con ellos).
  for p in "${pid[@]}" "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$trabajo"
}
trap terminar EXIT
build/medir/bench/motor/motor-estudios-sueltos "$trabajo/estudios" "$ESTUDIOS" >/dev/null
hz=$(getconf CLK_TCK)
cpu_de() { awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

nombres=(nuestro)
[ -n "${ANTES:-}" ] && nombres+=(antes)
declare -A puerto
for n in "${nombres[@]}"; do
  exe=$PWD/build/medir/tomodia_zure/tomodia-vavo
  [ "$n" = antes ] && exe=$(realpath "$ANTES")
  puerto[$n]=$(puerto_libre)
  ini=$trabajo/$n/casa/.tomodia-zure/tomodia-zure.ini
  ini_de_medicion "$ini" "${puerto[$n]}" "$trabajo/$n/cola"
  sed -i "s/^puerto = .*/&\nquieto_s = $QUIETO_S/" "$ini"
  # Cada línea de la salida, con la hora en que llegó.
  (HOME=$trabajo/$n/casa "$exe" --solo-recibir 2>&1 | while IFS= read -r l; do
    printf '%s %s\n' "$(date +%s.%N)" "$l"
  done >"$trabajo/$n.salida") &
  pids+=($!)
done
for n in "${nombres[@]}"; do
  for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/${puerto[$n]}") 2>/dev/null && break; sleep 0.1; done
  # El proceso del programa (no el del subshell): el que escucha en el puerto.
  pid[$n]=$(ss -Hltnp "sport = :${puerto[$n]}" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
  [ -n "${pid[$n]}" ] || { echo "$n no abrió su puerto" >&2; exit 1; }
done
echo "carga de la máquina: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) núcleos); quieto_s = $QUIETO_S"

declare -A demoras
i=0
for f in "$trabajo"/estudios/*.dcm; do
  i=$((i + 1))
  sleep "$(awk -v s="$RANDOM" 'BEGIN {print 0.2 + (s % 5000) / 1000}')"
  declare -A fin=()
  for n in "${nombres[@]}"; do
    storescu -aet MEDIR 127.0.0.1 "${puerto[$n]}" "$f"
    fin[$n]=$(date +%s.%N)
  done
  for n in "${nombres[@]}"; do
    for _ in $(seq 200); do
      [ "$(grep -c 'estudio completo' "$trabajo/$n.salida")" -ge "$i" ] && break
      sleep 0.05
    done
    t=$(grep 'estudio completo' "$trabajo/$n.salida" | sed -n "${i}p" | cut -d' ' -f1)
    [ -n "$t" ] || { echo "$n no dio por completo el estudio $i" >&2; exit 1; }
    demoras[$n]+="$(echo "$t - ${fin[$n]} - $QUIETO_S" | bc -l) "
  done
done

printf '\n%-8s %26s %12s %22s\n' programa "demora tras quieto_s (ms)" "máxima (ms)" "reposo (% de núcleo)"
declare -A c0
for n in "${nombres[@]}"; do c0[$n]=$(cpu_de "${pid[$n]}"); done
t0=$(date +%s.%N)
sleep "$REPOSO_S"
t1=$(date +%s.%N)
for n in "${nombres[@]}"; do
  c1=$(cpu_de "${pid[$n]}")
  printf '%s\n' ${demoras[$n]} | sort -g | awk -v n="$n" -v c0="${c0[$n]}" -v c1="$c1" \
    -v t0="$t0" -v t1="$t1" '{v[NR] = $1 * 1000} END {
      printf "%-8s %18.0f mediana %12.0f %21.2f\n", n, v[int((NR + 1) / 2)], v[NR],
        100 * (c1 - c0) / (t1 - t0) }'
done
