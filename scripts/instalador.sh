#!/usr/bin/env bash
# El instalador de Windows, TomodiaVavo-{versión}-instalar.exe, con el makensis de Debian y el
# tomodia-vavo.exe de bash scripts/windows.sh. No compila nada: tarda unos segundos.
#
#   bash scripts/instalador.sh [OPCIONES]
#     --compilacion CARPETA  la compilación para Windows (build/windows); de ahí salen
#                            tomodia_zure/tomodia-vavo.exe y version.txt
#     --exe ARCHIVO          otro tomodia-vavo.exe; su versión, de version.txt a su lado
#     --salida CARPETA       dónde queda el instalador (CARPETA_DE_LA_COMPILACION/paquete)
#     --cert ARCHIVO --clave ARCHIVO
#                            firma el programa, el desinstalador y el instalador con
#                            osslsigncode (certificado y clave en PEM; la clave sin frase)
#
# Escribe en la salida estándar la ruta del instalador. Las mismas fuentes dan los mismos bytes:
# las fechas salen de SOURCE_DATE_EPOCH (por omisión, la del último commit) y no de la hora.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)

compilacion=build/windows
exe=
salida=
cert=
clave=
while [ $# -gt 0 ]; do
  case "$1" in
    --compilacion) compilacion=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    --salida) salida=$2; shift 2 ;;
    --cert) cert=$2; shift 2 ;;
    --clave) clave=$2; shift 2 ;;
    *) echo "opción desconocida: $1" >&2; exit 2 ;;
  esac
done
if { [ -n "$cert" ] && [ -z "$clave" ]; } || { [ -z "$cert" ] && [ -n "$clave" ]; }; then
  echo "--cert y --clave van juntos" >&2
  exit 2
fi

[ -n "$exe" ] || exe=$compilacion/tomodia_zure/tomodia-vavo.exe
[ -f "$exe" ] || { echo "falta $exe: bash scripts/windows.sh" >&2; exit 1; }
exe=$(realpath "$exe")
# version.txt lo escribe CMake: junto al ejecutable de la versión siguiente de las pruebas, o en
# la raíz de la compilación.
archivo_version=$(dirname "$exe")/version.txt
[ -f "$archivo_version" ] || archivo_version=$(dirname "$(dirname "$exe")")/version.txt
[ -f "$archivo_version" ] || { echo "falta version.txt junto a $exe" >&2; exit 1; }
version=$(tr -d ' \r\n' <"$archivo_version")
[[ $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || { echo "versión rara en $archivo_version: $version" >&2; exit 1; }
IFS=. read -r -a partes <<<"$version"
while [ ${#partes[@]} -lt 4 ]; do partes+=(0); done
version_4=$(IFS=.; echo "${partes[*]:0:4}")

[ -n "$salida" ] || salida=$compilacion/paquete
mkdir -p "$salida"
salida=$(realpath "$salida")
instalador=$salida/TomodiaVavo-$version-instalar.exe

command -v makensis >/dev/null || { echo "falta makensis: bash scripts/preparar.sh" >&2; exit 1; }
if [ -n "$cert" ]; then
  command -v osslsigncode >/dev/null || { echo "falta osslsigncode: bash scripts/preparar.sh" >&2; exit 1; }
  cert=$(realpath "$cert") clave=$(realpath "$clave")
fi

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$raiz" log -1 --format=%ct 2>/dev/null || echo 0)}

obra=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-instalador.XXXXXX")
trap 'rm -rf "$obra"' EXIT

# Lo que entra al instalador, con una fecha fija.
mkdir -p "$obra/recursos"
cp "$exe" "$obra/tomodia-vavo.exe"
cp recursos/tomodia.ico recursos/tomodia.png instalador/bienvenida.bmp "$obra/recursos/"

# firmar ARCHIVO: en su lugar, con la hora de SOURCE_DATE_EPOCH (así la firma también se repite).
cat >"$obra/firmar.sh" <<FIN
#!/usr/bin/env bash
set -euo pipefail
osslsigncode sign -certs '$cert' -key '$clave' -h sha256 -n 'Tomodia Vavo' \\
  -time '$SOURCE_DATE_EPOCH' -in "\$1" -out "\$1.firmado" >/dev/null
mv -f "\$1.firmado" "\$1"
FIN
firmar=()
if [ -n "$cert" ]; then
  bash "$obra/firmar.sh" "$obra/tomodia-vavo.exe"
  firmar=("-DFIRMAR=bash \"$obra/firmar.sh\" \"%1\"")
fi
touch -d "@$SOURCE_DATE_EPOCH" "$obra/tomodia-vavo.exe" "$obra/recursos/"*

makensis -V2 -INPUTCHARSET UTF8 -WX \
  "-DVERSION=$version" "-DVERSION_4=$version_4" \
  "-DEXE=$obra/tomodia-vavo.exe" "-DRECURSOS=$obra/recursos" "-DSALIDA=$obra/instalador.exe" \
  "${firmar[@]}" instalador/tomodia-vavo.nsi >"$obra/makensis.log" 2>&1 || {
  cat "$obra/makensis.log" >&2
  echo "✗ makensis falló" >&2
  exit 1
}
mv -f "$obra/instalador.exe" "$instalador"
echo "$instalador"
