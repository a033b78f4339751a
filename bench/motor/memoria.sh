#!/usr/bin/env bash
# Memoria residente del programa de verdad en consola, en reposo, con una cola de 100 estudios
# retenidos de 500 cortes (estaban en la cola al arrancar y nadie los deja subir), y la misma
# después de recibir por DICOM (storescu) y subir al servicio local 10.000 estudios de una
# instancia cada uno. También tras los primeros 100: lo que crece una sola vez (las páginas de las
# bibliotecas que la recepción y la subida usan por primera vez) se ve aparte de lo que crece con
# cada estudio. Imprime las cifras, sus proporciones y las metas.
#   bash bench/motor/memoria.sh
#   SUELTOS=1000 PRIMEROS=100 ESTUDIOS=100 ARCHIVOS=500 bash bench/motor/memoria.sh
# ENTREGADO=1 mide el ejecutable que se entrega (con la ventana compilada, en build/medir-entregado),
# en su forma de consola; por omisión, el de la compilación solo de consola. SOLO_REPOSO=1 termina
# después del reposo con la cola retenida.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/comun.sh
estudios=${ESTUDIOS:-100}
archivos=${ARCHIVOS:-500}
sueltos=${SUELTOS:-10000}
primeros=${PRIMEROS:-100}

bash scripts/preparar.sh >&2
cmake -S . -B build/medir -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF -DTOMODIA_MEDICIONES=ON \
  -DTOMODIA_VENTANA=OFF >/dev/null
cmake --build build/medir -j 4 --target medir_cola tomodia-vavo servicio-local motor-estudios-sueltos >&2
exe=build/medir/tomodia_zure/tomodia-vavo
if [ "${ENTREGADO:-0}" = 1 ]; then
  cmake -S . -B build/medir-entregado -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
    -DTOMODIA_VENTANA=ON >/dev/null
  cmake --build build/medir-entregado -j 4 --target tomodia-vavo >&2
  exe=build/medir-entregado/tomodia_zure/tomodia-vavo
fi

trabajo=$(mktemp -d /tmp/medir-memoria.XXXXXX)
programa="" servicio=""
terminar() {
  [ -n "$programa" ] && kill -INT "$programa" 2>/dev/null
  [ -n "$servicio" ] && kill "$servicio" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$trabajo"
}
trap terminar EXIT

# La cola retenida: el árbol de bench/cola/ (archivos dispersos de 400 KiB, con su ficha).
cola=$trabajo/cola/estudios
build/medir/bench/cola/medir_cola --carpeta "$trabajo/cola" --estudios "$estudios" --archivos "$archivos" \
  --veces 1 --conservar >/dev/null
[ "$primeros" -lt "$sueltos" ] || primeros=0
build/medir/bench/motor/motor-estudios-sueltos "$trabajo/primeros" "$primeros" 1
build/medir/bench/motor/motor-estudios-sueltos "$trabajo/resto" "$((sueltos - primeros))" "$((primeros + 1))"
echo "carga de la máquina: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) núcleos)"
echo "cola retenida: $estudios estudios de $archivos cortes; $sueltos estudios de una instancia para mandar"

clave=clave-de-medicion
mkdir -p "$trabajo/servicio"
build/medir/servicio_local/servicio-local --puerto 0 --carpeta "$trabajo/servicio" --clave-api "$clave" \
  >"$trabajo/servicio.log" 2>&1 &
servicio=$!
for _ in $(seq 100); do grep -q "escuchando en" "$trabajo/servicio.log" && break; sleep 0.1; done
api=$(sed -n 's/^escuchando en //p' "$trabajo/servicio.log")/api/v1

