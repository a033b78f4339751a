/*
 * Turns identifiers and folder paths into stable text, and keeps a two-line note inside a study
 * folder. Writing a note creates the folder and puts the patient first and the origin second.
 * Reading relies on that order alone, after checking the UTF-8 and splitting lines with the
 * helpers in texto.cpp.
 */
#include "tomodia_zure/spool.hpp"

#include <algorithm>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

std::string nombre_seguro(std::string_view texto) {
  std::string r(texto);
  for (char& c : r) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  // A name made only of dots, such as "..", passes the filter above but would mean the current or
  // parent folder. all_of is also true for an empty string, so that becomes "_" too.
  if (std::all_of(r.begin(), r.end(), [](char c) { return c == '.'; })) r = "_";
  return r;
}

std::string texto_de_origen(const fs::path& carpeta) {
  fs::path p = carpeta.lexically_normal();
  p.make_preferred();
  std::string t = utf8_de_ruta(p);
  while (t.size() > 1 && (t.back() == '/' || t.back() == '\\')) {
    // La raíz de una unidad ("C:\") conserva su separador.
    if (t.size() == 3 && t[1] == ':') break;
    t.pop_back();
  }
  return t;
}

void escribir_ficha(const fs::path& carpeta, std::string_view paciente, std::string_view origen) {
  try {
    std::error_code ec;
    // With ec, a filesystem error here does not throw, and the write is still attempted.
    fs::create_directories(carpeta, ec);
    std::string texto;
    texto.append(paciente).append(FIN_DE_LINEA).append(origen).append(FIN_DE_LINEA);
    escribir_de_una_vez(carpeta / FICHA, texto);
  } catch (...) {
    // La ficha solo sirve para mostrar: un fallo no detiene nada.
  }
}

std::pair<std::string, std::string> leer_ficha(const fs::path& carpeta) {
  auto contenido = leer_archivo(carpeta / FICHA);
  if (!contenido || !es_utf8_valido(*contenido)) return {};
  auto lineas = dividir_lineas(*contenido);
  std::pair<std::string, std::string> r;
  if (!lineas.empty()) r.first = lineas[0];
  if (lineas.size() > 1) r.second = lineas[1];
  return r;
}

std::vector<EstudioQuieto> estudios_quietos(const fs::path&, double, double) { return {}; }

}  // namespace zure
