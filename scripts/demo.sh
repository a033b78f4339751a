#!/usr/bin/env bash
# La vuelta entera en una máquina: arranca el servicio Tomodia local y el programa en consola
# apuntando a él, con todo (configuración, registro, cola) en una carpeta de demostración que no
# toca la del usuario. Deja un estudio de ejemplo listo para mandar con storescu desde otra
# terminal; Ctrl+C cierra los dos.
#   bash scripts/demo.sh [carpeta]     # por omisión /tmp/tomodia-demo
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)
demo=${1:-/tmp/tomodia-demo}
puerto_dicom=${PUERTO_DICOM:-11112}
puerto_web=${PUERTO_WEB:-8443}

bash scripts/preparar.sh demo >&2
cmake -S . -B build/programa -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
  -DTOMODIA_SERVICIO_LOCAL=ON >/dev/null
cmake --build build/programa -j "$(nproc)" --target tomodia-vavo servicio-local >&2

mkdir -p "$demo/servicio" "$demo/casa/.tomodia-zure" "$demo/ejemplo"
build/programa/servicio_local/servicio-local --puerto "$puerto_web" --carpeta "$demo/servicio" \
  --clave-api tmd_test_demo >"$demo/servicio.txt" 2>&1 &
servicio=$!
trap 'kill "$servicio" 2>/dev/null; wait "$servicio" 2>/dev/null' EXIT
for _ in $(seq 50); do grep -q '^escuchando' "$demo/servicio.txt" && break; sleep 0.1; done
grep -q '^escuchando' "$demo/servicio.txt" || { cat "$demo/servicio.txt" >&2; exit 1; }

cat >"$demo/casa/.tomodia-zure/tomodia-zure.ini" <<INI
[cuenta]
api_key  = tmd_test_demo
api_url  = https://127.0.0.1:$puerto_web/api/v1

[dicom]
ae_title = TOMODIA
puerto   = $puerto_dicom
quieto_s = 10

[modo]
entrada  = dicom
activo   = si

[avanzado]
ca_extra = $demo/servicio/ca.pem
INI

# Un estudio de ejemplo de tres cortes de 64×64, hecho con dump2dcm.
if [ ! -f "$demo/ejemplo/3.dcm" ]; then
  estudio="1.2.826.0.1.3680043.9.7133.$(date +%s)"
  for i in 1 2 3; do
    head -c 8192 /dev/urandom >"$demo/ejemplo/px.raw"
    cat >"$demo/ejemplo/$i.dump" <<DUMP
(0008,0016) UI =CTImageStorage
(0008,0018) UI [$estudio.$i]
(0008,0060) CS [CT]
(0008,1030) LO [Maxilar]
(0010,0010) PN [DEMO^PACIENTE]
(0020,000d) UI [$estudio]
(0020,0013) IS [$i]
(0028,0002) US 1
(0028,0004) CS [MONOCHROME2]
(0028,0010) US 64
(0028,0011) US 64
(0028,0100) US 16
(0028,0101) US 16
(0028,0102) US 15
(0028,0103) US 0
(7fe0,0010) OW =$demo/ejemplo/px.raw
DUMP
    dump2dcm -q "$demo/ejemplo/$i.dump" "$demo/ejemplo/$i.dcm"
    rm "$demo/ejemplo/$i.dump"
  done
  rm -f "$demo/ejemplo/px.raw"
fi

cat <<TXT

Servicio Tomodia local en https://127.0.0.1:$puerto_web (detalles en $demo/servicio.txt).
Desde otra terminal, manda el estudio de ejemplo (o cualquier otro):

    storescu -aec TOMODIA 127.0.0.1 $puerto_dicom +sd $demo/ejemplo

A los $(grep quieto_s "$demo/casa/.tomodia-zure/tomodia-zure.ini" | tr -dc 0-9) s de silencio el estudio se da por completo y sube; el examen queda en
https://127.0.0.1:$puerto_web/visor/… (lo dice la línea "✓ subido"). Ctrl+C cierra todo.

TXT
HOME="$demo/casa" "$raiz/build/programa/tomodia_zure/tomodia-vavo" --consola --subir-cola
