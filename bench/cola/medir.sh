#!/usr/bin/env bash
# Cuánto cuestan los recorridos de la cola de cada pasada del motor frente a find, sobre el mismo
# árbol y en la misma corrida:
#   bash bench/cola/medir.sh                        # 100 estudios de 500 cortes, 9 vueltas
#   bash bench/cola/medir.sh --estudios 20 --veces 5
# El árbol se crea en una carpeta temporal (archivos dispersos: tamaños reales, casi nada de disco)
# y se borra al terminar; --carpeta DIR lo deja en DIR y lo reusa en la próxima corrida.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/preparar.sh >&2
cmake -S . -B build/medir -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF -DTOMODIA_MEDICIONES=ON \
  -DTOMODIA_VENTANA=OFF >/dev/null
cmake --build build/medir -j 4 --target medir_cola >&2
echo "carga de la máquina: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) núcleos)"
exec build/medir/bench/cola/medir_cola "$@"
