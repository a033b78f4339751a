#!/usr/bin/env bash
# tomodia-vavo.exe para Windows, compilado en esta máquina Debian con mingw-w64.
#
#   bash scripts/windows.sh                el programa con la ventana (build/windows)
#   bash scripts/windows.sh --sin-ventana  solo la forma de consola (build/windows-consola)
#   bash scripts/windows.sh --hay-cache    0 si las dependencias ya están compiladas; no instala,
#                                          no descarga y no compila nada
#   bash scripts/windows.sh --solo-cache   el programa con las dependencias que ya están en el
#                                          caché, sin bajar ni compilar ninguna (así lo usan las
#                                          pruebas); sale con 3 si falta alguna
#   bash scripts/windows.sh --pruebas      además, las pruebas con GoogleTest (en la misma
#                                          carpeta), que tests/windows/pruebas.sh corre bajo Wine;
#                                          se combina con las tres de arriba
#
# Las dependencias salen de los paquetes fuente de Debian (apt-get source: DCMTK, curl, libzip,
# libdeflate, OpenSSL, qtbase y, para las pruebas, googletest) y de la zlib para mingw de
# Debian; las de solo cabeceras (nlohmann-json, CLI11, spdlog y fmt) de sus paquetes -dev. Se
# compilan estáticas una vez, en un caché fuera del repositorio, cada una en una carpeta cuyo
# nombre lleva su versión y una huella de su receta: cambiar una versión o una bandera recompila
# solo lo que cambió.
# El resultado importa solo DLL del sistema.
#
# TOMODIA_CACHE_WINDOWS cambia la carpeta del caché; TOMODIA_HILOS, los trabajos (como mucho 10).
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)

triplete=x86_64-w64-mingw32
cache=${TOMODIA_CACHE_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/tomodia-vavo/windows}
hilos=${TOMODIA_HILOS:-10}
((hilos > 10)) && hilos=10
cadena="$raiz/cmake/mingw-w64.cmake"

# programa: todo; comprobar: solo mirar el caché; cache: el programa, sin compilar dependencias.
modo=programa
ventana=ON
pruebas=OFF
salida=build/windows
for a in "$@"; do
  case "$a" in
    --sin-ventana) ventana=OFF salida=build/windows-consola ;;
    --hay-cache) modo=comprobar ;;
    --solo-cache) modo=cache ;;
    --pruebas) pruebas=ON ;;
    *) echo "opción desconocida: $a" >&2; exit 2 ;;
  esac
done

PAQUETES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  dpkg-dev cmake ninja-build make perl pkg-config xz-utils
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  qt6-base-dev qt6-base-dev-tools
  nsis osslsigncode
)

como_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_instalar() {
  como_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "$@"
}

