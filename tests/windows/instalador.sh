#!/usr/bin/env bash
# El instalador de Windows (scripts/instalador.sh) bajo Wine, en un Xvfb con bandeja:
#   - los mismos bytes dos veces; firmado, osslsigncode lo verifica (con una CA hecha aquí);
#   - /S instala: archivos, menú Inicio, la entrada de desinstalar y el valor de arranque;
#   - sobre una copia en marcha (escondida y a la vista), el de la versión siguiente la cierra,
#     instala y abre la nueva como corría la vieja;
#   - la actualización entera desde la franja de la ventana, con el servicio local sirviendo una
#     publicación de scripts/publicar.sh: baja, verifica, instala en silencio, la cola sigue;
#     con un digesto que no coincide no queda instalador ni se ejecuta nada;
#   - desinstalar con un estudio en la cola: se van el programa y sus entradas, queda la
#     carpeta de datos con la cuenta de los estudios;
#   - el firmado instalado: el programa y el desinstalador llevan la firma.
# Uso: bash tests/windows/instalador.sh CARPETA_DE_LA_COMPILACION_WINDOWS SERVICIO_LOCAL_DE_LINUX
# La compilación tiene que ser la de bash scripts/windows.sh --pruebas (trae la versión
# siguiente en siguiente/).
set -uo pipefail
aqui=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --en-xvfb ]; then
  exec bash "$aqui/../../scripts/xvfb.sh" --bandeja -- bash "$0" --en-xvfb "$@"