base=$trabajo/casa/.tomodia-zure
mkdir -p "$base"
puerto=$(puerto_libre)
cat > "$base/tomodia-zure.ini" <<INI
[cuenta]
api_key = $clave
api_url = $api
[dicom]
ae_title = TOMODIA
puerto = $puerto
quieto_s = 1
[modo]
entrada = dicom
activo = si
[avanzado]
spool = $cola
ca_extra = $trabajo/servicio/ca.pem
url_actualizaciones = https://127.0.0.1:9/ultima.json
INI
salida=$trabajo/salida.txt
HOME=$trabajo/casa "$exe" --consola >"$salida" 2>&1 &
programa=$!

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$programa/status"; }
# La mediana de cinco lecturas, una cada 2 s, en kB.
rss_en_reposo() {
  local v=()
  for _ in 1 2 3 4 5; do v+=("$(rss)"); sleep 2; done
  printf '%s\n' "${v[@]}" | sort -n | sed -n 3p
}
# Dónde está lo residente, en kB: montículo principal, memoria anónima (otros montículos de
# malloc, pilas de hilos), archivos (bibliotecas).
desglose() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { n = NF >= 6 ? $6 : ""; tipo = n == "[heap]" ? "montículo" : (n == "" ? "anónima" : (n ~ /^\[/ ? "otra" : "archivos")) }
       /^Rss:/ { kb[tipo] += $2 }
       END { printf "montículo %d kB, anónima %d kB, archivos %d kB, otra %d kB", kb["montículo"], kb["anónima"], kb["archivos"], kb["otra"] }' \
    "/proc/$programa/smaps"
}
hilos() { awk '/^Threads:/ {print $2}' "/proc/$programa/status"; }
esperar_lineas() {  # texto cantidad límite_s
  local limite=$(( $(date +%s) + $3 )) n=0
  while :; do
    n=$(grep -c -- "$1" "$salida" || true)
    [ "$n" -ge "$2" ] && return 0
    [ "$(date +%s)" -ge "$limite" ] && { echo "solo $n de $2 «$1» en $3 s" >&2; tail -20 "$salida" >&2; exit 1; }
    sleep 1
  done
}

# Reposo con la cola retenida: cada estudio se anuncia una vez en la primera pasada.
esperar_lineas "ya estaba en la cola al abrir" "$estudios" 120
sleep 6
antes=$(rss_en_reposo)
echo "en reposo con la cola retenida: $antes kB ($(desglose); $(hilos) hilos)"
echo "ejecutable: $exe"
if [ "${SOLO_REPOSO:-0}" = 1 ]; then
  awk -v a="$antes" -v e="$estudios" -v c="$archivos" 'BEGIN {
    printf "\nen reposo con %d × %d retenidos:          %6.1f MB   (meta: < 32 MB)\n", e, c, a / 1024 }'
  exit 0
fi

# Manda una carpeta con storescu, espera que todo lo mandado hasta ahora esté subido y mide.
mandar_y_subir() {  # carpeta total_subidos
  local t0 t1 t2 n
  n=$(find "$1" -name '*.dcm' | wc -l)
  t0=$(date +%s)
  storescu -aec TOMODIA +sd 127.0.0.1 "$puerto" "$1" >"$trabajo/storescu.txt" 2>&1
  t1=$(date +%s)
  esperar_lineas "✓ subido" "$2" 7200
  t2=$(date +%s)
  echo "storescu: $n instancias en $((t1 - t0)) s; subidas $((t2 - t1)) s después"
  sleep 10
}
tibio=""
if [ "$primeros" -gt 0 ]; then
  mandar_y_subir "$trabajo/primeros" "$primeros"
  tibio=$(rss_en_reposo)
  echo "en reposo tras los primeros $primeros: $tibio kB ($(desglose); $(hilos) hilos)"
fi
mandar_y_subir "$trabajo/resto" "$sueltos"
despues=$(rss_en_reposo)
echo "en reposo tras los $sueltos: $despues kB ($(desglose); $(hilos) hilos)"
pico=$(awk '/^VmHWM:/ {print $2}' "/proc/$programa/status")
kill -INT "$programa"; wait "$programa" || true; programa=""

awk -v a="$antes" -v t="${tibio:-0}" -v d="$despues" -v p="$pico" -v n="$sueltos" -v m="$primeros" \
    -v e="$estudios" -v c="$archivos" 'BEGIN {
  printf "\nen reposo con %d × %d retenidos:          %6.1f MB   (meta: < 32 MB)\n", e, c, a / 1024
  if (t > 0)
    printf "el mismo reposo tras %5d subidos:        %6.1f MB   (%+.1f %%)\n", m, t / 1024, 100 * (t - a) / a
  printf "el mismo reposo tras %5d subidos:        %6.1f MB   (%+.1f %%, meta: dentro del 10 %%)\n", n, d / 1024, 100 * (d - a) / a
  if (t > 0)
    printf "  de los %d a los %d subidos:                        %+.1f %%\n", m, n, 100 * (d - t) / t
  printf "pico residente de toda la corrida:          %6.1f MB\n", p / 1024
}'
