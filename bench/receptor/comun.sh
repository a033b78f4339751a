# Lo que comparten medir.sh y comparar.sh. Se incluye con `.` desde la raíz del repositorio.
# enviar y un_envio usan archivos, CORTES, emisor, nagle_emisor y trabajo de quien incluye.

# Al salir, para los procesos de `pids` y borra las carpetas de `borrar_al_salir`.
pids=()
borrar_al_salir=()
terminar() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  rm -rf "${borrar_al_salir[@]}"
}
trap terminar EXIT

# Compila los programas de medición (Release, sin ventana ni pruebas) si falta alguno.
compilar() {  # carpeta-de-compilación
  local build=$1
  local programas=(receptor-oyente receptor-emisor receptor-piso receptor-hostil) p
  for p in "${programas[@]}"; do
    [ -x "$build/bench/receptor/$p" ] && continue
    # Solo lo que dice ninja si falla: con set -e, un fallo callado terminaría el script sin que
    # se sepa por qué.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF \
      -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=OFF >/dev/null
    cmake --build "$build" -j4 --target "${programas[@]}" | grep -v '^\[' || true
    for p in "${programas[@]}"; do
      [ -x "$build/bench/receptor/$p" ] || { echo "no se pudo compilar $p" >&2; exit 1; }
    done
    break
  done
}

puerto_libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
esperar_puerto() { for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done; }

# El emisor es el mismo para todos los receptores: storescu para una asociación y para los diez
# emisores; para una asociación por imagen, receptor-emisor, que las abre desde un solo proceso.
enviar() {  # modo puerto
  local modo=$1 puerto=$2
  case $modo in
    una) TCP_NODELAY=$nagle_emisor storescu -R -aet BENCH 127.0.0.1 "$puerto" "${archivos[@]}" ;;
    por-imagen)
      TCP_NODELAY=$nagle_emisor EMISOR_FASES=1 "$emisor" "$puerto" por-imagen BENCH "${archivos[@]}" ;;
    diez)
      local ps=() k
      for k in $(seq 0 9); do
        TCP_NODELAY=$nagle_emisor storescu -R -aet "BENCH$k" 127.0.0.1 "$puerto" \
          "${archivos[@]:$((k * CORTES / 10)):$((CORTES / 10))}" &
        ps+=($!)
      done
      wait "${ps[@]}" ;;
  esac
}

mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Un envío a un receptor ya escuchando; deja en $seg los segundos.
un_envio() {  # nombre modo puerto cola
  local nombre=$1 modo=$2 puerto=$3 cola=$4 t0 t1 n
  # Se borra lo recibido; los temporales que el receptor tiene abiertos para las próximas
  # instancias son suyos (storescp no crea ninguno).
  find "$cola" -mindepth 1 -maxdepth 1 ! -name '.recibiendo-*' -exec rm -rf {} +
  t0=$(date +%s.%N)
  enviar "$modo" "$puerto" >/dev/null 2>"$trabajo/emisor.err" || true
  t1=$(date +%s.%N)
  grep -h '^negociar' "$trabajo/emisor.err" >> "$trabajo/fases.$nombre" || true
  n=$(find "$cola" -name '*.dcm' -o -name 'CT.*' | wc -l)
  [ "$n" -eq "$CORTES" ] || echo "  ! $nombre/$modo guardó $n de $CORTES" >&2
  seg=$(echo "$t1 - $t0" | bc -l)
}