fi
shift
compilacion=$(realpath "$1")
servicio=$(realpath "$2")
raiz=$(cd "$aqui/../.." && pwd)
version=$(cat "$compilacion/version.txt")
siguiente=$(cat "$compilacion/siguiente/version.txt" 2>/dev/null) || {
  echo "falta $compilacion/siguiente: bash scripts/windows.sh --pruebas" >&2
  exit 1
}
ayudante=$compilacion/tests/sistema/ayudante_instancia.exe
[ -f "$ayudante" ] || ayudante=$compilacion/ayudante_instancia.exe

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-instalador.XXXXXX")
export WINEPREFIX=$tmp/prefijo WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
registros=$compilacion/wine-instalador
procesos=()
terminar() {
  local p
  for p in "${procesos[@]}"; do
    { kill -KILL "$p" && wait "$p"; } 2>/dev/null
  done
  wineserver -k 2>/dev/null || true
  rm -rf "$registros" && mkdir -p "$registros"
  cp "$tmp"/*.txt "$tmp"/*.bmp "$registros/" 2>/dev/null
  [ -z "${base:-}" ] || cp "$base"/*.log* "$registros/" 2>/dev/null
  rm -rf "$tmp"
}
trap terminar EXIT

fallos=0 bien=0
ok() { echo "  ✓ $*"; bien=$((bien + 1)); }
mal() { echo "  ✗ $*"; fallos=$((fallos + 1)); }
comprobar() {  # comprobar DESCRIPCIÓN ORDEN...
  local d=$1; shift
  if "$@"; then ok "$d"; else mal "$d"; fi
}
# esperar SEGUNDOS ORDEN...: hasta que la orden salga bien.
esperar() {
  local limite=$1 _; shift
  for _ in $(seq $((limite * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
ruta_windows() { winepath -w "$1" 2>/dev/null; }

# Los procesos del programa en este prefijo (otros prefijos pueden correr el mismo programa al
# mismo tiempo), con su línea de órdenes de Windows: «PID LÍNEA».
copias() {
  local p
  for p in $(pgrep -f 'tomodia-vavo\.exe' 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "$p $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")"
  done
}
hay_copia() { [ -n "$(copias)" ]; }
sin_copia() { [ -z "$(copias)" ]; }
# La instancia única tomada, mirada como la mira el instalador, sin crear el mutex (si el ayudante
# lo creara, una copia que arranca en ese momento se creería la segunda).
# Con la escucha del pedido de cierre ya armada: la copia terminó de arrancar.
instancia_tomada() { wine "$ayudante" --hay-copia </dev/null 2>/dev/null | grep -q '^hay copia, escucha'; }

echo "== el instalador bajo Wine =="
base_wine=${TOMODIA_WINE_BASE:-${TOMODIA_CACHE_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/tomodia-vavo/windows}/wine}
if [ -f "$base_wine/system.reg" ]; then
  cp -a "$base_wine" "$WINEPREFIX"
else
  wineboot -i >/dev/null 2>&1
fi
wineserver -p >/dev/null 2>&1 </dev/null
local_app=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
menu=$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)/Microsoft/Windows/Start\ Menu/Programs
[ -n "$local_app" ] || { mal "no se encontró %LOCALAPPDATA% en el prefijo"; exit 1; }
base="$local_app/Tomodia Vavo"
destino="$local_app/Programs/Tomodia Vavo"
programa="$destino/tomodia-vavo.exe"
clave_desinstalar='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tomodia Vavo'
clave_run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# --- Armar: los mismos bytes, y firmado --------------------------------------------------------

inicio=$SECONDS
instalador=$(bash "$raiz/scripts/instalador.sh" --compilacion "$compilacion" --salida "$tmp/n")
comprobar "scripts/instalador.sh arma TomodiaVavo-$version-instalar.exe en $((SECONDS - inicio)) s" \
  test -f "$tmp/n/TomodiaVavo-$version-instalar.exe" -a "$instalador" = "$tmp/n/TomodiaVavo-$version-instalar.exe"
# Otro momento y otra carpeta: los mismos bytes.
sleep 1
otro=$(bash "$raiz/scripts/instalador.sh" --compilacion "$compilacion" --salida "$tmp/n2")
comprobar "las mismas fuentes dan los mismos bytes" cmp -s "$instalador" "$otro"
instalador_sig=$(bash "$raiz/scripts/instalador.sh" --exe "$compilacion/siguiente/tomodia-vavo.exe" \
  --salida "$tmp/n1")
comprobar "el de la versión siguiente se llama TomodiaVavo-$siguiente-instalar.exe" \
  test "$(basename "$instalador_sig")" = "TomodiaVavo-$siguiente-instalar.exe"

# Una CA y un certificado de firma de código, solo para esta corrida.
certs=$tmp/certs
mkdir -p "$certs"
(
  cd "$certs" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=CA de prueba de Tomodia Vavo" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign &&
    openssl req -newkey rsa:2048 -nodes -keyout firma.key -out firma.csr -subj "/CN=Tomodia prueba" &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext &&
    openssl x509 -req -in firma.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out firma.pem \
      -days 2 -extfile ext
) >"$tmp/certs.txt" 2>&1 || mal "no se pudo hacer el certificado de prueba: $(tail -n 3 "$tmp/certs.txt")"
firmado=$(bash "$raiz/scripts/instalador.sh" --compilacion "$compilacion" --salida "$tmp/firmado" \
  --cert "$certs/firma.pem" --clave "$certs/firma.key")
verificar() { osslsigncode verify -CAfile "$certs/ca.pem" -in "$1" >"$tmp/verificar.txt" 2>&1; }
comprobar "firmado: osslsigncode verifica el instalador" verificar "$firmado"
comprobar "sin certificado el instalador no lleva firma" bash -c "! osslsigncode verify -in '$instalador' >/dev/null 2>&1"
otro=$(bash "$raiz/scripts/instalador.sh" --compilacion "$compilacion" --salida "$tmp/firmado2" \
  --cert "$certs/firma.pem" --clave "$certs/firma.key")
comprobar "firmado, también los mismos bytes" cmp -s "$firmado" "$otro"

# --- Instalar en silencio ----------------------------------------------------------------------

wine "$instalador" /S </dev/null >"$tmp/instalar.txt" 2>&1
e=$?
comprobar "/S instala y termina con 0" test "$e" -eq 0
comprobar "el programa queda en %LOCALAPPDATA%\\Programs\\Tomodia Vavo, con su desinstalador" \
  test -f "$programa" -a -f "$destino/Desinstalar Tomodia Vavo.exe"
comprobar "el programa instalado es el compilado" cmp -s "$programa" "$compilacion/tomodia_zure/tomodia-vavo.exe"
comprobar "entrada «Tomodia Vavo» en el menú Inicio" test -f "$menu/Tomodia Vavo.lnk"
wine reg query "$clave_desinstalar" </dev/null >"$tmp/desinstalar.txt" 2>&1
valor() { grep -E "^ +$1 +REG_" "$tmp/desinstalar.txt" | sed -E "s/^ +$1 +REG_[A-Z]+ +//" | tr -d '\r'; }
comprobar "la entrada de desinstalar lleva nombre, versión, editor e icono" \
  test "$(valor DisplayName)" = "Tomodia Vavo" -a "$(valor DisplayVersion)" = "$version" \
  -a "$(valor Publisher)" = "Tomodia" -a "$(valor DisplayIcon)" = "$(ruta_windows "$programa"),0"
comprobar "y el tamaño, en KB" bash -c "(( \$(printf '%d' '$(valor EstimatedSize)') > $(stat -c %s "$programa") / 1024 ))"
comprobar "y cómo desinstalar, también en silencio" \
  test "$(valor QuietUninstallString)" = "\"$(ruta_windows "$destino")\\Desinstalar Tomodia Vavo.exe\" /S"
wine reg query "$clave_run" /v "Tomodia Vavo" </dev/null >"$tmp/run.txt" 2>&1
comprobar "el arranque con Windows es el valor de la casilla: el programa entre comillas y --oculto" \
  grep -qF "\"$(ruta_windows "$programa")\" --oculto" "$tmp/run.txt"
comprobar "y es uno solo" test "$(wine reg query "$clave_run" </dev/null 2>/dev/null | grep -c 'tomodia-vavo')" -eq 1
comprobar "el programa instalado dice su versión" \
  test "$(wine "$programa" --version </dev/null 2>/dev/null | tr -d '\r')" = "Tomodia Vavo $version"

# --- Sobre una copia en marcha -----------------------------------------------------------------

# sobre_una_copia COMO INSTALADOR VERSIÓN: abre el instalado (COMO: oculto o a-la-vista), corre el
# instalador encima en silencio y mira que la vieja se cerró y la nueva se abrió igual.
sobre_una_copia() {
  local como=$1 inst=$2 nueva=$3 opciones=() viejo linea
  [ "$como" = oculto ] && opciones=(--oculto)
  wine "$programa" "${opciones[@]}" </dev/null >"$tmp/copia-$como.txt" 2>&1 &
  procesos+=($!)
  if ! esperar 60 instancia_tomada; then
    mal "($como) la copia instalada no arrancó: $(tail -n 3 "$tmp/copia-$como.txt")"
    return
  fi
  viejo=$(copias | awk '{ print $1 }')
  wine "$inst" /S </dev/null >"$tmp/encima-$como.txt" 2>&1
  comprobar "($como) el instalador termina con 0" test $? -eq 0
  comprobar "($como) la copia vieja se cerró" bash -c "! kill -0 $viejo 2>/dev/null"
  if esperar 60 hay_copia && esperar 60 instancia_tomada; then
    linea=$(copias)
    ok "($como) la nueva quedó abierta"
    comprobar "($como) es otra" bash -c "! grep -qw '$viejo' <<<'$linea'"
    if [ "$como" = oculto ]; then
      comprobar "($como) y escondida en la bandeja, como la vieja: --oculto" grep -q -- '--oculto' <<<"$linea"
    else
      comprobar "($como) y a la vista, como la vieja: sin --oculto" bash -c "! grep -q -- '--oculto' <<<'$linea'"
    fi
  else
    mal "($como) la nueva no se abrió"
  fi
  comprobar "($como) el instalado dice $nueva" \
    test "$(wine "$programa" --version </dev/null 2>/dev/null | tr -d '\r')" = "Tomodia Vavo $nueva"
  # Se la cierra por el mismo pedido que usa el instalador.
  wine "$ayudante" --pedir-cierre </dev/null >/dev/null 2>&1
  esperar 30 sin_copia || mal "($como) la nueva no se cerró a pedido"
}
sobre_una_copia oculto "$instalador_sig" "$siguiente"
sobre_una_copia a-la-vista "$instalador" "$version"

# --- La actualización entera, desde la ventana --------------------------------------------------

# La versión instalada tiene un estudio en la cola que todavía no subió (el servicio la rechaza
# por ahora, 503); el servicio local ofrece la siguiente, publicada con scripts/publicar.sh. El
# click en «Descargar e instalar» la baja, la verifica y la corre en silencio: la vieja se cierra,
# la nueva abre, y el estudio sigue en la cola y sube cuando se lo permite («Subirlos»).
pulsar=$tmp/pulsar_lima.exe
x86_64-w64-mingw32-gcc-posix -O1 -static -o "$pulsar" "$aqui/pulsar_lima.c" -lgdi32 -luser32
puerto_libre() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# actualizacion NOMBRE DIGESTO: la vuelta entera con la publicación tal cual (bueno) o con un
# digesto que no es el del instalador (otro).
actualizacion() {
  local caso=$1 digesto=$2 pub=$tmp/publicacion-$1 web dicom datos=$tmp/servicio-$1 api viejo
  bash "$raiz/scripts/publicar.sh" --exe "$compilacion/siguiente/tomodia-vavo.exe" --salida "$pub" \
    >/dev/null || { mal "($caso) scripts/publicar.sh falló"; return; }
  if [ "$digesto" = otro ]; then
    /usr/bin/python3 - "$pub/ultima.json" <<'FIN'
import json, sys
m = json.load(open(sys.argv[1]))
m["sha256"] = "a" * 64
json.dump(m, open(sys.argv[1], "w"))
FIN
  fi
  web=$(puerto_libre) dicom=$(puerto_libre)
  mkdir -p "$datos"
  "$servicio" --puerto "$web" --carpeta "$datos" --clave-api tmd_test_wine --publicacion "$pub" \
    >"$tmp/servicio-$caso.txt" 2>&1 &
  procesos+=($!)
  esperar 30 grep -q escuchando "$tmp/servicio-$caso.txt" || { mal "($caso) el servicio no arrancó"; return; }
  api=https://127.0.0.1:$web
  servicio_pide() { curl -s --cacert "$datos/ca.pem" "$@"; }
  servicio_pide -X POST -H 'Content-Type: application/json' "$api/_pruebas/falla" \
    -d '{"metodo":"POST","ruta":"/api/v1/exams","tipo":"status","status":503,"veces":100000}' >/dev/null
  rm -rf "$base/estudios" "$base/descargas"
  mkdir -p "$base"
  wine "$instalador" /S </dev/null >/dev/null 2>&1 || mal "($caso) no se pudo instalar la versión $version"
  printf '%s\r\n' "[cuenta]" "api_key  = tmd_test_wine" "api_url  = $api/api/v1" "" \
    "[dicom]" "ae_title = TOMODIA" "puerto   = $dicom" "quieto_s = 2" "" \
    "[modo]" "entrada  = dicom" "activo   = si" "" \
    "[avanzado]" "ca_extra = $(ruta_windows "$datos/ca.pem")" \
    "url_actualizaciones = $api/ultima.json" >"$base/tomodia-zure.ini"

  wine "$programa" </dev/null >"$tmp/vuelta-$caso.txt" 2>&1 &
  procesos+=($!)
  esperar 60 instancia_tomada || { mal "($caso) la versión $version no arrancó"; return; }
  viejo=$(copias | awk '{ print $1 }')
  local estudio=$tmp/estudio-$caso
  bash "$raiz/bench/receptor/estudio.sh" "$estudio" 3 >/dev/null
  esperar 30 bash -c "storescu -aec TOMODIA 127.0.0.1 $dicom '$estudio'/*.dcm >'$tmp/storescu-$caso.txt' 2>&1" ||
    mal "($caso) storescu no pudo mandar el estudio: $(tail -n 2 "$tmp/storescu-$caso.txt")"
  # Que el motor lo haya intentado subir (y el servicio lo haya rechazado) antes de actualizar.
  intento() { servicio_pide "$api/_pruebas/estado" | grep -q '"/api/v1/exams"'; }
  esperar 60 intento || mal "($caso) el motor no intentó subir el estudio"
  comprobar "($caso) el estudio está en la cola, sin subir" \
    test "$(find "$base/estudios" -name '*.dcm' | wc -l)" -eq 3

  wine "$pulsar" 60 "$(ruta_windows "$tmp")\\pulsar-$caso.bmp" </dev/null >"$tmp/pulsar-$caso.txt" 2>&1
  comprobar "($caso) la franja ofrece $siguiente y se pulsa «Descargar e instalar»" \
    grep -q '@ pulsado' "$tmp/pulsar-$caso.txt"
  local instalador_bajado="$base/descargas/Tomodia Vavo $siguiente.exe"
  if [ "$digesto" = otro ]; then
    # El digesto no coincide: nada que ejecutar, y la copia sigue como estaba.
    sleep 15
    comprobar "($caso) no queda ningún instalador en descargas" \
      test -z "$(find "$base/descargas" -type f 2>/dev/null)"
    comprobar "($caso) no se ejecutó nada: la misma copia sigue abierta" \
      test "$(copias | awk '{ print $1 }')" = "$viejo"
    comprobar "($caso) y el instalado sigue siendo $version" \
      test "$(wine "$programa" --version </dev/null 2>/dev/null | tr -d '\r')" = "Tomodia Vavo $version"
    wine "$ayudante" --pedir-cierre </dev/null >/dev/null 2>&1
    esperar 30 sin_copia || mal "($caso) la copia no se cerró a pedido"
    return
  fi
  esperar 120 bash -c "! kill -0 $viejo 2>/dev/null"
  comprobar "($caso) bajó el instalador verificado y la copia vieja se cerró" \
    bash -c "test -f '$instalador_bajado' && ! kill -0 $viejo 2>/dev/null"
  if esperar 120 instancia_tomada; then
    ok "($caso) la nueva abrió sola"
  else
    mal "($caso) la nueva no abrió: $(copias)"
  fi
  comprobar "($caso) el instalado dice $siguiente" \
    test "$(wine "$programa" --version </dev/null 2>/dev/null | tr -d '\r')" = "Tomodia Vavo $siguiente"
  comprobar "($caso) el estudio sigue en la cola, entero" \
    test "$(find "$base/estudios" -name '*.dcm' | wc -l)" -eq 3
  # Ya sin la falla: «Subirlos» (lo que estaba en la cola al abrir espera a que se lo permita).
  servicio_pide -X POST -d "" "$api/_pruebas/reiniciar" >/dev/null
  wine "$pulsar" 60 "$(ruta_windows "$tmp")\\subirlos-$caso.bmp" </dev/null >"$tmp/subirlos-$caso.txt" 2>&1
  subido() {
    servicio_pide "$api/_pruebas/estado" | /usr/bin/python3 -c '
import json, sys
e = [x for x in json.load(sys.stdin)["examenes"] if x["recibido"] and x["procesado"]]
sys.exit(0 if len(e) == 1 else 1)'
  }
  comprobar "($caso) «Subirlos» y el estudio de la versión vieja sube con la nueva" esperar 90 subido
  wine "$ayudante" --pedir-cierre </dev/null >/dev/null 2>&1
  esperar 30 sin_copia || mal "($caso) la nueva no se cerró a pedido"
}
actualizacion digesto-que-no-coincide otro
actualizacion bueno bueno

# --- Desinstalar con un estudio en la cola -----------------------------------------------------

rm -rf "$base/estudios"
mkdir -p "$base/estudios/1.2.826.0.1.3680043.2.1143.1" "$base/estudios/descartados/9.9"
printf 'x' >"$base/estudios/1.2.826.0.1.3680043.2.1143.1/1.dcm"
# Con el programa abierto: el desinstalador también lo cierra antes de quitarlo.
rm -f "$base/tomodia-zure.ini"
wine "$programa" --oculto </dev/null >"$tmp/antes-de-desinstalar.txt" 2>&1 &
procesos+=($!)
esperar 60 instancia_tomada || mal "la copia que se desinstala no arrancó"
wine "$destino/Desinstalar Tomodia Vavo.exe" /S </dev/null >"$tmp/desinstalar-salida.txt" 2>&1
# El desinstalador se copia al temporal y sigue desde ahí: se espera a que termine.
nota="$base/Tomodia Vavo desinstalado.txt"
esperar 60 test -f "$nota"
comprobar "desinstalar cierra la copia abierta" sin_copia
comprobar "desinstalar quita el programa y su carpeta" test ! -e "$destino"
comprobar "y la entrada del menú Inicio" test ! -e "$menu/Tomodia Vavo.lnk"
comprobar "y la entrada de desinstalar" bash -c "! wine reg query '$clave_desinstalar' </dev/null >/dev/null 2>&1"
comprobar "y el valor de arranque" bash -c "! wine reg query '$clave_run' /v 'Tomodia Vavo' </dev/null >/dev/null 2>&1"
comprobar "la carpeta de datos queda, con el estudio en la cola" \
  test -f "$base/estudios/1.2.826.0.1.3680043.2.1143.1/1.dcm"
comprobar "y una nota que dice cuántos estudios quedaron sin subir (descartados no cuenta)" \
  grep -q "Estudios en la cola sin subir: 1" "$nota"

# --- El firmado, instalado ---------------------------------------------------------------------

wine "$firmado" /S "/D=$(ruta_windows "$tmp")\\firmado" </dev/null >/dev/null 2>&1
comprobar "firmado: el programa instalado lleva la firma" verificar "$tmp/firmado/tomodia-vavo.exe"
comprobar "y el desinstalador también" verificar "$tmp/firmado/Desinstalar Tomodia Vavo.exe"

echo "  $bien bien, $fallos mal"
[ "$fallos" -eq 0 ]
