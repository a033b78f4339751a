#!/usr/bin/python3
"""El resumen de una corrida de pruebas bajo Wine: lo que se saltó con su motivo, lo que falló y
las cuentas. Lee, de la carpeta de registros, `estados` (una línea «estado nombre» por programa o
parte) y los nombre.xml: los de GoogleTest (--gtest_output=xml) o los de Qt Test (-o …,junitxml).

Uso: resumen.py CARPETA TITULO    (sale con 1 si algo falló)
"""

import os
import sys
import xml.etree.ElementTree as ET

carpeta, titulo = sys.argv[1], sys.argv[2]
estados = {}
for linea in open(os.path.join(carpeta, "estados")):
    estado, nombre = linea.split()
    estados[nombre] = int(estado)
bien = mal = saltadas = 0
fallas, saltos = [], []
for nombre in sorted(estados):
    xml = os.path.join(carpeta, nombre + ".xml")
    if not os.path.exists(xml):
        fallas.append(f"{nombre}: terminó con {estados[nombre]} sin resultados (ver {nombre}.txt)")
        continue
    try:
        casos = list(ET.parse(xml).iter("testcase"))
    except ET.ParseError:
        fallas.append(f"{nombre}: resultados a medias, terminó con {estados[nombre]} (ver {nombre}.txt)")
        continue
    for caso in casos:
        que = f"{caso.get('classname')}.{caso.get('name')}"
        if caso.find("failure") is not None or caso.find("error") is not None:
            mal += 1
            fallas.append(f"{que} ({nombre}.txt)")
        elif caso.get("result") == "skipped" or caso.find("skipped") is not None:
            saltadas += 1
            motivo = caso.find("skipped")
            texto = (motivo.get("message") or motivo.text or "") if motivo is not None else ""
            saltos.append(f"{que}: {texto.strip().splitlines()[-1] if texto.strip() else ''}")
        # GoogleTest marca lo que corrió con status="run"; Qt Test no pone status.
        elif caso.get("status") in ("run", None):
            bien += 1
    if estados[nombre] != 0 and not any(nombre in f for f in fallas):
        fallas.append(f"{nombre}: terminó con {estados[nombre]} (ver {nombre}.txt)")
for s in saltos:
    print("  ↷ " + s)
for f in fallas:
    print("  ✗ " + f)
print(f"{titulo}: {bien} bien, {mal} fallaron, {saltadas} saltadas")
sys.exit(1 if fallas else 0)
