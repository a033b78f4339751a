# Cadena de compilación para Windows de 64 bits con el mingw-w64 de Debian (hilos POSIX, que
# dan std::thread y std::mutex). La usa scripts/windows.sh para las dependencias y el programa.
#
# TOMODIA_PREFIJOS_WINDOWS (variable de entorno, separada por ';'): las carpetas donde quedaron
# las dependencias ya compiladas. Se lee del entorno porque CMake vuelve a leer este archivo en
# cada prueba de compilación, y ahí no llegan las variables de la línea de órdenes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triplete x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplete}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplete}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplete}-windres)

# Los programas de prueba que corren al configurar (DCMTK) corren en Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

set(CMAKE_FIND_ROOT_PATH /usr/${_triplete})
if(DEFINED ENV{TOMODIA_PREFIJOS_WINDOWS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{TOMODIA_PREFIJOS_WINDOWS})
endif()
# Programas del sistema anfitrión; bibliotecas, cabeceras y paquetes solo de Windows.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Todo estático: el ejecutable solo importa DLL del sistema. La zlib de Debian trae también la
# DLL (libz.dll.a), que FindZLIB prefiere si no se le pide la estática.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
