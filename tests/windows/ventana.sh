#!/usr/bin/env bash
# Las pruebas de la ventana (Qt Test, tests/interfaz) compiladas para Windows
# (bash scripts/windows.sh --pruebas), bajo Wine con la plataforma de Windows de Qt, en un
# escritorio virtual de Wine dentro de un Xvfb propio.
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
  exec bash "$aqui/../../scripts/xvfb.sh" -- bash "$0" --en-xvfb "$@"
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
# Un escritorio virtual: Wine maneja ahí las ventanas él mismo, como Windows. Directo en el Xvfb,
# sin gestor de ventanas, cada ventana que se muestra o se esconde le cuesta unos 2 s de espera
# (medido: el kit, 49 s contra 2 s).
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1600x1200 /f >/dev/null 2>&1
# El escritorio se elige cuando arranca: de nuevo el wineserver, con el registro ya guardado.
wineserver -k 2>/dev/null
wineserver -w
wineserver -p >/dev/null 2>&1 </dev/null
rm -rf "$registros" && mkdir -p "$registros"

# Las del kit mueven el cursor, que es uno solo para todo el escritorio, y miran qué queda debajo:
# van primero, una detrás de otra y solas (son unos segundos). Después, las largas primero.
largas=" prueba_principal prueba_ventana prueba_vinculacion_ventana prueba_ventana_bandeja "
trabajos=() resto=() con_cursor=()
while read -r linea; do
  [ -n "$linea" ] || continue
  nombre=${linea%% *}
  if [ ${#solo[@]} -gt 0 ] && ! printf '%s\n' "${solo[@]}" | grep -qx "$nombre"; then
    continue
  fi
  if [[ $nombre == prueba_kit_* ]]; then
    con_cursor+=("$linea")
  elif [[ $largas == *" $nombre "* ]]; then
    trabajos+=("$linea")
  else
    resto+=("$linea")
  fi
done <"$lista"
trabajos+=("${resto[@]}")

# Una línea: «nombre programa VARIABLE=valor… -- argumentos…». Wine no les pasa a los programas
# de Windows las variables QT_* de Linux (así el Qt de Linux no se mezcla): las de la corrida se
# ponen con cmd, ya dentro de Windows.
correr_una() {
  local nombre=$1 exe=$2 orden="" dir
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do orden+="set $1&& "; shift; done
  shift
  dir=${registros//\//\\}
  orden+="Z:${exe//\//\\} -o Z:$dir\\$nombre.xml,junitxml -o Z:$dir\\$nombre.txt,txt $*"
  (
    cd "$tmp" || exit 1
    timeout -k 10 900 wine cmd /c "$orden" </dev/null >"$registros/$nombre.salida" 2>&1
  )
  echo "$? $nombre" >>"$registros/estados"
}
export -f correr_una
export tmp registros

inicio=$SECONDS
for linea in "${con_cursor[@]}"; do correr_una $linea; done
printf '%s\n' "${trabajos[@]}" | xargs -r -P "$hilos" -L 1 bash -c 'correr_una "$0" "$@"'
echo "  $((${#trabajos[@]} + ${#con_cursor[@]})) corridas de la ventana en $((SECONDS - inicio)) s"

/usr/bin/python3 "$aqui/resumen.py" "$registros" "Wine (Qt Test, la ventana)"
