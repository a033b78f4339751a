#!/usr/bin/env bash
# Entradas hostiles contra el receptor (receptor-hostil, con el equipo escrito a mano de
# tests/receptor/crudo.cpp): para cada una, un receptor-oyente nuevo, cinco C-ECHO normales
# mientras la entrada está en curso (el más lento), la memoria residente antes y durante, y
# Ctrl+C con la entrada todavía en curso (cuánto tarda el proceso en terminar y cómo termina).
# Al final, cuántas caídas, cuelgues (un eco sin respuesta en 10 s o un Ctrl+C que no termina) y
# ecos de más de 1 s hubo.
#
#   bash bench/receptor/hostil.sh [carpeta-de-compilación]
# Variables: OYENTE (otro receptor-oyente, para comparar versiones), SOLO (solo las entradas cuyo
#   nombre contiene ese texto).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}

. bench/receptor/comun.sh
compilar "$build"
oyente=${OYENTE:-$PWD/$build/bench/receptor/receptor-oyente}
trabajo=$(mktemp -d /dev/shm/bench-hostil.XXXXXX)
borrar_al_salir=("$trabajo")
echo "$(nproc) núcleos, carga $(cut -d' ' -f1-3 /proc/loadavg)"
"$PWD/$build/bench/receptor/receptor-hostil" "$oyente" "$trabajo" ${SOLO:+"$SOLO"}
