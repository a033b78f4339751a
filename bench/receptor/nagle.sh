#!/usr/bin/env bash
# Un emisor que deja encendido el algoritmo de Nagle frente al mismo con Nagle apagado: storescu en
# una asociación, con TCP_NODELAY=0 y con TCP_NODELAY=1 (DCMTK lee la variable como número: 0 deja
# Nagle, otro valor lo apaga; sin ella, el DCMTK de Debian lo deja). Contra el receptor y contra
# storescp, y contra otra versión del receptor si se da OYENTE_ANTES, los tres escuchando a la vez
# en tmpfs y los envíos alternados en cada vuelta. Imprime instancias/s de cada uno con y sin
# Nagle y la proporción (con / sin) de cada receptor.
#
#   bash bench/receptor/nagle.sh [carpeta-de-compilación]
# Variables: CORTES (500, de 512 KB), REPETICIONES (3, se toma la mediana), OYENTE_ANTES.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
CORTES=${CORTES:-500}
REPETICIONES=${REPETICIONES:-3}
PDU=131072

. bench/receptor/comun.sh
compilar "$build"
oyente=$PWD/$build/bench/receptor/receptor-oyente
emisor=$PWD/$build/bench/receptor/receptor-emisor
for p in storescu storescp; do
  command -v "$p" >/dev/null || { echo "falta $p (DCMTK) para medir" >&2; exit 1; }
done
if [ -n "${OYENTE_ANTES:-}" ] && [ ! -x "$OYENTE_ANTES" ]; then
  echo "OYENTE_ANTES no es un programa: $OYENTE_ANTES" >&2
  exit 1
fi

trabajo=$(mktemp -d /dev/shm/bench-nagle.XXXXXX)
borrar_al_salir=("$trabajo")
estudio=$trabajo/estudio
bash bench/receptor/estudio.sh "$estudio" "$CORTES"
archivos=("$estudio"/*.dcm)
echo "estudio: $CORTES cortes, $(du -sb "$estudio" | awk '{printf "%.1f", $1 / 1e6}') MB;" \
  "$(nproc) núcleos, carga $(cut -d' ' -f1-3 /proc/loadavg); cola en tmpfs; una asociación"

nombres=(nuestro storescp)
[ -n "${OYENTE_ANTES:-}" ] && nombres+=(antes)
declare -A puerto cola
for n in "${nombres[@]}"; do
  puerto[$n]=$(puerto_libre)
  cola[$n]=$trabajo/colas/$n
  mkdir -p "${cola[$n]}"
  case $n in
    nuestro) "$oyente" "${puerto[$n]}" "${cola[$n]}" >"$trabajo/$n.out" & ;;
    antes) "$OYENTE_ANTES" "${puerto[$n]}" "${cola[$n]}" >"$trabajo/$n.out" & ;;
    storescp) TCP_NODELAY=1 storescp +B -pdu $PDU -dhl -od "${cola[$n]}" "${puerto[$n]}" & ;;
  esac
  pids+=($!)
done
for n in "${nombres[@]}"; do esperar_puerto "${puerto[$n]}"; done

declare -A t
for r in $(seq "$REPETICIONES"); do
  # El orden rota en cada vuelta: ninguno corre siempre después de otro.
  orden=("${nombres[@]:$((r % ${#nombres[@]}))}" "${nombres[@]:0:$((r % ${#nombres[@]}))}")
  for n in "${orden[@]}"; do
    for nagle_emisor in 1 0; do
      un_envio "$n" una "${puerto[$n]}" "${cola[$n]}"
      t[$n.$nagle_emisor]+="$seg "
    done
  done
done

printf '\n%-9s %14s %14s %18s\n' receptor "sin Nagle i/s" "con Nagle i/s" "con / sin Nagle"
for n in "${nombres[@]}"; do
  s_sin=$(printf '%s\n' ${t[$n.1]} | mediana)
  s_con=$(printf '%s\n' ${t[$n.0]} | mediana)
  printf '%-9s %14.1f %14.1f %17.2fx\n' "$n" "$(echo "$CORTES / $s_sin" | bc -l)" \
    "$(echo "$CORTES / $s_con" | bc -l)" "$(echo "$s_sin / $s_con" | bc -l)"
done
