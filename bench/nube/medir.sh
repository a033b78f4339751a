#!/usr/bin/env bash
# Empaqueta un estudio grande y lo sube al servicio local con `subir`, y en la misma corrida hace
# con el mismo estudio `cp -r` + `sync`, `zip -0 -r` y `curl -T` del mismo ZIP al mismo servicio.
# Imprime las proporciones y la memoria residente pico del proceso que sube.
#
#   bash bench/nube/medir.sh                 # 1600 archivos, 800 MB, 3 rondas
#   ARCHIVOS=400 MB=210 RONDAS=1 bash bench/nube/medir.sh
#
# Cada ronda escribe unas cuatro veces el tamaño del estudio; todo queda bajo $TRABAJO (por
# omisión una carpeta nueva en el temporal, ${TMPDIR:-/tmp}) y se borra al final.
set -euo pipefail
cd "$(dirname "$0")/../.."
raiz=$(pwd)

ARCHIVOS=${ARCHIVOS:-1600}
MB=${MB:-800}
RONDAS=${RONDAS:-3}
TRABAJO=${TRABAJO:-$(mktemp -d "${TMPDIR:-/tmp}/tomodia-bench-nube.XXXXXX")}

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOMODIA_PRUEBAS=OFF -DTOMODIA_MEDICIONES=ON -DTOMODIA_VENTANA=OFF >/dev/null
cmake --build "$build" -j 4 --target medir-subida servicio-local >/dev/null
herramienta=$raiz/$build/bench/nube/medir-subida
servicio=$raiz/$build/servicio_local/servicio-local

pid_servicio=
limpiar() {
  [ -n "$pid_servicio" ] && kill "$pid_servicio" 2>/dev/null || true
  rm -rf "$TRABAJO"
}
trap limpiar EXIT

ahora() { date +%s.%N; }
resta() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mediana() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
campo() { sed -n "s/^$1=//p" "$2"; }

echo "Estudio de $ARCHIVOS archivos, $MB MB, en $TRABAJO ($RONDAS rondas)"
df -h "$TRABAJO" | tail -1
"$herramienta" estudio "$TRABAJO/estudio" "$ARCHIVOS" "$((MB * 1000000))" >"$TRABAJO/uid.txt"
uid=$(campo uid "$TRABAJO/uid.txt")
bytes=$(du -sb "$TRABAJO/estudio" | cut -f1)
sync

clave=clave-de-medicion
mkdir -p "$TRABAJO/servicio"
"$servicio" --puerto 0 --carpeta "$TRABAJO/servicio" --clave-api "$clave" >"$TRABAJO/servicio.log" 2>&1 &
pid_servicio=$!
for _ in $(seq 100); do grep -q "escuchando en" "$TRABAJO/servicio.log" && break; sleep 0.1; done
base=$(sed -n 's/^escuchando en //p' "$TRABAJO/servicio.log")
api=$base/api/v1
ca=$TRABAJO/servicio/ca.pem

