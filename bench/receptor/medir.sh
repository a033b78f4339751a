#!/usr/bin/env bash
# Mide el receptor DICOM contra storescp de DCMTK en la misma corrida, con el mismo estudio y el
# mismo emisor: una asociación; una asociación por imagen (desde un solo proceso); diez emisores a
# la vez; con la cola en tmpfs (/dev/shm) y en disco. Los dos receptores escuchan a la vez y los
# envíos se intercalan, en orden alternado (nuestro, storescp, storescp, nuestro, …), para que la
# carga de la máquina los afecte por igual. Imprime instancias/s, MB/s, la proporción (de las
# medianas y la mediana de las de cada vuelta), la memoria residente pico de los dos y, al final,
# 1.000 asociaciones seguidas contra el receptor (memoria e hilos antes y después).
#
#   bash bench/receptor/medir.sh [carpeta-de-compilación]
# Variables: CORTES (400), REPETICIONES (5, se toma la mediana), DISCO (carpeta en disco; por
#   omisión el temporal, ${TMPDIR:-/tmp}, que tiene que estar en disco y no en memoria), NAGLE=1
#   para que el emisor deje el algoritmo de Nagle como viene en DCMTK de Debian (por omisión el
#   emisor lleva TCP_NODELAY=1, como storescp), LUGARES ("tmpfs disco") y MODOS
#   ("una por-imagen diez") para medir solo una parte, MIL=0 para saltar las 1.000 asociaciones,
#   OYENTE (otro receptor-oyente, para comparar dos versiones).
# En disco imprime además el piso (receptor-piso): los mismos archivos escritos, volcados y
# renombrados sin red, con la carpeta volcada al final o antes de cada archivo siguiente, como
# cada asociación antes de contestar; lo menos que tarda cualquier receptor que vuelque.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
CORTES=${CORTES:-400}
REPETICIONES=${REPETICIONES:-5}
DISCO=${DISCO:-${TMPDIR:-/tmp}}
NAGLE=${NAGLE:-0}
LUGARES=${LUGARES:-tmpfs disco}
MODOS=${MODOS:-una por-imagen diez}
MIL=${MIL:-1}
PDU=131072  # el máximo que DCMTK 3.6.7 recibe; el receptor usa el mismo

. bench/receptor/comun.sh
compilar "$build"
oyente=${OYENTE:-$PWD/$build/bench/receptor/receptor-oyente}
emisor=$PWD/$build/bench/receptor/receptor-emisor
piso=$PWD/$build/bench/receptor/receptor-piso

trabajo=$(mktemp -d /dev/shm/bench-receptor.XXXXXX)
mkdir -p "$DISCO"
disco=$(mktemp -d "$DISCO/bench.XXXXXX")
borrar_al_salir=("$trabajo" "$disco")

