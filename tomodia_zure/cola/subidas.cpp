#include "tomodia_zure/cola/subidas.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXTENSION = ".txt";
// Una clave más larga que esto (un StudyInstanceUID fuera de norma) se nombra por su resumen: el
// nombre del archivo tiene que caber en cualquier sistema.
constexpr std::size_t MAX_CLAVE_COMO_NOMBRE = 120;

fs::path archivo_de(const fs::path& carpeta, const std::string& clave) {
  if (clave.size() <= MAX_CLAVE_COMO_NOMBRE) return carpeta / (clave + std::string(EXTENSION));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(MemoriaDeLaCola::resumen(clave)));
  return carpeta / ("largo-" + std::string(hex) + std::string(EXTENSION));
}

// Con más anotaciones que el tope, se borran las de los estudios que subieron hace más tiempo.
void podar(const fs::path& carpeta) {
  std::vector<std::pair<fs::file_time_type, fs::path>> todas;
  std::error_code ec;
  for (fs::directory_iterator it(carpeta, ec), fin; !ec && it != fin; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    todas.emplace_back(it->last_write_time(e2), it->path());
  }
  if (todas.size() <= MAX_ESTUDIOS_ANOTADOS) return;
  std::sort(todas.begin(), todas.end());
  for (std::size_t i = 0; i < todas.size() - MAX_ESTUDIOS_ANOTADOS; ++i)
    fs::remove(todas[i].second, ec);
}

}  // namespace

fs::path carpeta_de_subidas(const fs::path& registro) {
  return registro.parent_path() / "subidos-cortes";
}

std::vector<CorteSubido> cortes_a_anotar(const std::vector<fs::path>& archivos) {
  std::vector<CorteSubido> r;
  r.reserve(archivos.size());
  for (const auto& a : archivos) {
    std::error_code ec;
    auto bytes = fs::file_size(a, ec);
    if (ec) continue;
    r.push_back({utf8_de_ruta(a.stem()), bytes});
  }
  return r;
}

void anotar_cortes_subidos(const fs::path& carpeta, const std::string& clave,
                           const std::vector<CorteSubido>& cortes) {
  if (cortes.empty()) return;
  try {
    fs::create_directories(carpeta);
    std::string texto;
    for (const auto& c : cortes)
      texto.append(c.nombre).append("\t").append(std::to_string(c.bytes)).append(FIN_DE_LINEA);
    const fs::path archivo = archivo_de(carpeta, clave);
    // Un agregado cortado deja la última línea sin final: la nueva no debe pegarse a ella.
    if (auto antes = leer_archivo(archivo);
        antes && !antes->empty() && antes->back() != '\n' && antes->back() != '\r')
      texto.insert(0, FIN_DE_LINEA);
    agregar_al_final(archivo, texto);
    podar(carpeta);
  } catch (const fs::filesystem_error& e) {
    log().error(C::p(C::ROJO, "✗ no se pudo anotar qué cortes de " + clave +
                                  " subieron: " + e.code().message()));
  }
}

std::optional<std::map<std::string, std::uint64_t>> cortes_subidos(const fs::path& carpeta,
                                                                   const std::string& clave) {
  auto texto = leer_archivo(archivo_de(carpeta, clave));
  if (!texto) return std::nullopt;
  std::map<std::string, std::uint64_t> r;
  for (const auto& linea : dividir_lineas(*texto)) {
    auto tab = linea.rfind('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::uint64_t bytes = 0;
    const char* ini = linea.data() + tab + 1;
    const char* fin = linea.data() + linea.size();
    // Una línea cortada a medio escribir no cuenta: ese corte se toma de nuevo, a lo sumo una vez.
    if (auto [p, ec] = std::from_chars(ini, fin, bytes); ec != std::errc() || p != fin) continue;
    r[linea.substr(0, tab)] = bytes;
  }
  return r;
}

}  // namespace zure
