#!/usr/bin/env bash
# Todas las pruebas, en una máquina Debian 12 recién instalada:
#   1. compila y corre la suite;
#   2. corre la suite bajo AddressSanitizer y UndefinedBehaviorSanitizer;
#   3. corre las pruebas concurrentes bajo ThreadSanitizer, en una compilación sin la ventana
#      (el núcleo no puede depender de Qt: sin la ventana Qt ni se busca);
#   4. compila para Windows (solo sintaxis) los archivos propios de Windows.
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

paso "Windows (mingw-w64, solo sintaxis)"
bash scripts/comprobar_windows.sh

printf '\nTodo en orden.\n'