# El estudio: CORTES cortes de 512×512×16 bits, píxeles al azar (no se comprimen).
estudio=$trabajo/estudio
bash bench/receptor/estudio.sh "$estudio" "$CORTES"
archivos=("$estudio"/*.dcm)
mb=$(du -sb "$estudio" | awk '{printf "%.1f", $1 / 1e6}')
if [ "$NAGLE" = 1 ]; then nagle_emisor=0; else nagle_emisor=1; fi
echo "estudio: $CORTES cortes, $mb MB; $(nproc) núcleos, carga $(cut -d' ' -f1-3 /proc/loadavg);" \
  "emisor con TCP_NODELAY=$nagle_emisor"

printf '\n%-6s %-11s %12s %8s %12s %8s %10s %8s %12s %12s\n' cola modo "nuestro i/s" "MB/s" \
  "storescp i/s" "MB/s" "proporción" "pares" "rss nuestro" "rss storescp"
for lugar in $LUGARES; do
  raiz=$trabajo/colas; [ "$lugar" = disco ] && raiz=$disco
  for modo in $MODOS; do
    cola_n=$raiz/nuestro cola_s=$raiz/storescp
    rm -rf "$cola_n" "$cola_s"; mkdir -p "$cola_n" "$cola_s"
    p_n=$(puerto_libre); p_s=$(puerto_libre)
    "$oyente" "$p_n" "$cola_n" > "$trabajo/oyente.out" &
    pid_n=$!
    fork=()
    [ "$modo" = diez ] && fork=(--fork)
    TCP_NODELAY=1 storescp +B -pdu $PDU -dhl "${fork[@]}" -od "$cola_s" "$p_s" &
    pid_s=$!
    pids=("$pid_n" "$pid_s")
    esperar_puerto "$p_n"; esperar_puerto "$p_s"
    t_n=(); t_s=()
    # El orden se alterna en cada vuelta: ninguno de los dos corre siempre después del otro.
    for r in $(seq "$REPETICIONES"); do
      if [ $((r % 2)) = 1 ]; then
        un_envio nuestro "$modo" "$p_n" "$cola_n"; t_n+=("$seg")
        un_envio storescp "$modo" "$p_s" "$cola_s"; t_s+=("$seg")
      else
        un_envio storescp "$modo" "$p_s" "$cola_s"; t_s+=("$seg")
        un_envio nuestro "$modo" "$p_n" "$cola_n"; t_n+=("$seg")
      fi
    done
    # Pico de memoria residente del proceso que escucha (con --fork, sin sus hijos).
    r_n=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$pid_n/status")
    r_s=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$pid_s/status")
    kill -TERM "$pid_n" "$pid_s" 2>/dev/null || true
    wait "$pid_n" "$pid_s" 2>/dev/null || true
    pids=()
    s_n=$(printf '%s\n' "${t_n[@]}" | mediana)
    s_s=$(printf '%s\n' "${t_s[@]}" | mediana)
    # Pares: la mediana de la proporción de cada vuelta, que sigue menos los cambios de carga.
    pares=$(for i in "${!t_n[@]}"; do echo "${t_s[$i]} / ${t_n[$i]}" | bc -l; done | mediana)
    printf '%-6s %-11s %12.1f %8.1f %12.1f %8.1f %9.2fx %7.2fx %9s KB %9s KB\n' "$lugar" "$modo" \
      "$(echo "$CORTES / $s_n" | bc -l)" "$(echo "$mb / $s_n" | bc -l)" \
      "$(echo "$CORTES / $s_s" | bc -l)" "$(echo "$mb / $s_s" | bc -l)" \
      "$(echo "$s_s / $s_n" | bc -l)" "$pares" "$r_n" "$r_s"
    # Para comparar con el piso.
    eval "s_s_${modo//-/_}=\$s_s s_n_${modo//-/_}=\$s_n"
    # Por imagen, lo que vio el emisor en cada fase (mediana de las vueltas, µs por instancia).
    if [ "$modo" = por-imagen ]; then
      for nombre in nuestro storescp; do
        [ -s "$trabajo/fases.$nombre" ] || continue
        printf '       fases %-9s' "$nombre"
        for campo in 2 4 6 8; do
          printf ' %s %s' "$(head -1 "$trabajo/fases.$nombre" | cut -d' ' -f$((campo - 1)))" \
            "$(cut -d' ' -f$campo "$trabajo/fases.$nombre" | mediana)"
        done
        echo " µs/instancia"
      done
    fi
    rm -f "$trabajo"/fases.*
  done
  # En disco, el piso: los mismos archivos escritos, volcados y renombrados sin red, lo menos que
  # tarda cualquier receptor que vuelque. Diez hilos volcando la carpeta una sola vez al final;
  # diez y uno que, como cada asociación, vuelcan la carpeta antes de tomar el archivo siguiente;
  # y los mismos esperando antes de cada archivo lo que tardó storescp por instancia y por
  # asociación (la red y su escritura en la caché), porque el equipo manda la instancia siguiente
  # recién con la respuesta. Frente a storescp, el techo de la proporción; frente al piso, cuánto
  # agrega el receptor.
  if [ "$lugar" = disco ]; then
    for piso_modo in "diez 10 al-final" "diez 10 cada-una" "diez 10 red" "una 1 cada-una" \
      "una 1 red"; do
      set -- $piso_modo
      modo=$1 hilos=$2 forma=$3
      eval "s_s_modo=\${s_s_$modo:-} s_n_modo=\${s_n_$modo:-}"
      opciones=()
      case $forma in
        cada-una) opciones=(--cada-una) ;;
        red)
          [ -n "$s_s_modo" ] || continue
          opciones=(--cada-una --red-us "$(echo "$s_s_modo * 1000000 * $hilos / $CORTES" | bc)") ;;
      esac
      t_p=()
      for _ in $(seq "$REPETICIONES"); do
        rm -rf "$raiz/piso"; mkdir -p "$raiz/piso"; sync
        t_p+=("$("$piso" "$raiz/piso" "$hilos" "${opciones[@]}" "${archivos[@]}")")
      done
      rm -rf "$raiz/piso"
      s_p=$(printf '%s\n' "${t_p[@]}" | mediana)
      printf '%-6s %-11s %12.1f %8.1f   %-9s' disco "piso $modo" "$(echo "$CORTES / $s_p" | bc -l)" \
        "$(echo "$mb / $s_p" | bc -l)" "($forma)"
      if [ -n "$s_s_modo" ]; then
        printf '   techo frente a storescp %s: %.2fx; nuestro frente al piso: %.2fx' "$modo" \
          "$(echo "$s_s_modo / $s_p" | bc -l)" "$(echo "$s_p / $s_n_modo" | bc -l)"
      fi
      echo
    done
  fi
done

[ "$MIL" = 1 ] || exit 0

# 1.000 asociaciones seguidas (C-ECHO y un C-STORE chico): memoria e hilos no crecen.
puerto=$(puerto_libre)
cola=$trabajo/colas/mil
mkdir -p "$cola"
"$oyente" "$puerto" "$cola" > "$trabajo/oyente.out" &
pid=$!
pids=("$pid")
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
pids=()
grep -E "hilos-pico|apagado-ms" "$trabajo/oyente.out" | tr '\n' ' '; echo
