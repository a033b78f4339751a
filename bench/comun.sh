# Para las mediciones que corren el programa de verdad. Se incluye con `source`.

# Un puerto TCP libre en esta máquina ahora (51112 si no se puede saber).
puerto_libre() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' \
    2>/dev/null || echo 51112
}

# Un tomodia-zure.ini que lleva directo al motor: credencial, modo DICOM en el puerto dado,
# sincronización encendida, y la nube y el manifiesto de versiones en un puerto cerrado de esta
# máquina (nada sale de aquí: sin `url_actualizaciones`, la ventana preguntaría a la dirección de
# verdad).
#   ini_de_medicion ARCHIVO PUERTO [COLA]
ini_de_medicion() {
  local archivo=$1 puerto=$2 cola=${3:-}
  mkdir -p "$(dirname "$archivo")"
  {
    printf '[cuenta]\napi_key = tmd_test_medicion\napi_url = https://127.0.0.1:9/api/v1\n'
    printf '[dicom]\npuerto = %s\n' "$puerto"
    printf '[modo]\nentrada = dicom\nactivo = si\n'
    printf '[avanzado]\nurl_actualizaciones = https://127.0.0.1:9/ultima.json\n'
    if [ -n "$cola" ]; then printf 'spool = %s\n' "$cola"; fi
  } >"$archivo"
}
