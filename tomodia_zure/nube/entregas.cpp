/*
 * Keeps two small tab-separated text files in a study's folder, so that an upload that was cut
 * short can resume or finish its cleanup. One holds the URLs and fingerprint of a ZIP that was
 * sent and still has to be processed; the other lists the entries already acknowledged. Writers
 * and readers share the same line format, and a line that doesn't fit it is skipped instead of
 * failing the whole read. The file's own state is compared with those entries in two ways: by
 * time, without reading the contents, or by CRC, ignoring the time.
 */
#include "tomodia_zure/nube/entregas.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::_nube {

namespace fs = std::filesystem;

namespace {

// FNV-1a de 64 bits: alcanza para distinguir dos ZIP del mismo estudio; no es una defensa
// contra nadie.
std::uint64_t fnv(std::uint64_t h, std::string_view t) {
  for (unsigned char c : t) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string linea_de(const EntradaDeZip& e) {
  return fmt::format("{}\t{}\t{:08x}\t{}", e.nombre, e.tamano, e.crc, e.hora);
}

// Returns at least one field, and keeps empty ones: "visor\t" gives two fields, the second empty,
// so the callers' checks on the field count still hold for a blank value.
std::vector<std::string> campos(const std::string& linea) {
  std::vector<std::string> r;
  std::size_t i = 0;
  for (;;) {
    auto fin = linea.find('\t', i);
    r.push_back(linea.substr(i, fin == std::string::npos ? std::string::npos : fin - i));
    if (fin == std::string::npos) return r;
    i = fin + 1;
  }
}

// Una URL con un salto de línea o un tabulador no es una URL; así no corre los campos.
std::string una_linea(std::string t) {
  std::replace_if(
      t.begin(), t.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return t;
}

}  // namespace

// The time is left out, so the same contents with other timestamps give the same fingerprint. The
// order of the entries does count. An empty list gives "0-cbf29ce484222325", the hash's starting
// value.
std::string huella_de(const std::vector<EntradaDeZip>& entradas) {
  std::uint64_t h = 14695981039346656037ull;
  for (const auto& e : entradas)
    h = fnv(h, fmt::format("{}\t{}\t{:08x}\n", e.nombre, e.tamano, e.crc));
  return fmt::format("{}-{:016x}", entradas.size(), h);
}

std::optional<Envio> leer_envio(const fs::path& carpeta) {
  auto texto = leer_archivo(carpeta / ENVIO);
  if (!texto) return std::nullopt;
  Envio e;
  for (const auto& l : dividir_lineas(*texto)) {
    auto c = campos(l);
    if (c.size() != 2) continue;
    if (c[0] == "procesar") e.process_url = c[1];
    if (c[0] == "visor") e.viewer_url = c[1];
    if (c[0] == "zip") e.huella = c[1];
  }
  // Resuming needs the URL to call and the fingerprint to match against the ZIP; a missing viewer
  // URL is tolerated.
  if (e.process_url.empty() || e.huella.empty()) return std::nullopt;
  return e;
}

void escribir_envio(const fs::path& carpeta, const Envio& e) {
  std::string t;
  t.append("procesar\t").append(una_linea(e.process_url)).append(FIN_DE_LINEA);
  t.append("visor\t").append(una_linea(e.viewer_url)).append(FIN_DE_LINEA);
  t.append("zip\t").append(e.huella).append(FIN_DE_LINEA);
  escribir_privado_de_una_vez(carpeta / ENVIO, t);
}

void borrar_envio(const fs::path& carpeta) {
  std::error_code ec;
  fs::remove(carpeta / ENVIO, ec);  // si no está, mejor
}

std::vector<EntradaDeZip> leer_entregados(const fs::path& carpeta) {
  std::vector<EntradaDeZip> r;
  auto texto = leer_archivo(carpeta / ENTREGADOS);
  if (!texto) return r;
  for (const auto& l : dividir_lineas(*texto)) {
    auto c = campos(l);
    if (c.size() != 4 || c[0].empty()) continue;
    try {
      EntradaDeZip e;
      e.nombre = c[0];
      e.tamano = std::stoull(c[1]);
      // Base 16 undoes the {:08x} of linea_de: "0000001f" reads back as 31.
      e.crc = static_cast<std::uint32_t>(std::stoul(c[2], nullptr, 16));
      e.hora = std::stoll(c[3]);
      r.push_back(std::move(e));
    } catch (const std::exception&) {
      // Una línea cortada por un apagón: esa entrada no cuenta como entregada, y a lo sumo se
      // vuelve a mandar.
    }
  }
  return r;
}

void anotar_entregados(const fs::path& carpeta, const std::vector<EntradaDeZip>& entradas) {
  auto todas = leer_entregados(carpeta);
  std::size_t antes = todas.size();
  // The search covers entries added in this same loop, so repeats within the input collapse too.
  for (const auto& e : entradas)
    if (std::find(todas.begin(), todas.end(), e) == todas.end()) todas.push_back(e);
  // With nothing new the file is left alone, but if it doesn't exist yet it is created, even
  // empty.
  if (todas.size() == antes && fs::exists(carpeta / ENTREGADOS)) return;
  std::string t;
  for (const auto& e : todas) t.append(linea_de(e)).append(FIN_DE_LINEA);
  escribir_de_una_vez(carpeta / ENTREGADOS, t);
}

std::optional<EntradaDeZip> entrada_de_archivo(const fs::path& archivo) {
  std::error_code ec;
  EntradaDeZip e;
  e.nombre = utf8_de_ruta(archivo.filename());
  e.tamano = fs::file_size(archivo, ec);
  // On failure file_size returns a huge value, not zero, so the error is checked before the entry
  // is used.
  if (ec) return std::nullopt;
  auto hora = fs::last_write_time(archivo, ec);
  if (ec) return std::nullopt;
  // Como la escribe el ZIP: segundos enteros, nunca antes de la época.
  e.hora = std::max<std::int64_t>(
      static_cast<std::int64_t>(static_cast<std::time_t>(segundos_epoch(hora))), 0);
  return e;
}

// The CRC is not compared because entrada_de_archivo doesn't compute it.
bool es_el_mismo(const EntradaDeZip& archivo, const EntradaDeZip& entrada) {
  return archivo.nombre == entrada.nombre && archivo.tamano == entrada.tamano &&
         archivo.hora == entrada.hora;
}

// The time is ignored: a file received again with identical bytes still counts as delivered.
bool ya_entregada(const EntradaDeZip& entrada, const std::vector<EntradaDeZip>& entregados) {
  return std::any_of(entregados.begin(), entregados.end(), [&](const EntradaDeZip& e) {
    return e.nombre == entrada.nombre && e.tamano == entrada.tamano && e.crc == entrada.crc;
  });
}

}  // namespace zure::_nube
