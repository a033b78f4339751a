#!/usr/bin/env bash
# Las pruebas de la ventana (Qt Test, tests/interfaz) compiladas para Windows
# (bash scripts/windows.sh --pruebas), bajo Wine con la plataforma de Windows de Qt, en un Xvfb
# propio con trayer: el Explorador de Wine acopla ahí su bandeja del sistema.
#
# Uso: bash tests/windows/ventana.sh CARPETA_DE_LA_COMPILACION_WINDOWS SERVICIO_LOCAL_DE_LINUX
#        [CORRIDA...]   (solo esas, por nombre: prueba_kit_1 prueba_principal…)
#
# Las corridas son las de Linux (tests/interfaz/CMakeLists.txt, en
# CARPETA/tests/pruebas_ventana_windows.txt), cada una en un proceso de Wine, varias a la vez
# (TOMODIA_HILOS, 6 por omisión), todas en la misma pantalla. Al final, la lista de lo que falló
# y de lo que se saltó, con su motivo. Lo que dijo cada una queda en CARPETA/wine-ventana/.
set -uo pipefail
aqui=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --en-xvfb ]; then
  exec bash "$aqui/../../scripts/xvfb.sh" --bandeja -- bash "$0" --en-xvfb "$@"
fi
shift
compilacion=$(realpath "$1")
servicio=$(realpath "$2")
shift 2
solo=("$@")
hilos=${TOMODIA_HILOS:-6}
lista=$compilacion/tests/pruebas_ventana_windows.txt
[ -f "$lista" ] || { echo "falta $lista: bash scripts/windows.sh --pruebas" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-wine-ventana.XXXXXX")
registros=$compilacion/wine-ventana
. "$aqui/wine_comun.sh"
trap terminar_wine EXIT
preparar_wine "$servicio"
rm -rf "$registros" && mkdir -p "$registros"

# Las largas arrancan primero.
largas=" prueba_principal prueba_ventana prueba_vinculacion_ventana prueba_ventana_bandeja "
trabajos=() resto=()
while read -r linea; do
  [ -n "$linea" ] || continue
  nombre=${linea%% *}
  if [ ${#solo[@]} -gt 0 ] && ! printf '%s\n' "${solo[@]}" | grep -qx "$nombre"; then
    continue
  fi
  if [[ $largas == *" $nombre "* ]]; then trabajos+=("$linea"); else resto+=("$linea"); fi
done <"$lista"
trabajos+=("${resto[@]}")

# Una línea: «nombre programa VARIABLE=valor… -- argumentos…».
correr_una() {
  local nombre=$1 exe=$2 entorno=() dir
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do entorno+=("$1"); shift; done
  shift
  dir=${registros//\//\\}
  (
    cd "$tmp" || exit 1
    env "${entorno[@]}" timeout -k 10 900 wine "$exe" -o "Z:$dir\\$nombre.xml,junitxml" \
      -o "Z:$dir\\$nombre.txt,txt" "$@" </dev/null >"$registros/$nombre.salida" 2>&1
  )
  echo "$? $nombre" >>"$registros/estados"
}
export -f correr_una
export tmp registros

inicio=$SECONDS
printf '%s\n' "${trabajos[@]}" | xargs -P "$hilos" -L 1 bash -c 'correr_una "$0" "$@"'
echo "  ${#trabajos[@]} corridas de la ventana en $((SECONDS - inicio)) s"

/usr/bin/python3 "$aqui/resumen.py" "$registros" "Wine (Qt Test, la ventana)"
