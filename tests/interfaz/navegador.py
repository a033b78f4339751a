#!/usr/bin/python3
"""Abre la página de confirmación en el Chromium de Debian, sin pantalla, como la abriría la
persona en su navegador, y aprieta «Conectar este equipo».

El certificado del servicio local es de una CA de prueba hecha al arrancarlo. Antes de abrir nada
se verifica contra esa CA (con el nombre del servidor), y a Chromium se le fija exactamente esa
clave (SPKI): cualquier otro certificado lo rechaza igual que siempre.

    navegador.py --url https://127.0.0.1:PUERTO/es/vincular?c=CODIGO --ca ca.pem
"""

import argparse
import base64
import hashlib
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
BOTON = "Conectar este equipo"


def spki_verificado(url, ca):
    """El SHA-256 en base64 de la clave pública del certificado que presenta el servidor, después
    de verificarlo contra `ca`."""
    partes = urllib.parse.urlsplit(url)
    contexto = ssl.create_default_context(cafile=ca)
    with socket.create_connection((partes.hostname, partes.port or 443), timeout=10) as s:
        with contexto.wrap_socket(s, server_hostname=partes.hostname) as t:
            der = t.getpeercert(binary_form=True)
    publica = subprocess.run(["openssl", "x509", "-inform", "DER", "-pubkey", "-noout"],
                             input=der, capture_output=True, check=True).stdout
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"],
                          input=publica, capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(spki).digest()).decode()


def main():
    argumentos = argparse.ArgumentParser()
    argumentos.add_argument("--url", required=True)
    argumentos.add_argument("--ca", required=True)
    a = argumentos.parse_args()

    pin = spki_verificado(a.url, a.ca)
    with tempfile.TemporaryDirectory(prefix="chromium-") as perfil:
        opciones = webdriver.ChromeOptions()
        opciones.binary_location = CHROMIUM
        for o in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                  "--no-default-browser-check", "--user-data-dir=" + perfil,
                  "--ignore-certificate-errors-spki-list=" + pin):
            opciones.add_argument(o)
        # Como root, Chromium no arranca con su sandbox; como cualquier otro usuario, sí.
        if os.geteuid() == 0:
            opciones.add_argument("--no-sandbox")
        navegador = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opciones)
        try:
            navegador.set_page_load_timeout(30)
            navegador.get(a.url)
            boton = WebDriverWait(navegador, 30).until(EC.element_to_be_clickable(
                (By.XPATH, "//button[normalize-space()='%s']" % BOTON)))
            boton.click()
            # El click lleva a otra página: el cuerpo que se encontró puede ya no estar al leerlo.
            WebDriverWait(navegador, 30, ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda d: "quedó conectado" in d.find_element(By.TAG_NAME, "body").text)
            print("aprobado:", navegador.find_element(By.TAG_NAME, "body").text.strip())
        finally:
            navegador.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
