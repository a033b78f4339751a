#!/usr/bin/env bash
# Instala lo que hace falta para compilar, probar y medir en Debian 12.
# Se puede correr las veces que haga falta: solo instala lo que falta.
set -euo pipefail

PAQUETES=(
  build-essential cmake ninja-build pkg-config git
  libdcmtk-dev dcmtk libgdcm-tools
  libcurl4-openssl-dev curl
  nlohmann-json3-dev libzip-dev zip unzip
  libdeflate-dev zlib1g-dev
  libspdlog-dev libfmt-dev libssl-dev openssl
  libcli11-dev libcpp-httplib-dev
  qt6-base-dev libgl-dev xvfb xauth
  libgtest-dev libgmock-dev googletest
  g++-mingw-w64-x86-64-posix
  procps time psmisc
)

faltan=()
for p in "${PAQUETES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltan+=("$p")
done
[ ${#faltan[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then como_root=(); else como_root=(sudo); fi
echo "Instalando: ${faltan[*]}"
"${como_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${como_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${faltan[@]}"
