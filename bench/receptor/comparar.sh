#!/usr/bin/env bash
# Compara dos versiones del receptor (dos receptor-oyente) entre sí y con storescp, en la misma
# corrida: los tres escuchan a la vez y los envíos se intercalan, rotando el orden en cada vuelta.
# Imprime la mediana de instancias/s de cada uno y la mediana de las proporciones de cada vuelta
# (B/A es lo que cambió; lo que varía la máquina entre dos envíos seguidos afecta a los tres).
#
#   bash bench/receptor/comparar.sh OYENTE_A OYENTE_B [carpeta-de-compilación]
# Variables: MODO (una, por-imagen, diez; por omisión por-imagen), VUELTAS (9), CORTES (400),
#   LUGAR (tmpfs o disco), DISCO (carpeta en disco), NAGLE=1 (el emisor con Nagle).
set -euo pipefail
oyente_a=$(realpath "$1")
oyente_b=$(realpath "$2")
cd "$(dirname "$0")/../.."
build=${3:-build/bench}
MODO=${MODO:-por-imagen}
VUELTAS=${VUELTAS:-9}
CORTES=${CORTES:-400}
LUGAR=${LUGAR:-tmpfs}
DISCO=${DISCO:-${TMPDIR:-/tmp}}
NAGLE=${NAGLE:-0}
PDU=131072

. bench/receptor/comun.sh
compilar "$build"
emisor=$PWD/$build/bench/receptor/receptor-emisor
if [ "$NAGLE" = 1 ]; then nagle_emisor=0; else nagle_emisor=1; fi

trabajo=$(mktemp -d /dev/shm/bench-comparar.XXXXXX)
raiz=$trabajo/colas
if [ "$LUGAR" = disco ]; then mkdir -p "$DISCO"; raiz=$(mktemp -d "$DISCO/comparar.XXXXXX"); fi
borrar_al_salir=("$trabajo" "$raiz")

bash bench/receptor/estudio.sh "$trabajo/estudio" "$CORTES"
archivos=("$trabajo/estudio"/*.dcm)
echo "$CORTES cortes, $MODO, cola en $LUGAR, $VUELTAS vueltas; carga $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A puerto cola segundos
for r in a b s; do
  puerto[$r]=$(puerto_libre)
  cola[$r]=$raiz/$r
  mkdir -p "${cola[$r]}"
done
"$oyente_a" "${puerto[a]}" "${cola[a]}" > /dev/null &
pids+=($!)
"$oyente_b" "${puerto[b]}" "${cola[b]}" > /dev/null &
pids+=($!)
fork=()
[ "$MODO" = diez ] && fork=(--fork)
TCP_NODELAY=1 storescp +B -pdu $PDU -dhl "${fork[@]}" -od "${cola[s]}" "${puerto[s]}" &
pids+=($!)
for r in a b s; do esperar_puerto "${puerto[$r]}"; done

ordenes=("a b s" "b s a" "s a b")
for v in $(seq "$VUELTAS"); do
  for r in ${ordenes[$((v % 3))]}; do
    un_envio "$r" "$MODO" "${puerto[$r]}" "${cola[$r]}"
    segundos[$r]+="$seg "
  done
done

en_filas() { tr ' ' '\n' | grep -v '^$'; }
proporcion() {  # x y: mediana de y/x por vuelta (cuánto más rápido es x)
  paste <(echo "${segundos[$2]}" | en_filas) <(echo "${segundos[$1]}" | en_filas) |
    while read -r y x; do echo "$y / $x" | bc -l; done | mediana
}
for r in a b s; do
  printf '%-9s %8.1f i/s\n' "$(case $r in a) echo A ;; b) echo B ;; s) echo storescp ;; esac)" \
    "$(echo "$CORTES / $(echo "${segundos[$r]}" | en_filas | mediana)" | bc -l)"
done
printf 'pares: A/storescp %.2fx  B/storescp %.2fx  B/A %.2fx\n' "$(proporcion a s)" \
  "$(proporcion b s)" "$(proporcion b a)"
