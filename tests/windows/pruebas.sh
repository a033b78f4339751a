#!/usr/bin/env bash
# Las pruebas con GoogleTest compiladas para Windows (bash scripts/windows.sh --pruebas), bajo
# Wine y contra pares de Linux.
#
# Uso: bash tests/windows/pruebas.sh CARPETA_DE_LA_COMPILACION_WINDOWS SERVICIO_LOCAL_DE_LINUX
#        [PROGRAMA...]   (solo esos programas, por nombre: prueba_spool prueba_ordenes…; y
#                         GTEST_FILTER, si está, elige pruebas dentro de cada uno)
#
# Cada programa de pruebas corre entero en un proceso de Wine (arrancar Wine por cada prueba
# costaría más que las pruebas), varios a la vez (TOMODIA_HILOS, 6 por omisión); los largos,
# repartidos en partes (GTEST_TOTAL_SHARDS). Los programas de Linux que las pruebas arrancan
# (storescu, el servicio local, bash…) pasan por tests/windows/lanzador.py: Wine no devuelve el
# estado de salida de un proceso de Linux. Al final, la lista de lo que falló y de lo que se
# saltó, con su motivo. Lo que dijo cada programa queda en CARPETA/wine-pruebas/.
set -uo pipefail
compilacion=$(realpath "$1")
servicio=$(realpath "$2")
shift 2
solo=("$@")
aqui=$(cd "$(dirname "$0")" && pwd)
hilos=${TOMODIA_HILOS:-6}
lista=$compilacion/tests/pruebas_windows.txt
[ -f "$lista" ] || { echo "falta $lista: bash scripts/windows.sh --pruebas" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-wine-pruebas.XXXXXX")
# Sin pantalla: nada de lo que se prueba aquí abre una ventana (las de la ventana corren en
# tests/windows/ventana.sh).
unset DISPLAY WAYLAND_DISPLAY
registros=$compilacion/wine-pruebas
. "$aqui/wine_comun.sh"
trap terminar_wine EXIT
preparar_wine "$servicio"

rm -rf "$registros" && mkdir -p "$registros"
# Los programas largos, en partes que corren a la vez: así ninguno alarga la corrida entera
# (medido: punta a punta 170 s de una vez, órdenes 55 s, resistencia 100 s y no se reparte, es
# una sola prueba).
# Los largos arrancan primero.
declare -A partes=([prueba_punta_a_punta]=4 [prueba_ordenes]=2 [prueba_nube_subida]=2)
largos="prueba_punta_a_punta prueba_resistencia prueba_ordenes prueba_nube_subida"
trabajos=() resto=()
while read -r exe; do
  [ -n "$exe" ] || continue
  nombre=$(basename "$exe" .exe)
  if [ ${#solo[@]} -gt 0 ] && ! printf '%s\n' "${solo[@]}" | grep -qx "$nombre"; then
    continue
  fi
  n=${partes[$nombre]:-1}
  for ((i = 0; i < n; i++)); do
    if [[ " $largos " == *" $nombre "* ]]; then trabajos+=("$exe $i $n"); else resto+=("$exe $i $n"); fi
  done
done <"$lista"
trabajos+=("${resto[@]}")

correr_uno() {
  local exe=$1 parte=$2 partes=$3 nombre
  nombre=$(basename "$exe" .exe)
  [ "$partes" -gt 1 ] && nombre="$nombre.$parte"
  (
    cd "$tmp" || exit 1
    GTEST_TOTAL_SHARDS=$partes GTEST_SHARD_INDEX=$parte \
      timeout -k 10 1200 wine "$exe" --gtest_output="xml:Z:${registros//\//\\}\\$nombre.xml" \
      </dev/null >"$registros/$nombre.txt" 2>&1
  )
  echo "$? $nombre" >>"$registros/estados"
}
export -f correr_uno
export tmp registros

inicio=$SECONDS
printf '%s\n' "${trabajos[@]}" | xargs -P "$hilos" -L 1 bash -c 'correr_uno $0 $1 $2'
echo "  ${#trabajos[@]} programas (o partes) en $((SECONDS - inicio)) s"

/usr/bin/python3 "$aqui/resumen.py" "$registros" "Wine (GoogleTest)"