t_cp=() t_zip=() t_pack=() t_send=() t_curl=() rss=() rss_curl=()
for ronda in $(seq "$RONDAS"); do
  # El servicio olvida el examen: si no, la ronda siguiente sería un duplicado y no subiría nada.
  curl -sS --fail --cacert "$ca" -d "" "$base/_pruebas/reiniciar" -o /dev/null
  cola=$TRABAJO/cola
  rm -rf "$cola" && mkdir -p "$cola"

  # cp -r + sync: la copia queda como el estudio en la cola.
  sync
  a=$(ahora); cp -r "$TRABAJO/estudio" "$cola/$uid"; sync; b=$(ahora)
  t_cp+=("$(resta "$a" "$b")")

  # Empaquetado y envío con `subir`.
  "$herramienta" subir "$api" "$clave" "$ca" "$cola/$uid" >"$TRABAJO/subir.txt"
  t_pack+=("$(campo empaquetar_s "$TRABAJO/subir.txt")")
  t_send+=("$(campo enviar_s "$TRABAJO/subir.txt")")
  rss+=("$(campo rss_pico_kb "$TRABAJO/subir.txt")")
  [ "$(campo duplicado "$TRABAJO/subir.txt")" = "no" ] && [ "$(campo extraidos "$TRABAJO/subir.txt")" = "$ARCHIVOS" ] ||
    { echo "la subida no llegó entera:" >&2; cat "$TRABAJO/subir.txt" >&2; exit 1; }
  zip_subido=$(ls "$TRABAJO"/servicio/almacen/*.zip | tail -1)
  zip_bytes=$(stat -c %s "$zip_subido")

  # zip -0 -r del mismo estudio.
  (cd "$TRABAJO" && a=$(ahora) && zip -0 -r -q "$TRABAJO/info-zip.zip" estudio && b=$(ahora) && resta "$a" "$b") >"$TRABAJO/t_zip.txt"
  t_zip+=("$(cat "$TRABAJO/t_zip.txt")")
  rm -f "$TRABAJO/info-zip.zip"

  # curl -T del mismo ZIP, a una URL firmada del mismo servicio.
  url=$("$herramienta" url-firmada "$api" "$clave" "$ca" "$zip_bytes")
  /usr/bin/time -f "%M" -o "$TRABAJO/curl_rss.txt" \
    curl -sS --fail --cacert "$ca" -H "Content-Type: application/zip" -T "$zip_subido" "$url" \
    -o /dev/null -w "%{time_total}\n" >"$TRABAJO/curl.txt"
  t_curl+=("$(cat "$TRABAJO/curl.txt")")
  rss_curl+=("$(tail -1 "$TRABAJO/curl_rss.txt")")
  rm -f "$TRABAJO"/servicio/almacen/*

  echo "ronda $ronda: cp+sync ${t_cp[-1]} s, zip -0 ${t_zip[-1]} s, empaquetar ${t_pack[-1]} s," \
       "enviar ${t_send[-1]} s, curl -T ${t_curl[-1]} s, pico ${rss[-1]} kB"
done

m_cp=$(echo "${t_cp[*]}" | mediana)
m_zip=$(echo "${t_zip[*]}" | mediana)
m_pack=$(echo "${t_pack[*]}" | mediana)
m_send=$(echo "${t_send[*]}" | mediana)
m_curl=$(echo "${t_curl[*]}" | mediana)
m_rss=$(echo "${rss[*]}" | tr ' ' '\n' | sort -g | tail -1)
m_rss_curl=$(echo "${rss_curl[*]}" | tr ' ' '\n' | sort -g | tail -1)

awk -v bytes="$bytes" -v zb="$zip_bytes" -v cp="$m_cp" -v zp="$m_zip" -v pk="$m_pack" \
    -v en="$m_send" -v cu="$m_curl" -v rss="$m_rss" -v rc="$m_rss_curl" 'BEGIN {
  mb = bytes / 1e6; zmb = zb / 1e6
  printf "\nMedianas de las rondas (%.0f MB en archivos, ZIP de %.0f MB):\n", mb, zmb
  printf "  cp -r + sync       %7.3f s  %7.0f MB/s\n", cp, mb / cp
  printf "  zip -0 -r          %7.3f s  %7.0f MB/s\n", zp, mb / zp
  printf "  empaquetar         %7.3f s  %7.0f MB/s   (ZIP volcado a disco incluido)\n", pk, mb / pk
  printf "  curl -T            %7.3f s  %7.0f MB/s\n", cu, zmb / cu
  printf "  enviar (subir)     %7.3f s  %7.0f MB/s\n", en, zmb / en
  printf "\nProporciones:\n"
  printf "  empaquetar / (cp -r + sync)  = %.2f   (meta: <= 1.5)\n", pk / cp
  printf "  zip -0 / empaquetar          = %.2f   (meta: >= 3)\n", zp / pk
  printf "  envío / curl -T (caudal)     = %.2f   (meta: >= 0.9)\n", cu / en
  printf "  residente pico al subir      = %.1f MB (meta: < 32); curl -T: %.1f MB\n", rss / 1024, rc / 1024
}'
