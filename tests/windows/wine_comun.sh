# Lo común a los corredores de pruebas bajo Wine (pruebas.sh, ventana.sh), para leer con source:
# un prefijo de Wine propio en $tmp (copia del del caché), un solo wineserver para todos los
# programas y el lanzador de los programas de Linux (tests/windows/lanzador.py).
#
#   preparar_wine SERVICIO_LOCAL   exporta WINEPREFIX, TOMODIA_LANZADOR y TOMODIA_SERVICIO
#   terminar_wine                  para el lanzador y el wineserver y borra $tmp

lanzador=
terminar_wine() {
  [ -z "$lanzador" ] || { kill "$lanzador" && wait "$lanzador"; } 2>/dev/null
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}

preparar_wine() {
  local servicio=$1 aqui base_wine
  aqui=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  export WINEPREFIX=$tmp/prefijo WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  base_wine=${TOMODIA_WINE_BASE:-${TOMODIA_CACHE_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/tomodia-vavo/windows}/wine}
  if [ -f "$base_wine/system.reg" ]; then
    cp -a "$base_wine" "$WINEPREFIX"
  else
    wineboot -i >/dev/null 2>&1
  fi
  # Un solo wineserver para todos: arrancarlo con cada programa cuesta.
  wineserver -p >/dev/null 2>&1 </dev/null

  /usr/bin/python3 "$aqui/lanzador.py" "$tmp/puerto" &
  lanzador=$!
  for _ in $(seq 100); do [ -s "$tmp/puerto" ] && break; sleep 0.05; done
  [ -s "$tmp/puerto" ] || { echo "✗ el lanzador no arrancó" >&2; exit 1; }
  export TOMODIA_LANZADOR=$(cat "$tmp/puerto") TOMODIA_SERVICIO=$servicio
}
