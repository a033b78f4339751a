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
export WINEPREFIX=$tmp/prefijo WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Sin pantalla: nada de lo que se prueba aquí abre una ventana.
unset DISPLAY WAYLAND_DISPLAY
registros=$compilacion/wine-pruebas
lanzador=
terminar() {
  [ -z "$lanzador" ] || { kill "$lanzador" && wait "$lanzador"; } 2>/dev/null
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

base_wine=${TOMODIA_WINE_BASE:-${TOMODIA_CACHE_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/tomodia-vavo/windows}/wine}
if [ -f "$base_wine/system.reg" ]; then
  cp -a "$base_wine" "$WINEPREFIX"
else
  wineboot -i >/dev/null 2>&1
fi
# Un solo wineserver para todas: arrancarlo con cada programa cuesta.
wineserver -p >/dev/null 2>&1 </dev/null

/usr/bin/python3 "$aqui/lanzador.py" "$tmp/puerto" &
lanzador=$!
for _ in $(seq 100); do [ -s "$tmp/puerto" ] && break; sleep 0.05; done
[ -s "$tmp/puerto" ] || { echo "✗ el lanzador no arrancó" >&2; exit 1; }
export TOMODIA_LANZADOR=$(cat "$tmp/puerto") TOMODIA_SERVICIO=$servicio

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

# Lo que no se compila para Windows (tests/CMakeLists.txt), con su motivo.
echo "  ↷ tests/receptor y tests/carpeta: sockets crudos, poll, sys/mount y modos de POSIX; el receptor y la carpeta vigilada en Windows los prueba tests/windows/wine.sh"
echo "  ↷ tests/interfaz: Qt Test con la plataforma offscreen y Xvfb, que el Qt de Windows no trae"
inicio=$SECONDS
printf '%s\n' "${trabajos[@]}" | xargs -P "$hilos" -L 1 bash -c 'correr_uno $0 $1 $2'
echo "  ${#trabajos[@]} programas (o partes) en $((SECONDS - inicio)) s"

/usr/bin/python3 - "$registros" <<'FIN'
import glob, os, sys
import xml.etree.ElementTree as ET
carpeta = sys.argv[1]
estados = {}
for linea in open(os.path.join(carpeta, "estados")):
    estado, nombre = linea.split()
    estados[nombre] = int(estado)
bien = mal = saltadas = 0
fallas, saltos = [], []
for nombre in sorted(estados):
    xml = os.path.join(carpeta, nombre + ".xml")
    if not os.path.exists(xml):
        fallas.append(f"{nombre}: terminó con {estados[nombre]} sin resultados (ver {nombre}.txt)")
        continue
    for caso in ET.parse(xml).iter("testcase"):
        que = f"{caso.get('classname')}.{caso.get('name')}"
        if caso.find("failure") is not None:
            mal += 1
            fallas.append(f"{que} ({nombre}.txt)")
        elif caso.get("result") == "skipped" or caso.find("skipped") is not None:
            saltadas += 1
            motivo = caso.find("skipped")
            texto = (motivo.get("message") or motivo.text or "") if motivo is not None else ""
            saltos.append(f"{que}: {texto.strip().splitlines()[-1] if texto.strip() else ''}")
        elif caso.get("status") == "run":
            bien += 1
    if estados[nombre] != 0 and not any(nombre in f for f in fallas):
        fallas.append(f"{nombre}: terminó con {estados[nombre]} (ver {nombre}.txt)")
for s in saltos:
    print("  ↷ " + s)
for f in fallas:
    print("  ✗ " + f)
print(f"Wine (GoogleTest): {bien} bien, {mal} fallaron, {saltadas} saltadas")
sys.exit(1 if fallas else 0)
FIN
