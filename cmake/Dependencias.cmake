find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(DCMTK REQUIRED CONFIG)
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
