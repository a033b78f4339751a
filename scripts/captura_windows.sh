#!/usr/bin/env bash
# La captura de la ventana de tomodia-vavo.exe corriendo bajo Wine, en Xvfb al 100 %: la del
# README (docs/capturas/windows-wine.png). Usa el ejecutable de bash scripts/windows.sh y una copia
# del prefijo de Wine de su caché, con la carpeta base vacía: se ve la bienvenida. Además, la
# primera página del instalador (scripts/instalador.sh), al lado: windows-instalador.png.
#
#   bash scripts/captura_windows.sh [ARCHIVO.png]
set -euo pipefail
cd "$(dirname "$0")/.."

# capturar_ventana EXE TÍTULO SALIDA: la primera ventana de ese título del proceso de EXE.
capturar_ventana() {
  local exe=$1 titulo=$2 salida=$3 geometria= nombre _
  nombre=$(basename "$exe")
  for _ in $(seq 600); do
    geometria=$(xwininfo -root -tree 2>/dev/null |
      grep -iF "\"$titulo\": (\"$nombre\"" |
      sed -n 's/.*) *\([0-9]*x[0-9]*+[0-9]*+[0-9]*\) .*/\1/p' | head -n 1)
    [ -n "$geometria" ] && break
    sleep 0.1
  done
  [ -n "$geometria" ] || return 1
  sleep 3  # que termine de dibujar
  import -window root -crop "$geometria" +repage "$salida"
}

if [ "${1:-}" = --en-instalador ]; then
  instalador=$2 salida=$3
  wine "$instalador" </dev/null >"$WINEPREFIX/../instalador.txt" 2>&1 &
  pid=$!
  capturar_ventana "$instalador" "Instalación de Tomodia Vavo" "$salida" ||
    { echo "✗ el instalador no apareció: $(cat "$WINEPREFIX/../instalador.txt")" >&2; exit 1; }
  kill "$pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  exit 0
fi

if [ "${1:-}" = --en-xvfb ]; then
  exe=$2 salida=$3
  wine "$exe" </dev/null >"$WINEPREFIX/../salida.txt" 2>&1 &
  pid=$!
  # La ventana principal lleva el título del programa; las de Qt sin pantalla, otros nombres.
  geometria=
  for _ in $(seq 600); do
    geometria=$(xwininfo -root -tree 2>/dev/null |
      sed -n 's/.*"Tomodia Vavo": ("tomodia-vavo.exe".*) *\([0-9]*x[0-9]*+[0-9]*+[0-9]*\) .*/\1/p' |
      head -n 1)
    [ -n "$geometria" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$geometria" ] || { echo "✗ la ventana no apareció: $(cat "$WINEPREFIX/../salida.txt")" >&2; exit 1; }
  # Que termine de dibujar.
  sleep 3
  import -window root -crop "$geometria" +repage "$salida"
  kill "$pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  exit 0
fi

exe=$(pwd)/build/windows/tomodia_zure/tomodia-vavo.exe
[ -f "$exe" ] || { echo "falta $exe: bash scripts/windows.sh" >&2; exit 1; }
salida=$(realpath -m "${1:-docs/capturas/windows-wine.png}")
mkdir -p "$(dirname "$salida")"

bash scripts/preparar.sh
# xwininfo para encontrar la ventana, import para la captura.
faltan=()
for p in x11-utils imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltan+=("$p")
done
if [ ${#faltan[@]} -gt 0 ]; then
  sudo_=()
  [ "$(id -u)" -eq 0 ] || sudo_=(sudo)
  "${sudo_[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y \
    --no-install-recommends "${faltan[@]}"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-captura.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
base_wine=${TOMODIA_CACHE_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/tomodia-vavo/windows}/wine
export WINEPREFIX=$tmp/prefijo WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -f "$base_wine/system.reg" ]; then cp -a "$base_wine" "$WINEPREFIX"; else wineboot -i >/dev/null 2>&1; fi
bash scripts/xvfb.sh -- bash "$(pwd)/scripts/captura_windows.sh" --en-xvfb "$exe" "$salida"
echo "✓ $salida"

instalador=$(bash scripts/instalador.sh --salida "$tmp/instalador")
salida_instalador=$(dirname "$salida")/windows-instalador.png
bash scripts/xvfb.sh -- bash "$(pwd)/scripts/captura_windows.sh" --en-instalador "$instalador" \
  "$salida_instalador"
echo "✓ $salida_instalador"
