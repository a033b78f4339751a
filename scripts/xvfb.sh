#!/usr/bin/env bash
# Corre una orden en un Xvfb propio, en el primer número de pantalla libre (así pueden correr
# varios a la vez), a 96 puntos por pulgada como Windows al 100 %. Con --bandeja arranca además
# trayer, que hace de bandeja del sistema, y deja su proceso en TOMODIA_PID_TRAYER. Al terminar
# cierra todo y sale con el estado de la orden.
#
#   bash scripts/xvfb.sh [--bandeja] -- ORDEN [ARGUMENTOS…]
set -euo pipefail

bandeja=0
while [ $# -gt 0 ]; do
  case $1 in
    --bandeja) bandeja=1; shift ;;
    --) shift; break ;;
    *) echo "uso: xvfb.sh [--bandeja] -- ORDEN [ARGUMENTOS…]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "xvfb.sh: falta la orden" >&2; exit 2; }

trabajo=$(mktemp -d "${TMPDIR:-/tmp}/xvfb.XXXXXX")
pids=()
cerrar() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$trabajo"
}
trap cerrar EXIT

# Xvfb escribe en el descriptor 3 el número de pantalla que eligió, cuando ya acepta conexiones.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -dpi 96 -nolisten tcp 3>"$trabajo/pantalla" \
  >"$trabajo/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  grep -q . "$trabajo/pantalla" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$trabajo/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
grep -q . "$trabajo/pantalla" || { echo "xvfb.sh: Xvfb no arrancó" >&2; exit 1; }
export DISPLAY=":$(head -1 "$trabajo/pantalla")"
# Sin bus de sesión: Qt usa entonces la bandeja de X11 y sus propios globos, no un servicio de
# notificaciones que aquí no hay (y nada arranca un dbus-daemon que quede suelto).
export DBUS_SESSION_BUS_ADDRESS="unix:path=$trabajo/sin-bus"
export XDG_RUNTIME_DIR="$trabajo"

if [ "$bandeja" = 1 ]; then
  trayer --edge top --align right --widthtype request --height 32 >"$trabajo/trayer.log" 2>&1 &
  pids+=($!)
  export TOMODIA_PID_TRAYER=$!
fi

estado=0
"$@" || estado=$?
exit "$estado"
