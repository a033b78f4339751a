#!/usr/bin/env bash
# Todas las pruebas, en una máquina Debian 12 recién instalada:
#   0. comprueba el formato de todo el código C++ (scripts/formato.sh);
#   1. compila y corre la suite;
#   2. corre la suite bajo AddressSanitizer y UndefinedBehaviorSanitizer;
#   3. corre las pruebas concurrentes bajo ThreadSanitizer, en una compilación sin la ventana
#      (el núcleo no puede depender de Qt: sin la ventana Qt ni se busca);
#   4. Windows: con el caché de dependencias de scripts/windows.sh, compila tomodia-vavo.exe y las
#      pruebas con mingw-w64 y los prueba bajo Wine (tests/windows/wine.sh, tests/windows/pruebas.sh
#      y, las de la ventana, tests/windows/ventana.sh) y el instalador con la actualización
#      entera (tests/windows/instalador.sh); sin el caché (no se compila aquí: llevaría más de lo que tiene
#      la integración continua) lo dice en una línea y solo comprueba la sintaxis de los archivos
#      propios de Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)

# Además de lo del programa: los pares DICOM, Xvfb, los marcos de pruebas, el compilador cruzado.
bash scripts/preparar.sh pruebas

# TOMODIA_HILOS limita los trabajos en una máquina compartida.
hilos=${TOMODIA_HILOS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1
# Optimización y depuración mínimas: la información de depuración completa duplica el tiempo
# de compilar, y con números de línea alcanza para leer un fallo.
banderas="-O1 -g1"
construir() {
  local dir=$1 objetivo=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=$banderas" "$@" >/dev/null
  cmake --build "$dir" -j "$hilos" --target "$objetivo"
}
paso() { printf '\n== %s ==\n' "$*"; }

paso "formato (clang-format-14 con .clang-format)"
bash scripts/formato.sh

paso "suite"
construir build/pruebas all
ctest --test-dir build/pruebas -j "$hilos" --timeout 900

paso "AddressSanitizer + UndefinedBehaviorSanitizer"
construir build/asan all -DTOMODIA_SANITIZAR=address,undefined
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0" \
LSAN_OPTIONS="suppressions=$raiz/tests/sanitizadores/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan -j "$hilos" --timeout 1800

paso "ThreadSanitizer (pruebas concurrentes), sin la ventana"
construir build/tsan pruebas_concurrentes -DTOMODIA_SANITIZAR=thread -DTOMODIA_VENTANA=OFF
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$raiz/tests/sanitizadores/tsan.supp" \
  ctest --test-dir build/tsan -j "$hilos" -L concurrente --timeout 1800

if bash scripts/windows.sh --hay-cache >/dev/null 2>&1; then
  paso "Windows (mingw-w64 y Wine)"
  servicio=build/pruebas/servicio_local/servicio-local
  if bash scripts/windows.sh --hay-cache --pruebas >/dev/null 2>&1; then
    TOMODIA_HILOS=$hilos bash scripts/windows.sh --solo-cache --pruebas
    bash tests/windows/wine.sh build/windows "$servicio"
    TOMODIA_HILOS=$hilos bash tests/windows/pruebas.sh build/windows "$servicio"
    TOMODIA_HILOS=$hilos bash tests/windows/ventana.sh build/windows "$servicio"
    bash tests/windows/instalador.sh build/windows "$servicio"
  else
    TOMODIA_HILOS=$hilos bash scripts/windows.sh --solo-cache
    bash tests/windows/wine.sh build/windows "$servicio"
    echo "Se saltan las pruebas con GoogleTest bajo Wine: falta GoogleTest en el caché (bash scripts/windows.sh --pruebas lo compila)."
  fi
else
  paso "Windows (mingw-w64, solo sintaxis)"
  echo "Se salta la compilación para Windows y Wine: no hay caché de dependencias (bash scripts/windows.sh lo hace)."
  bash scripts/comprobar_windows.sh
fi

printf '\nTodo en orden.\n'
