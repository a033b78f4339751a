#!/usr/bin/python3
"""El lanzador de programas de Linux para las pruebas de Windows bajo Wine.

Wine arranca un ELF desde CreateProcess, pero no devuelve su estado de salida ni su salida de
error, y no lo puede terminar. Las pruebas de Windows (tests/comun/utilidades_windows.cpp) le
piden aquí cada programa de Linux (storescu, el servicio local, bash…) por una conexión TCP en
127.0.0.1, y lo reciben de vuelta: el pid, la salida, el error y el estado.

Cada mensaje es un byte de tipo, el largo en cuatro bytes (big endian) y los datos.
  De la prueba: 'a' un argumento, 'e' una variable "NOMBRE=valor", 'q' una variable que se quita,
  'c' la carpeta, 'i' la entrada (sin él, /dev/null), 'g' arrancar; después, 's' una señal.
  Del lanzador: 'p' el pid, o 'f' por qué no arrancó; 'o' salida, 'r' error, 'x' el estado
  (negativo: la señal que lo terminó).
Si la prueba cierra la conexión (o muere) antes del final, el grupo del proceso recibe SIGKILL.

Las rutas de Windows de los argumentos, de la carpeta y de los valores del entorno ("Z:\\tmp\\x",
también detrás de un "=") pasan a ser las de Linux, por las unidades del prefijo de Wine.

Uso: lanzador.py ARCHIVO_DEL_PUERTO   (escribe ahí el puerto y atiende hasta que lo maten)
"""

import os
import re
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading

UNIDADES = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "dosdevices")
RUTA = re.compile(r"([A-Za-z]):[\\/]")


def de_windows(texto):
    """La ruta de Linux de una ruta de Windows; cualquier otro texto, igual."""
    for corte in (0, texto.find("=") + 1):
        m = RUTA.match(texto, corte)
        if m:
            raiz = os.path.realpath(os.path.join(UNIDADES, m.group(1).lower() + ":"))
            resto = texto[m.end():].replace("\\", "/")
            return texto[:corte] + os.path.join(raiz, resto)
    return texto


def recibir(s, n):
    datos = b""
    while len(datos) < n:
        trozo = s.recv(n - len(datos))
        if not trozo:
            return None
        datos += trozo
    return datos


def mensaje(s):
    cabecera = recibir(s, 5)
    if cabecera is None:
        return None
    tipo, largo = struct.unpack(">cI", cabecera)
    datos = recibir(s, largo) if largo else b""
    return None if datos is None else (tipo, datos)


class Atencion(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        candado = threading.Lock()

        def mandar(tipo, datos):
            with candado:
                try:
                    s.sendall(struct.pack(">cI", tipo, len(datos)) + datos)
                except OSError:
                    pass

        args, poner, quitar, carpeta, entrada = [], {}, [], None, None
        while True:
            m = mensaje(s)
            if m is None:
                return
            tipo, datos = m
            texto = datos.decode("utf-8", "surrogateescape")
            if tipo == b"a":
                args.append(de_windows(texto))
            elif tipo == b"e":
                nombre, _, valor = texto.partition("=")
                poner[nombre] = de_windows(valor)
            elif tipo == b"q":
                quitar.append(texto)
            elif tipo == b"c":
                carpeta = de_windows(texto)
            elif tipo == b"i":
                entrada = (entrada or b"") + datos
            elif tipo == b"g":
                break
        entorno = dict(os.environ)
        for nombre in quitar:
            entorno.pop(nombre, None)
        entorno.update(poner)
        try:
            p = subprocess.Popen(args, cwd=carpeta, env=entorno, start_new_session=True,
                                 stdin=subprocess.PIPE if entrada is not None else subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            mandar(b"f", str(e).encode())
            return
        mandar(b"p", str(p.pid).encode())

        def pasar(flujo, tipo):
            for trozo in iter(lambda: os.read(flujo.fileno(), 65536), b""):
                mandar(tipo, trozo)

        lectores = [threading.Thread(target=pasar, args=(p.stdout, b"o"), daemon=True),
                    threading.Thread(target=pasar, args=(p.stderr, b"r"), daemon=True)]
        for t in lectores:
            t.start()
        if entrada is not None:
            def escribir():
                try:
                    p.stdin.write(entrada)
                    p.stdin.close()
                except OSError:
                    pass
            threading.Thread(target=escribir, daemon=True).start()

        def ordenes():
            while True:
                m = mensaje(s)
                if m is None:
                    break
                if m[0] == b"s" and p.poll() is None:
                    try:
                        os.kill(p.pid, int(m[1]))
                    except OSError:
                        pass
            # La prueba se fue: nada de lo que arrancó queda vivo.
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass

        control = threading.Thread(target=ordenes, daemon=True)
        control.start()
        estado = p.wait()
        # Lo último que escribió puede estar en camino; un nieto con la tubería abierta no se
        # espera para siempre.
        for t in lectores:
            t.join(2)
        mandar(b"x", str(estado).encode())
        control.join()


class Servidor(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    servidor = Servidor(("127.0.0.1", 0), Atencion)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(servidor.server_address[1]))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    servidor.serve_forever()


if __name__ == "__main__":
    main()
