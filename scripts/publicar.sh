#!/usr/bin/env bash
# Una publicación en una orden: lo que sirve el alojamiento de descargas para que los programas
# instalados se actualicen.
#
#   bash scripts/publicar.sh [OPCIONES]
#     --url-base URL         dónde quedan los archivos en el alojamiento
#                            (https://descargas.tomodia.com/vavo, la carpeta de URL_ULTIMA)
#     --salida CARPETA       la carpeta de la publicación (CARPETA_DE_LA_COMPILACION/publicacion)
#     --compilacion, --exe, --cert, --clave
#                            como en scripts/instalador.sh
#
# Deja en la carpeta de salida, y nada más:
#   TomodiaVavo-{versión}-instalar.exe         el instalador (scripts/instalador.sh)
#   TomodiaVavo-{versión}-instalar.exe.sha256  su SHA-256, como lo escribe sha256sum
#   ultima.json                                {"version", "url", "sha256"}: el manifiesto que lee
#                                              el programa
# El manifiesto va al final y se reemplaza de una vez: quien lo lea a mitad de una publicación ve
# el anterior, nunca uno que nombre un instalador que todavía no está.
# El servicio local (servicio-local --publicacion CARPETA) la sirve, para probar la actualización
# entera.
set -euo pipefail
cd "$(dirname "$0")/.."

url_base=https://descargas.tomodia.com/vavo
compilacion=build/windows
salida=
reenviar=()
while [ $# -gt 0 ]; do
  case "$1" in
    --url-base) url_base=${2%/}; shift 2 ;;
    --salida) salida=$2; shift 2 ;;
    --compilacion) compilacion=$2; reenviar+=("$1" "$2"); shift 2 ;;
    --exe | --cert | --clave) reenviar+=("$1" "$2"); shift 2 ;;
    *) echo "opción desconocida: $1" >&2; exit 2 ;;
  esac
done
case "$url_base" in
  https://*) ;;
  *) echo "--url-base tiene que ser https://: el programa no baja por otro lado" >&2; exit 2 ;;
esac
[ -n "$salida" ] || salida=$compilacion/publicacion
mkdir -p "$salida"
salida=$(realpath "$salida")

instalador=$(bash scripts/instalador.sh "${reenviar[@]}" --salida "$salida")
nombre=$(basename "$instalador")
version=${nombre#TomodiaVavo-}
version=${version%-instalar.exe}
sha=$(cd "$salida" && sha256sum "$nombre" | tee "$nombre.sha256" | cut -d' ' -f1)

/usr/bin/python3 - "$salida/ultima.json.tmp" "$version" "$url_base/$nombre" "$sha" <<'FIN'
import json, sys
ruta, version, url, sha = sys.argv[1:]
with open(ruta, "w", encoding="utf-8") as f:
    json.dump({"version": version, "url": url, "sha256": sha}, f, ensure_ascii=False)
    f.write("\n")
FIN
mv -f "$salida/ultima.json.tmp" "$salida/ultima.json"
echo "$salida"
