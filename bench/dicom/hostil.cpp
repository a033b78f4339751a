// Los casos hostiles de la medición de bench/dicom/medir.sh: los manda por la red con el emisor
// escrito a mano de las pruebas (no lee lo que manda) o los escribe como archivo.
//   dicom-hostil red <puerto> <caso>       imprime "estado demora_ms bytes_mandados"
//   dicom-hostil archivo <caso> <ruta>     el mismo conjunto de datos en un archivo PS3.10
// Casos: anidado (100.000 niveles), elemento-4gb (un mensaje de 4 MB que infla a 4 GB),
// ceros-16mb, ceros-64mb, ceros-256mb (16, 65 y 261 KB comprimidos), normal.

#include <cstdio>
#include <cstring>
#include <string>

#include "comun/dicom_prueba.hpp"
#include "comun/envio_crudo.hpp"
#include "comun/utilidades.hpp"

namespace {

struct Conjunto {
  std::string sintaxis;
  std::string bytes;
};

bool armar(const std::string& caso, const prueba::Instancia& i, Conjunto& c) {
  using namespace prueba;
  c.sintaxis = std::string(SINTAXIS_DEFLATE);
  if (caso == "anidado") {
    c.sintaxis = std::string(SINTAXIS_EXPLICITA);
    c.bytes = conjunto_con(i, secuencias_anidadas(100000));
  } else if (caso == "elemento-4gb") {
    c.bytes = bomba_comprimida(i, 0xFFFFFFF0u, true);
  } else if (caso == "ceros-16mb") {
    c.bytes = bomba_comprimida(i, 16u << 20, false);
  } else if (caso == "ceros-64mb") {
    c.bytes = bomba_comprimida(i, 64u << 20, false);
  } else if (caso == "ceros-256mb") {
    c.bytes = bomba_comprimida(i, 256u << 20, false);
  } else if (caso == "normal") {
    c.bytes = bomba_comprimida(i, 1024, true);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: dicom-hostil red <puerto> <caso> | archivo <caso> <ruta>\n");
    return 2;
  }
  prueba::Instancia i;
  i.estudio = prueba::uid_nuevo();
  i.instancia = prueba::uid_nuevo();
  Conjunto c;
  bool red = std::strcmp(argv[1], "red") == 0;
  if (!armar(red ? argv[3] : argv[2], i, c)) {
    std::fprintf(stderr, "caso desconocido\n");
    return 2;
  }
  if (!red) {
    prueba::escribir(argv[3], prueba::archivo_ps10(i, c.sintaxis, c.bytes));
    return 0;
  }
  prueba::EnvioCrudo e;
  e.clase = i.clase;
  e.instancia = i.instancia;
  e.sintaxis = c.sintaxis;
  e.conjunto = c.bytes;
  e.espera = std::chrono::seconds(600);
  auto r = prueba::enviar_crudo(std::stoi(argv[2]), e);
  if (r.estado) {
    std::printf("0x%04X %lld %zu\n", *r.estado, static_cast<long long>(r.demora.count()),
                c.bytes.size());
  } else {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    std::printf("sin-respuesta %lld %zu\n", static_cast<long long>(r.demora.count()),
                c.bytes.size());
  }
  return 0;
}
