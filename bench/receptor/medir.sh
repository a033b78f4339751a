#!/usr/bin/env bash
# Mide el receptor DICOM contra storescp de DCMTK en la misma corrida, con el mismo estudio:
#   una asociación; una asociación por imagen; diez emisores a la vez;
# con la cola en tmpfs (/dev/shm) y en disco. Imprime instancias/s, MB/s y proporciones, la
# memoria residente pico de los dos y, al final, 1.000 asociaciones seguidas contra el receptor
# (memoria e hilos antes y después).
#
#   bash bench/receptor/medir.sh [carpeta-de-compilación]
# Variables: CORTES (400), REPETICIONES (3, se toma la mediana), DISCO (carpeta en disco).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
CORTES=${CORTES:-400}
REPETICIONES=${REPETICIONES:-3}
DISCO=${DISCO:-$PWD/build/bench-disco}
PDU=131072  # el máximo que DCMTK 3.6.7 recibe; el receptor usa el mismo

if [ ! -x "$build/bench/receptor/receptor-oyente" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF -DTOMODIA_MEDICIONES=ON \
    -DTOMODIA_VENTANA=OFF >/dev/null
  cmake --build "$build" -j4 --target receptor-oyente >/dev/null
fi
oyente=$PWD/$build/bench/receptor/receptor-oyente

trabajo=$(mktemp -d /dev/shm/bench-receptor.XXXXXX)
mkdir -p "$DISCO"
disco=$(mktemp -d "$DISCO/bench.XXXXXX")
trap 'rm -rf "$trabajo" "$disco"' EXIT

# El estudio: CORTES cortes de 512×512×16 bits, píxeles al azar (no se comprimen).
estudio=$trabajo/estudio
mkdir -p "$estudio"
head -c $((512 * 512 * 2)) /dev/urandom > "$trabajo/px.raw"
uid_estudio=1.2.826.0.1.3680043.9.7133.$$.1
for i in $(seq 1 "$CORTES"); do
  cat > "$trabajo/c.dump" <<EOF
(0008,0016) UI [1.2.840.10008.5.1.4.1.1.2]
(0008,0018) UI [$uid_estudio.$i]
(0020,000d) UI [$uid_estudio]
(0010,0010) PN [BENCH^PACIENTE]
(0020,0013) IS [$i]
(0028,0002) US 1
(0028,0004) CS [MONOCHROME2]
(0028,0010) US 512
(0028,0011) US 512
(0028,0100) US 16
(0028,0101) US 16
(0028,0102) US 15
(0028,0103) US 0
(7fe0,0010) OW =$trabajo/px.raw
EOF
  dump2dcm -q +te "$trabajo/c.dump" "$estudio/$(printf %04d "$i").dcm"
done
archivos=("$estudio"/*.dcm)
mb=$(du -sb "$estudio" | awk '{printf "%.1f", $1 / 1e6}')
echo "estudio: $CORTES cortes, $mb MB; $(nproc) núcleos, carga $(cut -d' ' -f1-3 /proc/loadavg)"

puerto_libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
esperar_puerto() { for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done; }

enviar() {  # modo puerto
  local modo=$1 puerto=$2
  case $modo in
    una) storescu -R -aet BENCH 127.0.0.1 "$puerto" "${archivos[@]}" ;;
    por-imagen) for f in "${archivos[@]}"; do storescu -R -aet BENCH 127.0.0.1 "$puerto" "$f"; done ;;
    diez)
      local pids=() k
      for k in $(seq 0 9); do
        storescu -R -aet "BENCH$k" 127.0.0.1 "$puerto" "${archivos[@]:$((k * CORTES / 10)):$((CORTES / 10))}" &
        pids+=($!)
      done
      wait "${pids[@]}" ;;
  esac
}

mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Corre un receptor, manda el estudio REPETICIONES veces y deja en $seg la mediana en segundos
# y en $rss el pico de memoria residente en KB.
medir() {  # receptor modo carpeta
  local receptor=$1 modo=$2 cola=$3 tiempos=() puerto pid
  puerto=$(puerto_libre)
  rm -rf "$cola"; mkdir -p "$cola"
  if [ "$receptor" = nuestro ]; then
    "$oyente" "$puerto" "$cola" > "$trabajo/oyente.out" &
  else
    local fork=()
    [ "$modo" = diez ] && fork=(--fork)
    TCP_NODELAY=1 storescp +B -pdu $PDU -dhl "${fork[@]}" -od "$cola" "$puerto" &
  fi
  pid=$!
  esperar_puerto "$puerto"
  for _ in $(seq "$REPETICIONES"); do
    find "$cola" -mindepth 1 -delete
    local t0 t1
    t0=$(date +%s.%N)
    enviar "$modo" "$puerto" >/dev/null 2>&1
    t1=$(date +%s.%N)
    local n
    n=$(find "$cola" -name '*.dcm' -o -name 'CT.*' | wc -l)
    [ "$n" -eq "$CORTES" ] || echo "  ! $receptor/$modo guardó $n de $CORTES" >&2
    tiempos+=("$(echo "$t1 - $t0" | bc -l)")
  done
  # Pico de memoria residente del proceso que escucha (con --fork, sin sus hijos).
  rss=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$pid/status")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  seg=$(printf '%s\n' "${tiempos[@]}" | mediana)
}

printf '\n%-8s %-11s %12s %10s %12s %10s %9s %10s %10s\n' cola modo "nuestro i/s" "MB/s" \
  "storescp i/s" "MB/s" "proporción" "rss nuestro" "rss storescp"
for lugar in tmpfs disco; do
  raiz=$trabajo/colas; [ "$lugar" = disco ] && raiz=$disco
  for modo in una por-imagen diez; do
    medir nuestro "$modo" "$raiz/nuestro"; s_n=$seg; r_n=$rss
    medir storescp "$modo" "$raiz/storescp"; s_s=$seg; r_s=$rss
    printf '%-8s %-11s %12.1f %10.1f %12.1f %10.1f %9.2fx %8s KB %8s KB\n' "$lugar" "$modo" \
      "$(echo "$CORTES / $s_n" | bc -l)" "$(echo "$mb / $s_n" | bc -l)" \
      "$(echo "$CORTES / $s_s" | bc -l)" "$(echo "$mb / $s_s" | bc -l)" \
      "$(echo "$s_s / $s_n" | bc -l)" "$r_n" "$r_s"
  done
done

# 1.000 asociaciones seguidas (C-ECHO y un C-STORE chico): memoria e hilos no crecen.
puerto=$(puerto_libre)
cola=$trabajo/colas/mil
mkdir -p "$cola"
"$oyente" "$puerto" "$cola" > "$trabajo/oyente.out" &
pid=$!
esperar_puerto "$puerto"
estado() { awk -v c="$1" '$1 == c":" {print $2}' "/proc/$pid/status"; }
for i in $(seq 1 1000); do
  if [ $((i % 2)) -eq 0 ]; then echoscu -aet MIL 127.0.0.1 "$puerto"; else storescu -R -aet MIL 127.0.0.1 "$puerto" "${archivos[0]}"; fi
  if [ "$i" -eq 100 ]; then rss100=$(estado VmRSS); hilos100=$(estado Threads); fi
done
sleep 1.5
echo
echo "1.000 asociaciones: rss $rss100 KB tras 100, $(estado VmRSS) KB tras 1.000;" \
  "hilos $hilos100 tras 100, $(estado Threads) tras 1.000"
kill -INT "$pid"; wait "$pid" || true
grep -E "hilos-pico|apagado-ms" "$trabajo/oyente.out" | tr '\n' ' '; echo
