find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# El receptor (tomodia_zure/receptor/) se apoya en cómo trabaja DCMTK 3.6.7 por dentro, y otra
# versión podría cambiarlo sin que el compilador lo note: la conexión ya aceptada se le da por
# dcmExternalSocketHandle, que también lee al abrir el puerto; las conexiones las crea nuestro
# DcmTransportLayer; cuando crearla falla, ya liberó la asociación DUL y deja el puntero colgando;
# no recibe PDU de más de 128 KiB. Con otra versión hay que volver a comprobar todo eso en sus
# fuentes antes de aceptarla aquí.
set(TOMODIA_DCMTK_VERSION 3.6.7)
find_package(DCMTK ${TOMODIA_DCMTK_VERSION} EXACT CONFIG QUIET)
if(NOT DCMTK_FOUND)
  if(DCMTK_CONSIDERED_VERSIONS)
    set(_hallado "Se encontró DCMTK ${DCMTK_CONSIDERED_VERSIONS} (${DCMTK_CONSIDERED_CONFIGS})")
  else()
    set(_hallado "No se encontró DCMTK")
  endif()
  message(FATAL_ERROR
    "${_hallado}, y el receptor necesita DCMTK ${TOMODIA_DCMTK_VERSION} exactamente: se apoya "
    "en cómo trabaja esa versión por dentro (la conexión que le da por dcmExternalSocketHandle, "
    "su propio DcmTransportLayer, qué libera cuando falla crear la conexión, el máximo de PDU que "
    "recibe), y otra versión puede cambiarlo sin que el compilador lo note. Instale DCMTK "
    "${TOMODIA_DCMTK_VERSION} (en Debian 12, libdcmtk-dev) o indique su carpeta con "
    "-DDCMTK_DIR=<carpeta de DCMTKConfig.cmake>.")
endif()
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ZLIB REQUIRED)
if(WIN32)
  # Las dependencias que compila scripts/windows.sh traen configuraciones CMake; se exponen con
  # los nombres que usa Debian.
  find_package(libzip CONFIG REQUIRED)
  add_library(PkgConfig::LIBZIP ALIAS libzip::zip)
  if(TOMODIA_CON_SERVICIO)
    find_package(httplib CONFIG REQUIRED)
    add_library(PkgConfig::HTTPLIB ALIAS httplib::httplib)
  endif()
else()
  # cpp-httplib solo lo usa el servicio local: el programa no lo necesita.
  if(TOMODIA_CON_SERVICIO)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  # La configuración CMake de libzip en Debian exige herramientas que no vienen con -dev.
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()

# DCMTK de Debian exporta las rutas de cabeceras en la variable y no en los destinos.
add_library(tomodia_dcmtk INTERFACE)
target_include_directories(tomodia_dcmtk SYSTEM INTERFACE ${DCMTK_INCLUDE_DIRS})
target_link_libraries(tomodia_dcmtk INTERFACE DCMTK::dcmnet DCMTK::dcmdata DCMTK::oflog DCMTK::ofstd)

if(TOMODIA_VENTANA)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
endif()
