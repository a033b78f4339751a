#!/usr/bin/env bash
# Instala en Debian 12 los paquetes que faltan para un uso:
#   bash scripts/preparar.sh programa   # compilar y correr el programa (lo que usa correr.sh)
#   bash scripts/preparar.sh servicio   # lo anterior y el servicio Tomodia local
#   bash scripts/preparar.sh demo       # lo anterior y las herramientas DICOM de la demostración
#   bash scripts/preparar.sh            # todo: pruebas, mediciones, compilación para Windows
# Se puede correr las veces que haga falta: solo instala lo que falta, y muestra lo que hace apt.
set -euo pipefail

uso=${1:-pruebas}

# Compilar y correr el programa, con la ventana. ca-certificates: el almacén del sistema con que
# se verifica el certificado de Tomodia.
PROGRAMA=(
  build-essential cmake ninja-build pkg-config
  libdcmtk-dev
  libcurl4-openssl-dev ca-certificates
  nlohmann-json3-dev libzip-dev libdeflate-dev zlib1g-dev
  libspdlog-dev libfmt-dev libssl-dev
  libcli11-dev
  qt6-base-dev libgl-dev
  # Lo que la ventana usa al correr: las fuentes más parecidas a las de Windows
  # (interfaz/kit/fuentes.hpp): Open Sans por Segoe UI, Inconsolata por Consolas; Noto trae los
  # símbolos. xdg-utils abre el navegador para vincular el PC y los enlaces del visor.
  fonts-open-sans fonts-inconsolata fonts-noto-core fonts-dejavu-core
  xdg-utils
  # Los textos propios de Qt en español (qtbase_es.qm), que la compilación mete en el ejecutable.
  qt6-translations-l10n
)
# El servicio Tomodia local (servicio_local/).
SERVICIO=(libcpp-httplib-dev)
# La demostración: dump2dcm para el estudio de ejemplo, storescu para mandarlo.
DEMO=(dcmtk)
# Las pruebas y las mediciones: los pares DICOM reales, el servidor gráfico virtual, los marcos
# de pruebas, el compilador cruzado para Windows y las herramientas que usan las pruebas.
PRUEBAS=(
  git
  libgdcm-tools
  curl openssl zip unzip
  xvfb xauth
  # La ventana bajo Xvfb: trayer hace de bandeja del sistema en las pruebas (las fuentes ya vienen
  # con el programa).
  trayer
  # La vinculación con un navegador de verdad: Chromium sin pantalla, manejado por chromium-driver
  # desde el python3 del sistema (/usr/bin/python3) con su selenium.
  chromium chromium-driver python3-selenium
  libgtest-dev libgmock-dev googletest
  g++-mingw-w64-x86-64-posix
  # El instalador de Windows y su firma (scripts/instalador.sh).
  nsis osslsigncode
  procps time psmisc
  # El formato del código (scripts/formato.sh).
  clang-format-14
)

case "$uso" in
  programa) paquetes=("${PROGRAMA[@]}") ;;
  servicio) paquetes=("${PROGRAMA[@]}" "${SERVICIO[@]}") ;;
  demo) paquetes=("${PROGRAMA[@]}" "${SERVICIO[@]}" "${DEMO[@]}") ;;
  pruebas) paquetes=("${PROGRAMA[@]}" "${SERVICIO[@]}" "${DEMO[@]}" "${PRUEBAS[@]}") ;;
  *)
    echo "uso: bash scripts/preparar.sh [programa|servicio|demo|pruebas]" >&2
    exit 2
    ;;
esac

faltan=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltan+=("$p")
done
[ ${#faltan[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then como_root=(); else como_root=(sudo); fi
echo "Instalando: ${faltan[*]}"
# Otros pueden tener tomado el candado de dpkg: se espera en vez de fallar.
apt=("${como_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900)
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${faltan[@]}"