instalar_paquetes() {
  local faltan=() p
  for p in "${PAQUETES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltan+=("$p")
  done
  [ ${#faltan[@]} -eq 0 ] && return
  echo "Instalando: ${faltan[*]}"
  como_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt_instalar "${faltan[@]}"
}

# --- Fuentes de Debian -------------------------------------------------------------------------

hay_fuentes() {
  apt-get indextargets --format '$(CREATED_BY)' 'Created-By: Sources' 2>/dev/null | grep -q .
}

# Agrega deb-src a las entradas de la suite de esta máquina (y sus -updates y -security) que
# solo tienen deb, en los archivos deb822 de sources.list.d y en el sources.list de una línea.
agregar_fuentes() {
  local suite f
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      BEGIN { RS = ""; ORS = "\n\n" }
      {
        n = split($0, l, "\n"); tipos = 0; es_suite = 0
        for (i = 1; i <= n; i++) {
          if (l[i] ~ /^Types:/) tipos = i
          if (l[i] ~ /^Suites:/ && (" " l[i] " ") ~ (" " suite "(-updates|-security)? ")) es_suite = 1
        }
        if (tipos && es_suite && (" " l[tipos] " ") ~ / deb / && (" " l[tipos] " ") !~ / deb-src /) {
          l[tipos] = l[tipos] " deb-src"; cambio = 1
        }
        s = l[1]; for (i = 2; i <= n; i++) s = s "\n" l[i]
        print s
      }
      END { exit cambio ? 0 : 3 }' "$f" >"$cache/fuentes.tmp" && {
      echo "Agregando deb-src a $f"
      como_root cp "$cache/fuentes.tmp" "$f"
    }
    rm -f "$cache/fuentes.tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk -v suite="$suite" '
      $1 == "deb" && $0 !~ /\[/ && ($3 == suite || $3 ~ ("^" suite "-(updates|security)$")) {
        linea = $0; sub(/^deb/, "deb-src", linea); print linea
      }' /etc/apt/sources.list >"$cache/fuentes.tmp"
    if [ -s "$cache/fuentes.tmp" ] && ! grep -q '^deb-src' /etc/apt/sources.list; then
      echo "Agregando deb-src a /etc/apt/sources.list"
      como_root sh -c "cat '$cache/fuentes.tmp' >>/etc/apt/sources.list"
    fi
    rm -f "$cache/fuentes.tmp"
  fi
  como_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  hay_fuentes || { echo "no se pudo agregar deb-src para $suite" >&2; exit 1; }
}

# Versiones del paquete fuente que ofrecen las listas, de la más nueva a la más vieja.
versiones() {
  local v lista=()
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }'); do
    lista+=("$v")
  done
  local i j t
  for ((i = 0; i < ${#lista[@]}; i++)); do
    for ((j = i + 1; j < ${#lista[@]}; j++)); do
      if dpkg --compare-versions "${lista[j]}" gt "${lista[i]}"; then
        t=${lista[i]} lista[i]=${lista[j]} lista[j]=$t
      fi
    done
  done
  printf '%s\n' "${lista[@]}"
}

# Nombre del .dsc de una versión (sin la época).
dsc_de() { echo "$cache/fuentes/$1_${2#*:}.dsc"; }

# Elige la versión de un paquete fuente: de la más nueva a la más vieja, la primera que ya está
# bajada o que se puede bajar (un espejo puede listar una versión que todavía no tiene); sin
# red, la más nueva ya bajada.
declare -A version
sin_red() { [ "$modo" != programa ]; }
elegir_version() {
  local paquete=$1 v
  local -a vs
  mapfile -t vs < <(versiones "$paquete")
  [ ${#vs[@]} -gt 0 ] || { echo "no hay fuentes de $paquete en las listas de apt" >&2; return 1; }
  for v in "${vs[@]}"; do
    if [ -f "$(dsc_de "$paquete" "$v")" ]; then
      version[$paquete]=$v
      return 0
    fi
    sin_red && continue
    if bajar "$paquete" "$v"; then version[$paquete]=$v; return 0; fi
  done
  sin_red && return 1
  echo "no se pudo bajar ninguna versión de $paquete" >&2
  return 1
}

bajar() {
  local paquete=$1 v=$2
  mkdir -p "$cache/fuentes"
  (cd "$cache/fuentes" && apt-get source --only-source --download-only -qq "$paquete=$v" \
    >/dev/null 2>&1) || return 1
  [ -f "$(dsc_de "$paquete" "$v")" ] && version[$paquete]=$v
}

# --- Recetas -----------------------------------------------------------------------------------
# Cada receta recibe la carpeta de la fuente, una carpeta de obra y el prefijo donde instala.
# Su texto (y el de con_cmake) entra en la huella de su carpeta en el caché.

# con_cmake FUENTE OBRA PREFIJO OPCIONES...: configura, compila e instala, estático y para
# Windows.
con_cmake() {
  local src=$1 obra=$2 prefijo=$3
  shift 3
  # Las rutas de la fuente en el caché no quedan en la biblioteca (__FILE__ de sus avisos).
  CFLAGS="-ffile-prefix-map=$src=." CXXFLAGS="-ffile-prefix-map=$src=." \
    cmake -S "$src" -B "$obra" -G Ninja --toolchain "$cadena" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefijo" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$obra" -j "$hilos"
  cmake --install "$obra"
}

receta_libdeflate() {
  local src=$1 prefijo=$3
  # Para mingw su Makefile llama a la biblioteca estática libdeflatestatic.lib.
  make -C "$src" -j "$hilos" CC="$triplete-gcc-posix" AR="$triplete-ar" \
    CFLAGS="-O2" libdeflatestatic.lib
  mkdir -p "$prefijo/lib/cmake/libdeflate" "$prefijo/include"
  cp "$src/libdeflatestatic.lib" "$prefijo/lib/libdeflate.a"
  cp "$src/libdeflate.h" "$prefijo/include/"
  cat >"$prefijo/lib/cmake/libdeflate/libdeflateConfig.cmake" <<'FIN'
# libdeflate 1.14 no trae configuración de CMake: el mismo destino que las versiones nuevas.
if(NOT TARGET libdeflate::libdeflate_static)
  get_filename_component(_prefijo "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(libdeflate::libdeflate_static STATIC IMPORTED)
  set_target_properties(libdeflate::libdeflate_static PROPERTIES
    IMPORTED_LOCATION "${_prefijo}/lib/libdeflate.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_prefijo}/include")
endif()
FIN
}

receta_openssl() {
  local src=$1 prefijo=$3
  # Las carpetas donde OpenSSL busca su configuración, sus certificados y sus módulos quedan
  # dentro de la biblioteca: las de siempre en Windows, que solo un administrador puede escribir,
  # y no las del caché de esta máquina (C:\root\... la puede crear cualquier usuario y dejar ahí un
  # openssl.cnf).
  local carpetas=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-engine no-module no-legacy \
    --prefix="$prefijo" --libdir=lib \
    CC="$triplete-gcc-posix" AR="$triplete-ar" RANLIB="$triplete-ranlib" RC="$triplete-windres" &&
    make -j "$hilos" "${carpetas[@]}" build_libs && make "${carpetas[@]}" install_dev)
}

receta_libzip() {
  con_cmake "$@" \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

receta_curl() {
  # Sin CA_BUNDLE ni CA_PATH: si no, la ruta del paquete de CA de esta máquina queda dentro de
  # la biblioteca. En Windows las autoridades salen del almacén del sistema (CURLSSLOPT_NATIVE_CA).
  con_cmake "$@" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="${prefijo_de[openssl]}" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
}

receta_dcmtk() {
  # Con las mismas opciones que el paquete de Debian (STL, C++17, diccionario privado), salvo
  # el diccionario, que va dentro de la biblioteca. Su configuración corre programas de prueba
  # en Wine; enlazados estáticos no necesitan la DLL de libstdc++, pero DCMTK la pide igual.
  con_cmake "$@" -DBUILD_APPS=OFF -DDCMTK_WITH_THREADS=ON \
    -DDCMTK_MODULES="ofstd;oflog;dcmdata;dcmtls;dcmnet" -DCMAKE_INSTALL_DATADIC=share/dcmtk \
    -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DCPP_RUNTIME="/usr/lib/gcc/$triplete/12-posix/libstdc++-6.dll" \
    -DDCMTK_WINEPREFIX="$WINEPREFIX" \
    -DDCMTK_WITH_ZLIB=ON -DDCMTK_WITH_OPENSSL=OFF \
    -DDCMTK_WITH_PNG=OFF -DDCMTK_WITH_TIFF=OFF -DDCMTK_WITH_XML=OFF -DDCMTK_WITH_ICONV=OFF \
    -DDCMTK_WITH_ICU=OFF -DDCMTK_WITH_SNDFILE=OFF -DDCMTK_WITH_WRAP=OFF \
    -DDCMTK_WITH_DOXYGEN=OFF -DDCMTK_DEFAULT_DICT=builtin \
    -DDCMTK_ENABLE_PRIVATE_TAGS=ON -DDCMTK_ENABLE_STL=ON -DCMAKE_CXX_STANDARD=17
}

receta_qtbase() {
  # Widgets, Gui, Core, Test y el complemento de plataforma de Windows. La fuente dfsg de Debian
  # no trae el código de tabletas (wintab). Las herramientas (moc, rcc, uic) son las de Debian.
  # Sin Direct2D, la base de fuentes de DirectWrite 3 (que Qt 6.4 usa solo si se la pide) no
  # compila su fuente y el complemento de Windows queda sin enlazar: va apagada.
  # Reubicable: el prefijo de Qt (donde busca complementos y qt.conf) es la carpeta del
  # ejecutable, no la del caché de esta máquina, que en Windows cualquier usuario puede crear.
  con_cmake "$@" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_testlib=ON \
    -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF \
    -DFEATURE_directwrite3=OFF -DFEATURE_relocatable=ON \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_zstd=OFF -DFEATURE_jpeg=OFF -DFEATURE_freetype=OFF -DFEATURE_fontconfig=OFF \
    -DFEATURE_system_zlib=ON -DFEATURE_system_png=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_sql_sqlite=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF
}

receta_googletest() {
  # Con los hilos de mingw (winpthreads), como las pruebas de Linux.
  con_cmake "$@" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

# nlohmann-json, CLI11, spdlog y fmt: las cabeceras de los paquetes -dev de Debian, con
# configuraciones de CMake propias (las de Debian apuntan a /usr/include, que mezclaría las
# cabeceras de Linux). spdlog y fmt en modo solo cabeceras.
receta_cabeceras() {
  local prefijo=$3 d
  mkdir -p "$prefijo/include" "$prefijo/lib/cmake"
  for d in nlohmann CLI spdlog fmt; do cp -r "/usr/include/$d" "$prefijo/include/"; done
  escribir_config() {
    local paquete=$1 destino=$2 definiciones=${3:-}
    mkdir -p "$prefijo/lib/cmake/$paquete"
    cat >"$prefijo/lib/cmake/$paquete/${paquete}Config.cmake" <<FIN
if(NOT TARGET $destino)
  get_filename_component(_prefijo "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library($destino INTERFACE IMPORTED)
  set_target_properties($destino PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${_prefijo}/include"
    INTERFACE_COMPILE_DEFINITIONS "$definiciones")
endif()
FIN
  }
  escribir_config nlohmann_json nlohmann_json::nlohmann_json
  escribir_config CLI11 CLI11::CLI11
  escribir_config spdlog spdlog::spdlog "SPDLOG_HEADER_ONLY;FMT_HEADER_ONLY"
}

# --- Caché -------------------------------------------------------------------------------------

declare -A prefijo_de
prefijos=()
faltantes=()

# Las dependencias que siguen (y el programa) buscan en las carpetas ya listas.
anotar_prefijo() {
  prefijos+=("$1")
  TOMODIA_PREFIJOS_WINDOWS=$(IFS=';'; echo "${prefijos[*]}")
  export TOMODIA_PREFIJOS_WINDOWS
}

huella() {
  local nombre=$1; shift
  {
    declare -f "receta_$nombre" con_cmake
    cat "$cadena"
    "$triplete-g++-posix" --version | head -1
    printf '%s\n' "$@"
  } | sha256sum | cut -c1-12
}

# dependencia NOMBRE PAQUETE_FUENTE [DEPENDENCIAS...]: deja en prefijo_de[NOMBRE] su carpeta en
# el caché, compilándola si falta (salvo con --hay-cache, que solo anota que falta).
dependencia() {
  local nombre=$1 paquete=$2; shift 2
  local d extra=() v
  for d in "$@"; do extra+=("${prefijo_de[$d]:-}"); done
  if [ "$paquete" = - ]; then
    v=debian
    extra+=("$(dpkg-query -W -f='${Package} ${Version}\n' nlohmann-json3-dev libcli11-dev \
      libspdlog-dev libfmt-dev 2>/dev/null || true)")
  else
    elegir_version "$paquete" || { faltantes+=("$nombre"); return 0; }
    v=${version[$paquete]}
    extra+=("$(zcat -f "/usr/share/doc/libz-mingw-w64-dev/changelog.Debian.gz" 2>/dev/null | head -1)")
  fi
  local dir="$cache/$nombre-${v//[:~+]/_}-$(huella "$nombre" "$v" "${extra[@]}")"
  prefijo_de[$nombre]=$dir
  if [ -f "$dir/.listo" ]; then
    anotar_prefijo "$dir"
    return 0
  fi
  if sin_red; then faltantes+=("$nombre"); return 0; fi
  local obra="$cache/obra/$nombre" registro="$cache/obra/$nombre.log" inicio=$SECONDS
  rm -rf "$dir" "$obra"
  mkdir -p "$obra"
  echo "  $nombre $v: compilando (registro en $registro)"
  # Fuera de un if: dentro de una condición bash no cumple set -e y un paso fallido pasaría.
  local estado
  set +e
  (
    set -e
    src=$obra/fuente
    if [ "$paquete" != - ]; then
      dpkg-source --no-check -x "$(dsc_de "$paquete" "$v")" "$src" >/dev/null
    fi
    "receta_$nombre" "$src" "$obra/obra" "$dir"
  ) >"$registro" 2>&1
  estado=$?
  set -e
  if [ "$estado" -ne 0 ]; then
    tail -n 40 "$registro" >&2
    echo "✗ falló la compilación de $nombre (registro completo en $registro)" >&2
    rm -rf "$dir"
    return 1
  fi
  touch "$dir/.listo"
  rm -rf "$obra"
  echo "  $nombre: listo en $((SECONDS - inicio)) s"
  anotar_prefijo "$dir"
}

# --- Principal ---------------------------------------------------------------------------------

mkdir -p "$cache"
if sin_red; then
  hay_fuentes || { [ "$modo" = comprobar ] && exit 1; exit 3; }
else
  instalar_paquetes
  hay_fuentes || agregar_fuentes
fi

export WINEPREFIX="$cache/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Las dependencias no deben encontrar las bibliotecas de Linux por pkg-config.
mkdir -p "$cache/sin-pkgconfig"
export PKG_CONFIG_LIBDIR="$cache/sin-pkgconfig" PKG_CONFIG_PATH=

inicio=$SECONDS
# qtbase es la más larga y no depende de las otras: se compila al mismo tiempo, con parte de
# los trabajos. La configuración de DCMTK, que corre sus pruebas en Wine una por una, deja
# mientras tanto casi todos los núcleos libres.
sin_qt() {
  dependencia cabeceras -
  dependencia libdeflate libdeflate
  dependencia openssl openssl
  dependencia libzip libzip
  dependencia curl curl openssl
  dependencia dcmtk dcmtk
}
qt=
# Si además de qtbase falta otra, se reparten los trabajos (la mirada, en una subcapa que no
# toca nada).
if [ "$modo" = programa ] && [ "$ventana" = ON ] &&
  [ "$(modo=comprobar; sin_qt >/dev/null 2>&1; echo ${#faltantes[@]})" -gt 0 ]; then
  # En su propio grupo de procesos, para poder cortarlo entero si lo demás falla.
  set -m
  (hilos=$(((hilos + 1) * 6 / 10)); dependencia qtbase qt6-base) &
  qt=$!
  set +m
  trap '[ -z "$qt" ] || kill -- "-$qt" 2>/dev/null || true' EXIT
  hilos=$((hilos - (hilos + 1) * 6 / 10))
  ((hilos > 0)) || hilos=1
fi
sin_qt
if [ -n "$qt" ]; then
  wait "$qt" || { qt=; exit 1; }
  qt=
  hilos=${TOMODIA_HILOS:-10}
  ((hilos > 10)) && hilos=10
fi
[ "$ventana" = ON ] && dependencia qtbase qt6-base
[ "$pruebas" = ON ] && dependencia googletest googletest

if [ ${#faltantes[@]} -gt 0 ]; then
  case "$modo" in
    comprobar) echo "faltan en el caché: ${faltantes[*]}"; exit 1 ;;
    cache) echo "faltan en el caché: ${faltantes[*]} (bash scripts/windows.sh las compila)" >&2; exit 3 ;;
    *) echo "✗ faltan: ${faltantes[*]}" >&2; exit 1 ;;
  esac
fi
[ "$modo" = comprobar ] && exit 0
echo "  dependencias listas en $((SECONDS - inicio)) s"

# Con otras carpetas de dependencias (otra versión, otra receta) las rutas que guardó la
# configuración anterior ya no sirven: se configura de cero.
nueva=()
[ "$(cat "$salida/.prefijos" 2>/dev/null)" = "$TOMODIA_PREFIJOS_WINDOWS" ] || nueva=(--fresh)
cmake "${nueva[@]}" -S . -B "$salida" -G Ninja --toolchain "$cadena" -DCMAKE_BUILD_TYPE=Release \
  -DTOMODIA_VENTANA="$ventana" -DTOMODIA_PRUEBAS="$pruebas" -DTOMODIA_SERVICIO_LOCAL=OFF \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DOPENSSL_ROOT_DIR="${prefijo_de[openssl]}" -DOPENSSL_USE_STATIC_LIBS=ON \
  "-DCMAKE_EXE_LINKER_FLAGS=-static -s" >/dev/null
echo "$TOMODIA_PREFIJOS_WINDOWS" >"$salida/.prefijos"
objetivos=(tomodia-vavo ayudante_instancia)
[ "$pruebas" = ON ] && objetivos=(all)
cmake --build "$salida" -j "$hilos" --target "${objetivos[@]}"
exe="$salida/tomodia_zure/tomodia-vavo.exe"

# Solo DLL del sistema: ninguna de mingw (libstdc++, libgcc, winpthread) ni de las dependencias.
permitidas='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|wsock32|crypt32|shcore|bcrypt|comdlg32|imm32|winmm|uxtheme|dwmapi|version|shlwapi|setupapi|netapi32|iphlpapi|userenv|wtsapi32|uiautomationcore|dwrite|d3d9|d3d11|dxgi|msvcrt|rpcrt4|secur32|normaliz|wldap32|authz|api-ms-win-[a-z0-9-]+)\.dll$'
ajenas=$("$triplete-objdump" -p "$exe" | awk '/DLL Name:/ { print tolower($3) }' | grep -Ev "$permitidas" || true)
if [ -n "$ajenas" ]; then
  echo "✗ $exe importa DLL que no son del sistema: $ajenas" >&2
  exit 1
fi
echo "✓ $exe ($(du -h "$exe" | cut -f1)), importa solo DLL del sistema"
