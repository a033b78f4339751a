#!/usr/bin/env bash
# tomodia-vavo.exe bajo Wine, con pares reales de Linux por loopback:
#   - --version, --help, --info; la carpeta base en %LOCALAPPDATA%\Tomodia Vavo, con CR LF;
#   - con la ventana, un ejecutable gráfico que escribe en la terminal de quien lo arranca;
#   - como desde el Explorador (en un Xvfb): lo que escribe abre su consola y espera un Enter, con
#     el estado de siempre; la ventana no abre ninguna;
#   - --consola --solo-recibir recibe de storescu un estudio generado, byte a byte;
#   - Ctrl+C cierra con su línea y estado 0;
#   - --consola sube al servicio local: sin ca_extra lo rechaza, con ca_extra sube;
#   - la carpeta vigilada se copia a la cola y queda intacta;
#   - el cierre de sesión de Windows (WM_QUERYENDSESSION y WM_ENDSESSION) cierra la consola y la
#     ventana con su línea de cierre y estado 0;
#   - la instancia única entre dos procesos y dos consolas, por carpeta base, y el mutex Global\
#     que busca el instalador;
#   - como en un PC de una clínica: el programa se copia a C:\Program Files\Tomodia Vavo y se
#     arranca de ahí, con la carpeta de trabajo en otra parte, como lo arrancan el menú Inicio y el
#     valor de arranque; no lleva ninguna ruta de la máquina que lo compiló; con --oculto queda en
#     la bandeja (encuentra sus imágenes); --config y la carpeta vigilada con letras fuera de la
#     página ANSI y rutas de más de 300 caracteres.
# Uso: bash tests/windows/wine.sh CARPETA_DE_LA_COMPILACION_WINDOWS SERVICIO_LOCAL_DE_LINUX
# Cada corrida usa un prefijo de Wine propio, copia del que deja scripts/windows.sh en su caché
# (o de TOMODIA_WINE_BASE); sin él, uno nuevo.
set -uo pipefail
compilacion=$(realpath "$1")
servicio=$(realpath "$2")
# El compilado; lo que se prueba es su copia en C: ($exe, más abajo).
exe_compilado=$compilacion/tomodia_zure/tomodia-vavo.exe
# Con las pruebas, el ayudante de la instancia única queda con las del sistema.
ayudante=$compilacion/ayudante_instancia.exe
[ -f "$ayudante" ] || ayudante=$compilacion/tests/sistema/ayudante_instancia.exe
aqui=$(cd "$(dirname "$0")" && pwd)
raiz=$(cd "$aqui/../.." && pwd)
triplete=x86_64-w64-mingw32
# La versión que escribió CMake (la de project() en CMakeLists.txt).
version=$(cat "$compilacion/version.txt")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tomodia-wine.XXXXXX")
export WINEPREFIX=$tmp/prefijo WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
procesos=()
# Lo que dijo cada corrida queda en la carpeta de la compilación, para leer un fallo.
registros=$compilacion/wine-registros
terminar() {
  local p
  for p in "${procesos[@]}"; do
    { kill -KILL "$p" && wait "$p"; } 2>/dev/null
  done
  wineserver -k 2>/dev/null || true
  rm -rf "$registros" && mkdir -p "$registros"
  cp "$tmp"/*.txt "$registros/" 2>/dev/null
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
# Espera hasta 60 s a que el archivo contenga el texto.
esperar_texto() {
  local archivo=$1 texto=$2 _
  for _ in $(seq 600); do
    grep -qF -- "$texto" "$archivo" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
puerto_libre() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Todas las líneas terminan en CR LF (y hay al menos una).
solo_crlf() {
  [ -s "$1" ] && ! LC_ALL=C grep -q $'[^\r]$\|^$' "$1"
}
# Los datos de dos archivos DICOM, sin el preámbulo ni la meta información, son iguales.
mismos_datos() {
  /usr/bin/python3 - "$1" "$2" <<'FIN'
import struct, sys
def datos(ruta):
    b = open(ruta, "rb").read()
    assert b[128:132] == b"DICM", ruta
    assert b[132:136] == b"\x02\x00\x00\x00" and b[136:138] == b"UL", ruta
    return b[144 + struct.unpack("<I", b[140:144])[0]:]
sys.exit(0 if datos(sys.argv[1]) == datos(sys.argv[2]) else 1)
FIN
}
# Cada .dcm de la carpeta A tiene un par con los mismos datos en algún lugar bajo B.
recibidos_iguales() {
  local a=$1 b=$2 f g hallado
  for f in "$a"/*.dcm; do
    hallado=
    while IFS= read -r -d '' g; do
      if mismos_datos "$f" "$g"; then hallado=1; break; fi
    done < <(find "$b" -name '*.dcm' -print0)
    [ -n "$hallado" ] || { echo "    sin par: $f" >&2; return 1; }
  done
}
ruta_windows() { winepath -w "$1" 2>/dev/null; }

# Corre el programa en segundo plano, con la entrada en una terminal, como un técnico en la suya:
# el ejecutable con ventana no tiene consola propia y, sin una, Wine no le pasa Ctrl+C. La
# salida y el error van a SALIDA, redirigidos. Deja en $pid el proceso de Windows y en $envoltura
# el de la terminal (script), que devuelve su estado.
arrancar() {
  local salida=$1 orden _; shift
  printf -v orden '%q ' "$exe" "$@"
  script -q -e -c "exec wine $orden >$(printf '%q' "$salida") 2>&1" /dev/null </dev/null \
    >/dev/null 2>&1 &
  envoltura=$!
  procesos+=("$envoltura")
  pid=
  for _ in $(seq 100); do
    pid=$(pgrep -P "$envoltura" | head -n 1)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  [ -z "$pid" ] || procesos+=("$pid")
}
# Ctrl+C: Wine convierte SIGINT al proceso en un CTRL_C_EVENT de su consola. Si en 30 s no
# terminó, se lo mata (y el estado lo dice): una espera sin fin colgaría la corrida entera.
ctrl_c() {
  local _
  [ -z "$pid" ] || kill -INT "$pid"
  for _ in $(seq 300); do
    kill -0 "$envoltura" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$envoltura" 2>/dev/null; then
    echo "    Ctrl+C no lo cerró en 30 s" >&2
    kill -KILL "$pid" "$envoltura" 2>/dev/null
  fi
  wait "$envoltura"
}

echo "== tomodia-vavo.exe bajo Wine =="
base_wine=${TOMODIA_WINE_BASE:-${TOMODIA_CACHE_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/tomodia-vavo/windows}/wine}
if [ -f "$base_wine/system.reg" ]; then
  cp -a "$base_wine" "$WINEPREFIX"
else
  wineboot -i >/dev/null 2>&1
fi
local_app=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
base="$local_app/Tomodia Vavo"
[ -n "$local_app" ] || { mal "no se encontró %LOCALAPPDATA% en el prefijo"; exit 1; }

# --- Como en el PC de una clínica ---
# Instalado en C:, arrancado con la carpeta de trabajo en otra parte: nada puede depender de la
# carpeta de la compilación ni de la actual.
carpeta_programa="$WINEPREFIX/drive_c/Program Files/Tomodia Vavo"
mkdir -p "$carpeta_programa" "$tmp/trabajo"
cp "$exe_compilado" "$carpeta_programa/tomodia-vavo.exe"
exe='C:\Program Files\Tomodia Vavo\tomodia-vavo.exe'
cd "$tmp/trabajo" || exit 1
# Ninguna ruta de esta máquina: ni la fuente, ni la compilación, ni el caché de dependencias (en
# Windows C:\root\... o C:\home\... los puede crear cualquier usuario y dejar ahí archivos que
# el programa leería), ni otras carpetas de Linux.
cache_deps=${TOMODIA_CACHE_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/tomodia-vavo/windows}
rutas_de_la_compilacion() {
  strings -a "$exe_compilado" | grep -F -e "$raiz" -e "$compilacion" -e "$cache_deps" -e "$HOME/" |
    head -n 5
  strings -a "$exe_compilado" | grep -E '(^|[^A-Za-z])/(home|root|tmp|usr|work|build)/' | head -n 5
}
encontradas=$(rutas_de_la_compilacion)
comprobar "el ejecutable no lleva rutas de la máquina que lo compiló" test -z "$encontradas"
[ -z "$encontradas" ] || echo "$encontradas" | sed 's/^/    /'

# --- Opciones que terminan enseguida ---
wine "$exe" --version </dev/null >"$tmp/version.txt" 2>&1
e=$?
comprobar "--version da «Tomodia Vavo $version» y 0" \
  test "$e" -eq 0 -a "$(tr -d '\r' <"$tmp/version.txt")" = "Tomodia Vavo $version"
comprobar "--version no crea la configuración" test ! -e "$base/tomodia-zure.ini"

wine "$exe" --help </dev/null >"$tmp/ayuda.txt" 2>&1
e=$?
comprobar "--help muestra la descripción y las opciones, y da 0" \
  bash -c "[ $e -eq 0 ] && grep -q 'Puente CBCT → Tomodia' '$tmp/ayuda.txt' &&
           grep -q -- '--solo-recibir' '$tmp/ayuda.txt' && grep -q -- '--consola' '$tmp/ayuda.txt'"

wine "$exe" --no-existe </dev/null >"$tmp/mal.txt" 2>&1
comprobar "una opción que no existe da 2" test $? -eq 2

wine "$exe" --info </dev/null >"$tmp/info.txt" 2>&1
e=$?
comprobar "--info sin nada recibido da 0 y lo dice" \
  bash -c "[ $e -eq 0 ] && grep -q 'Todavía no llegó nada' '$tmp/info.txt'"
comprobar "la carpeta base está en %LOCALAPPDATA%\\Tomodia Vavo" test -f "$base/tomodia-zure.ini"
comprobar "el .ini creado tiene CR LF en cada línea" solo_crlf "$base/tomodia-zure.ini"
comprobar "--info no crea el registro" test ! -e "$base/tomodia-zure.log"

# --- Las dos formas ---
if grep -q '^TOMODIA_VENTANA:BOOL=ON' "$compilacion/CMakeCache.txt" 2>/dev/null; then
  comprobar "con la ventana es un ejecutable gráfico: arranca sin ventana de consola" \
    bash -c "$triplete-objdump -p '$exe_compilado' | grep -q 'Subsystem.*(Windows GUI)'"
fi
# En una terminal lo escrito va a la consola de quien lo arrancó; los acentos, una sola vez (la
# biblioteca de C de Wine los codificaría dos veces).
for caso in "--help:Muestra la versión y sale." "--info:Todavía no llegó nada"; do
  script -q -e -c "wine $(printf '%q' "$exe") ${caso%%:*}" "$tmp/terminal${caso%%:*}.txt" \
    </dev/null >/dev/null 2>&1
  e=$?
  comprobar "${caso%%:*} en una terminal da 0 y sale en UTF-8" \
    bash -c "[ $e -eq 0 ] && grep -qF '${caso#*:}' '$tmp/terminal${caso%%:*}.txt' &&
             ! grep -q 'Ã' '$tmp/terminal${caso%%:*}.txt'"
done
# Sin API key, en una terminal, el aviso espera un Enter en la consola de quien lo arrancó.
mkfifo "$tmp/teclado"
timeout 60 script -q -e -f -c "wine $(printf '%q' "$exe") --consola" "$tmp/terminal-clave.txt" \
  <"$tmp/teclado" >/dev/null 2>&1 &
envoltura=$!
procesos+=("$envoltura")
exec {teclado}>"$tmp/teclado"
esperaba=no
if esperar_texto "$tmp/terminal-clave.txt" "Enter para cerrar"; then
  sleep 1
  kill -0 "$envoltura" 2>/dev/null && esperaba=si
fi
printf '\r' >&"$teclado"
wait "$envoltura"
e=$?
exec {teclado}>&-
comprobar "--consola sin API key en una terminal espera el Enter y da 1" \
  test "$esperaba" = si -a "$e" -eq 1

# --- Desde el Explorador ---
# Sin consola en el padre ni flujos estándar: lo que escribe abre una consola nueva y espera un
# Enter antes de cerrarla; la ventana no abre ninguna. como_el_explorador arranca el programa así,
# lee la pantalla de su consola y le manda el Enter. La consola de Wine necesita una pantalla:
# esto corre en un Xvfb propio, con un wineserver que nace y muere con él.
lanzador=$tmp/como_el_explorador.exe
"$triplete-gcc-posix" -O1 -static -o "$lanzador" "$aqui/como_el_explorador.c" -lshell32
"$triplete-gcc-posix" -O1 -static -o "$tmp/fin_de_sesion.exe" "$aqui/fin_de_sesion.c" -lshell32
casos_explorador=(--version --help --info --no-existe --consola)
desde_el_explorador() {  # desde_el_explorador LANZADOR EXE CARPETA CASO...
  local lanzador=$1 exe=$2 carpeta=$3 caso; shift 3
  # El primer programa del wineserver arranca su escritorio; que no sea uno de los medidos.
  wine cmd /c exit >/dev/null 2>&1
  for caso in "$@"; do
    timeout 120 wine "$lanzador" "$exe" "$caso" </dev/null >"$carpeta/explorador$caso.txt" 2>&1
  done
  timeout 60 wine "$lanzador" --sin-consola 5 "$exe" </dev/null \
    >"$carpeta/explorador-ventana.txt" 2>&1
  # Como lo arranca el valor de arranque al iniciar sesión.
  timeout 60 wine "$lanzador" --sin-consola 5 "$exe" --oculto </dev/null \
    >"$carpeta/explorador-oculto.txt" 2>&1
  # La sesión de Windows termina con la ventana abierta y el motor andando.
  timeout 90 wine "$carpeta/fin_de_sesion.exe" --arrancar 8 "$exe" --config 'C:\sesion.ini' \
    </dev/null >"$carpeta/sesion-ventana.txt" 2>&1
  wineserver -k
  wineserver -w
}
exe_windows=$exe
# Vinculada y en modo carpeta (sin puerto), con la sincronización apagada: el motor anda sin
# subir nada.
mkdir -p "$tmp/vigilada-sesion"
printf '%s\r\n' "[cuenta]" "api_key  = tmd_test_sesion" "api_url  = https://127.0.0.1:9/api/v1" \
  "[modo]" "entrada  = carpeta" "activo   = no" "[carpeta]" \
  "vigilar  = $(ruta_windows "$tmp/vigilada-sesion")" >"$WINEPREFIX/drive_c/sesion.ini"
# Un wineserver arrancado sin pantalla la dejaría sin pantalla también a la consola nueva.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
if [ -f "$lanzador" ] && bash "$raiz/scripts/xvfb.sh" -- bash -c \
  "$(declare -f desde_el_explorador); desde_el_explorador \"\$@\"" _ \
  "$lanzador" "$exe_windows" "$tmp" "${casos_explorador[@]}"; then
  # explorador CASO ESTADO TEXTO...: la pantalla trae cada texto, en UTF-8 y codificado una sola
  # vez; el programa esperaba el Enter y con él salió con ese estado.
  explorador() {
    local f=$tmp/explorador$1.txt estado=$2 texto; shift 2
    for texto in "$@"; do grep -qF -- "$texto" "$f" || return 1; done
    ! grep -q 'Ã' "$f" && grep -qx '@ esperaba el Enter: si' "$f" && grep -qx "@ estado: $estado" "$f"
  }
  comprobar "desde el Explorador, --version abre su consola, espera el Enter y da 0" \
    explorador --version 0 "Tomodia Vavo $version"
  comprobar "desde el Explorador, --help muestra «Uso: tomodia-vavo» con sus acentos y da 0" \
    explorador --help 0 "Uso: tomodia-vavo" "Muestra la versión y sale."
  comprobar "desde el Explorador, --info muestra que no llegó nada y da 0" \
    explorador --info 0 "Todavía no llegó nada"
  comprobar "desde el Explorador, una opción que no existe muestra el error y da 2" \
    explorador --no-existe 2 "Error:" "--no-existe"
  comprobar "desde el Explorador, --consola sin API key lo dice, espera un solo Enter y da 1" \
    explorador --consola 1 "Falta la API key en" "--solo-recibir"
  if grep -q '^TOMODIA_VENTANA:BOOL=ON' "$compilacion/CMakeCache.txt" 2>/dev/null; then
    # El lanzador sí se engancha a la consola de un programa que la tiene (arriba): si aquí no
    # encuentra ninguna en 5 s, la ventana no abrió una.
    comprobar "desde el Explorador, la ventana arranca y no abre ninguna consola" \
      bash -c "grep -qx '@ consola: no' '$tmp/explorador-ventana.txt' &&
               grep -qx '@ vivo al final: si' '$tmp/explorador-ventana.txt' &&
               ! grep -qx '@ ventanas visibles: 0' '$tmp/explorador-ventana.txt'"
    # Sin sus imágenes no habría bandeja, y sin bandeja --oculto muestra la ventana.
    comprobar "al cerrar la sesión de Windows la ventana termina sola, con estado 0" \
      bash -c "grep -qx '@ terminó: si' '$tmp/sesion-ventana.txt' &&
               grep -qx '@ estado: 0' '$tmp/sesion-ventana.txt' &&
               grep -A20 'fin de la sesión de Windows' '$base/tomodia-zure.log' | grep -q 'cerrando…'"
    comprobar "arrancado desde C: con --oculto, queda en la bandeja sin ninguna ventana a la vista" \
      bash -c "grep -qx '@ vivo al final: si' '$tmp/explorador-oculto.txt' &&
               grep -qx '@ ventanas visibles: 0' '$tmp/explorador-oculto.txt'"
  fi
else
  mal "no se pudo arrancar como desde el Explorador (el lanzador o Xvfb)"
fi

# --- Recibir de storescu ---
# generar_estudio CARPETA: un estudio nuevo de tres cortes, el mismo generador de las mediciones.
generar_estudio() {
  bash "$raiz/bench/receptor/estudio.sh" "$1" 3 >/dev/null
}
estudio=$tmp/estudio
generar_estudio "$estudio"

puerto=$(puerto_libre)
escribir_ini() {  # escribir_ini CLAVE=VALOR... en [cuenta], [dicom], [modo], [carpeta], [avanzado]
  local api_key= api_url=https://127.0.0.1:9/api/v1 entrada=dicom activo=no vigilar= ca_extra=
  local kv
  for kv in "$@"; do local "$kv"; done
  printf '%s\r\n' "[cuenta]" "api_key  = $api_key" "api_url  = $api_url" "" \
    "[dicom]" "ae_title = TOMODIA" "puerto   = $puerto" "quieto_s = 2" "" \
    "[modo]" "entrada  = $entrada" "activo   = $activo" "" \
    "[carpeta]" "vigilar  = $vigilar" "" "[avanzado]" "ca_extra = $ca_extra" \
    >"$base/tomodia-zure.ini"
}
escribir_ini activo=si
arrancar "$tmp/recibir.txt" --consola --solo-recibir
if esperar_texto "$tmp/recibir.txt" "escuchando en el puerto $puerto"; then
  ok "--consola --solo-recibir escucha en el puerto $puerto"
  if storescu -aec TOMODIA 127.0.0.1 "$puerto" "$estudio"/*.dcm >"$tmp/storescu.txt" 2>&1; then
    ok "storescu mandó los 3 cortes"
  else
    mal "storescu falló: $(tail -n 3 "$tmp/storescu.txt")"
  fi
  comprobar "los 3 cortes están en la cola, byte a byte" recibidos_iguales "$estudio" "$base/estudios"
  comprobar "la ficha del estudio tiene CR LF" \
    solo_crlf "$(find "$base/estudios" -name ficha.txt | head -n 1)"
  ctrl_c
  e=$?
  comprobar "Ctrl+C termina con estado 0" test "$e" -eq 0
  comprobar "Ctrl+C deja la línea de cierre" grep -q "cerrando…" "$tmp/recibir.txt"
  comprobar "el registro tiene CR LF en cada línea" solo_crlf "$base/tomodia-zure.log"
else
  mal "--consola --solo-recibir no llegó a escuchar: $(tail -n 5 "$tmp/recibir.txt")"
fi

wine "$exe" --info </dev/null >"$tmp/info2.txt" 2>&1
comprobar "--info muestra lo recibido" \
  bash -c "grep -q 'Archivos en cola' '$tmp/info2.txt' && grep -Eq 'BENCH(\\^|, )PACIENTE' '$tmp/info2.txt' &&
           grep -Eq 'Archivos en cola +3' '$tmp/info2.txt'"

# --- Subir al servicio local, por HTTPS verificado ---
datos_servicio=$tmp/servicio
mkdir -p "$datos_servicio"
puerto_web=$(puerto_libre)
"$servicio" --puerto "$puerto_web" --carpeta "$datos_servicio" --clave-api tmd_test_wine \
  >"$tmp/servicio.txt" 2>&1 &
procesos+=($!)
if esperar_texto "$tmp/servicio.txt" "escuchando"; then
  api="https://127.0.0.1:$puerto_web/api/v1"
  estado_servicio() {
    curl -s --cacert "$datos_servicio/ca.pem" "https://127.0.0.1:$puerto_web/_pruebas/estado"
  }
  # zip_igual CARPETA N: hay N exámenes recibidos y procesados, y el último trae los cortes de
  # CARPETA.
  zip_igual() {
    local zip
    zip=$(estado_servicio | /usr/bin/python3 -c '
import json, sys
e = [x for x in json.load(sys.stdin)["examenes"] if x["recibido"] and x["procesado"]]
print(e[-1]["zip"] if len(e) == int(sys.argv[1]) else "")' "$2")
    [ -n "$zip" ] || { echo "    el servicio no tiene $2 exámenes recibidos y procesados" >&2; return 1; }
    rm -rf "$tmp/zip" && mkdir -p "$tmp/zip" && unzip -q "$zip" -d "$tmp/zip" &&
      recibidos_iguales "$1" "$tmp/zip"
  }
  # Sin ca_extra la CA de prueba no es de confianza: no sube nada.
  escribir_ini api_key=tmd_test_wine api_url="$api" activo=si
  arrancar "$tmp/sin_ca.txt" --consola --subir-cola
  if esperar_texto "$tmp/sin_ca.txt" "✗" && grep -qi certificado "$tmp/sin_ca.txt"; then
    ok "sin ca_extra la subida falla por el certificado"
  else
    mal "sin ca_extra no se vio la falla del certificado: $(tail -n 5 "$tmp/sin_ca.txt")"
  fi
  ctrl_c
  comprobar "sin ca_extra el servicio no recibió ningún examen" \
    bash -c "[ \"\$(curl -s --cacert '$datos_servicio/ca.pem' https://127.0.0.1:$puerto_web/_pruebas/estado |
               /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)[\"examenes\"]))')\" = 0 ]"

  # Un certificado de una CA en la que sí se confía, pero a nombre de otro servidor o vencido:
  # tampoco sube.
  certs=$tmp/certs
  mkdir -p "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.pem" \
    -days 2 -subj /CN=CA-de-prueba 2>/dev/null
  hoja() {  # hoja NOMBRE SAN DÍAS
    openssl req -newkey rsa:2048 -nodes -keyout "$certs/$1.key" -out "$certs/$1.csr" \
      -subj "/CN=$1" 2>/dev/null
    openssl x509 -req -in "$certs/$1.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
      -CAcreateserial -days "$3" -out "$certs/$1.pem" \
      -extfile <(printf 'subjectAltName=%s\n' "$2") 2>/dev/null
  }
  hoja otro-nombre DNS:otro.invalid 2
  hoja vencido IP:127.0.0.1 -1
  for caso in otro-nombre vencido; do
    puerto_mal=$(puerto_libre)
    "$servicio" --puerto "$puerto_mal" --carpeta "$tmp/servicio-$caso" --clave-api tmd_test_wine \
      --cert "$certs/$caso.pem" --clave "$certs/$caso.key" >"$tmp/servicio-$caso.txt" 2>&1 &
    procesos+=($!)
    esperar_texto "$tmp/servicio-$caso.txt" "escuchando" || { mal "el servicio ($caso) no arrancó"; continue; }
    escribir_ini api_key=tmd_test_wine api_url="https://127.0.0.1:$puerto_mal/api/v1" activo=si \
      ca_extra="$(ruta_windows "$certs/ca.pem")"
    arrancar "$tmp/$caso.txt" --consola --subir-cola
    esperar_texto "$tmp/$caso.txt" "✗"
    ctrl_c
    comprobar "un certificado $caso no se acepta" \
      bash -c "grep -qi certificado '$tmp/$caso.txt' && ! grep -q '✓ subido' '$tmp/$caso.txt'"
  done

  escribir_ini api_key=tmd_test_wine api_url="$api" activo=si \
    ca_extra="$(ruta_windows "$datos_servicio/ca.pem")"
  arrancar "$tmp/subir.txt" --consola --subir-cola
  if esperar_texto "$tmp/subir.txt" "✓ subido"; then
    ok "con ca_extra el estudio sube"
    comprobar "el ZIP del servicio trae los 3 cortes, byte a byte" zip_igual "$estudio" 1
    comprobar "subidos.txt e historial.txt tienen CR LF" \
      bash -c "$(declare -f solo_crlf); solo_crlf '$base/subidos.txt' && solo_crlf '$base/historial.txt'"
  else
    mal "con ca_extra no subió: $(tail -n 8 "$tmp/subir.txt")"
  fi
  ctrl_c

  # La CA de la clínica, instalada en el almacén de Windows, alcanza sin ca_extra. Aquí también
  # se recibe y se sube en la misma corrida.
  "$triplete-gcc-posix" -O1 -static -o "$tmp/ca_al_almacen.exe" "$aqui/ca_al_almacen.c" -lcrypt32
  if wine "$tmp/ca_al_almacen.exe" "$(ruta_windows "$datos_servicio/ca.pem")" </dev/null; then
    escribir_ini api_key=tmd_test_wine api_url="$api" activo=si
    arrancar "$tmp/almacen.txt" --consola
    esperar_texto "$tmp/almacen.txt" "escuchando en el puerto $puerto"
    generar_estudio "$tmp/estudio2"
    storescu -aec TOMODIA 127.0.0.1 "$puerto" "$tmp/estudio2"/*.dcm >"$tmp/storescu2.txt" 2>&1
    if esperar_texto "$tmp/almacen.txt" "✓ subido"; then
      ok "con la CA en el almacén de Windows el estudio recibido sube sin ca_extra"
      comprobar "el segundo ZIP trae sus 3 cortes, byte a byte" zip_igual "$tmp/estudio2" 2
    else
      mal "con la CA en el almacén no subió: $(tail -n 8 "$tmp/almacen.txt")"
    fi
    ctrl_c
  else
    mal "no se pudo poner la CA en el almacén ROOT de Wine"
  fi
else
  mal "el servicio local no arrancó: $(tail -n 3 "$tmp/servicio.txt")"
fi

# --- Carpeta vigilada ---
# Un estudio nuevo: el de arriba ya está en subidos.txt y la carpeta no lo volvería a tomar.
vigilada=$tmp/vigilada
generar_estudio "$tmp/estudio3"
mkdir -p "$vigilada/sub"
cp "$tmp/estudio3"/0001.dcm "$tmp/estudio3"/0002.dcm "$vigilada/"
cp "$tmp/estudio3"/0003.dcm "$vigilada/sub/"
touch -d '-1 hour' "$vigilada"/*.dcm "$vigilada"/sub/*.dcm
foto() { (cd "$vigilada" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
antes=$(foto)
rm -rf "$base/estudios"
escribir_ini entrada=carpeta activo=si vigilar="$(ruta_windows "$vigilada")"
arrancar "$tmp/carpeta.txt" --consola --solo-recibir
sleep 1
for _ in $(seq 300); do
  [ "$(find "$base/estudios" -name '*.dcm' 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.2
done
comprobar "la carpeta vigilada se copió a la cola, byte a byte" \
  recibidos_iguales "$tmp/estudio3" "$base/estudios"
ctrl_c
comprobar "Ctrl+C en el modo carpeta termina con 0" test $? -eq 0
comprobar "la carpeta vigilada quedó intacta" test "$antes" = "$(foto)"

# --- Instancia única ---
if [ -f "$ayudante" ]; then
  wine "$ayudante" "$(ruta_windows "$base")" quedarse </dev/null >"$tmp/primera.txt" 2>&1 &
  primera=$!
  procesos+=("$primera")
  if esperar_texto "$tmp/primera.txt" "reservada"; then
    comprobar "una segunda copia encuentra la instancia ocupada" \
      bash -c "wine '$ayudante' '$(ruta_windows "$base")' </dev/null 2>&1 | grep -q ocupada"
    mkdir -p "$tmp/otra-base"
    comprobar "otra carpeta base (otra copia portátil) tiene su propia instancia" \
      bash -c "wine '$ayudante' '$(ruta_windows "$tmp/otra-base")' </dev/null 2>&1 | grep -q reservada"
    "$triplete-gcc-posix" -O1 -static -o "$tmp/hay_mutex.exe" "$aqui/hay_mutex.c"
    comprobar "el instalador encuentra el mutex Global\\TomodiaZure_UnaSolaInstancia" \
      wine "$tmp/hay_mutex.exe"
    kill -KILL "$primera"
    wait "$primera" 2>/dev/null
    comprobar "muerta la primera, la instancia se puede reservar" \
      bash -c "wine '$ayudante' '$(ruta_windows "$base")' </dev/null 2>&1 | grep -q reservada"
  else
    mal "la primera copia no reservó la instancia: $(cat "$tmp/primera.txt")"
  fi
else
  mal "falta $ayudante"
fi

# --- Dos consolas sobre la misma carpeta base ---
escribir_ini entrada=carpeta activo=si vigilar="$(ruta_windows "$vigilada")"
arrancar "$tmp/consola1.txt" --consola --solo-recibir
if esperar_texto "$tmp/consola1.txt" "(Ctrl+C para salir)"; then
  wine "$exe" --consola --solo-recibir </dev/null >"$tmp/consola2.txt" 2>&1
  e=$?
  comprobar "una segunda consola sobre la misma carpeta base no arranca, lo dice y da 1" \
    bash -c "[ $e -eq 1 ] && grep -qF 'Tomodia Vavo ya está funcionando con la carpeta' '$tmp/consola2.txt'"
  comprobar "mientras corre la consola, el instalador encuentra el mutex" wine "$tmp/hay_mutex.exe"
  ctrl_c
  comprobar "terminada la primera, la carpeta base queda libre" \
    bash -c "wine '$ayudante' '$(ruta_windows "$base")' </dev/null 2>&1 | grep -q reservada"
else
  mal "la primera consola no arrancó: $(tail -n 5 "$tmp/consola1.txt")"
fi

# --- El cierre de sesión de Windows, en la consola ---
# No llega como CTRL_LOGOFF_EVENT (eso es para los servicios) sino como WM_ENDSESSION a una
# ventana: la consola tiene una escondida para eso. Sin pantalla Wine no crea ventanas: corre en
# un Xvfb, con un wineserver que nace y muere con él, y la consola en una terminal, como arriba.
sesion_de_consola() {  # sesion_de_consola EXE FIN_DE_SESION SALIDA AVISO
  local exe=$1 fin=$2 salida=$3 aviso=$4 orden envoltura _
  wine cmd /c exit >/dev/null 2>&1
  printf -v orden '%q ' "$exe" --consola --solo-recibir
  script -q -e -c "exec wine $orden >$(printf '%q' "$salida") 2>&1" /dev/null </dev/null \
    >/dev/null 2>&1 &
  envoltura=$!
  for _ in $(seq 600); do grep -qF '(Ctrl+C para salir)' "$salida" 2>/dev/null && break; sleep 0.1; done
  wine "$fin" TomodiaVavoFinDeSesion </dev/null >"$aviso" 2>&1
  for _ in $(seq 300); do kill -0 "$envoltura" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$envoltura" 2>/dev/null; then
    echo "@ sigue viva" >>"$aviso"
    pkill -KILL -P "$envoltura"
    kill -KILL "$envoltura"
  fi
  wait "$envoltura"
  echo "@ estado: $?" >>"$aviso"
  wineserver -k
  wineserver -w
}
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
if bash "$raiz/scripts/xvfb.sh" -- bash -c "$(declare -f sesion_de_consola); sesion_de_consola \"\$@\"" \
  _ "$exe" "$tmp/fin_de_sesion.exe" "$tmp/sesion.txt" "$tmp/sesion-aviso.txt"; then
  comprobar "al cerrar la sesión de Windows la consola escribe su línea de cierre y da 0" \
    bash -c "grep -qx '@ WM_ENDSESSION: volvió' '$tmp/sesion-aviso.txt' &&
             grep -qx '@ estado: 0' '$tmp/sesion-aviso.txt' && grep -q 'cerrando…' '$tmp/sesion.txt'"
  comprobar "y no deja nada a medio escribir en la cola" \
    test -z "$(find "$base/estudios" -name '*.tmp' 2>/dev/null)"
else
  mal "no se pudo probar el cierre de sesión en la consola (Xvfb)"
fi

# --- Letras fuera de la página ANSI y rutas largas ---
# --config con «Łódź» (que la página ANSI de Europa occidental vuelve «Lódz») y una carpeta
# vigilada y una cola de más de 300 caracteres. El programa, una copia portátil en la carpeta de
# un usuario «Łukasz Żółć»: su carpeta base (el registro) es la suya, como lo sería
# %LOCALAPPDATA% con ese nombre de usuario.
portatil="$WINEPREFIX/drive_c/users/Łukasz Żółć/Escritorio/Tomodia"
mkdir -p "$portatil"
cp "$exe_compilado" "$portatil/tomodia-vavo.exe"
printf '%s\r\n' "[modo]" "entrada  = carpeta" >"$portatil/tomodia-zure.ini"
exe_instalado=$exe
exe='C:\users\Łukasz Żółć\Escritorio\Tomodia\tomodia-vavo.exe'
largo() {  # largo RAÍZ: una carpeta bajo RAÍZ (en drive_c) cuya ruta de Windows pasa los 300
  local d=$1 w  # caracteres
  for (( ; ; )); do
    w="C:${d#"$WINEPREFIX/drive_c"}"
    [ "${#w}" -gt 360 ] && break  # bytes en UTF-8: más de 300 caracteres
    d="$d/Paciente Łódź Ñandú 2026-08-21 estudio"
  done
  echo "$d"
}
# winepath corta en 260 caracteres: la ruta de Windows de lo que está en drive_c, a mano.
en_c() { local r=${1#"$WINEPREFIX/drive_c"}; echo "C:${r//\//\\}"; }
ini_raro="$WINEPREFIX/drive_c/Łódź/x.ini"
vigilada_larga=$(largo "$WINEPREFIX/drive_c/Biblioteca Żółć")
cola_larga=$(largo "$WINEPREFIX/drive_c/Cola Łódź")
mkdir -p "$(dirname "$ini_raro")" "$vigilada_larga"
generar_estudio "$tmp/estudio4"
cp "$tmp/estudio4"/*.dcm "$vigilada_larga/"
touch -d '-1 hour' "$vigilada_larga"/*.dcm
printf '%s\r\n' "[dicom]" "puerto   = $puerto" "quieto_s = 2" "[modo]" "entrada  = carpeta" \
  "activo   = si" "[carpeta]" "vigilar  = $(en_c "$vigilada_larga")" \
  "[avanzado]" "spool    = $(en_c "$cola_larga")" >"$ini_raro"
arrancar "$tmp/largas.txt" --consola --solo-recibir --config 'C:\Łódź\x.ini'
for _ in $(seq 300); do
  [ "$(find "$cola_larga" -name '*.dcm' 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.2
done
comprobar "--config 'C:\\Łódź\\x.ini' se lee tal cual (no se crea otro .ini)" \
  bash -c "! grep -q 'se creó' '$tmp/largas.txt' && [ ! -e '$WINEPREFIX/drive_c/Lódz' ]"
comprobar "una carpeta vigilada y una cola de más de 300 caracteres: se copia todo, byte a byte" \
  recibidos_iguales "$tmp/estudio4" "$cola_larga"
ctrl_c
comprobar "la copia portátil de «Łukasz Żółć» escribe su registro en su carpeta" \
  grep -q 'cerrando…' "$portatil/tomodia-zure.log"
exe=$exe_instalado

echo "Wine: $bien bien, $fallos fallaron"
[ "$fallos" -eq 0 ]
