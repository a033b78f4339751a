// Lo que la consola muestra fuera del log: la cabecera con los datos para el equipo y el
// resumen de --info.

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "tomodia_zure/arranque/consola.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

namespace zure {

namespace fs = std::filesystem;

const std::string_view LOGO =
    "\n"
    "   _____                      _  _         __   __\n"
    "  |_   _| ___  _ __   ___  __| |(_) __ _   \\ \\ / / __ _ __ __  ___\n"
    "    | |  / _ \\| '  \\ / _ \\/ _` || |/ _` |   \\ V / / _` |\\ V / / _ \\\n"
    "    |_|  \\___/|_|_|_|\\___/\\__,_||_|\\__,_|    \\_/  \\__,_| \\_/  \\___/\n";

namespace {

// Inner width of the box: the horizontal rules and the padded rows both use it, so a change here
// moves the borders and the content together.
constexpr std::size_t ANCHO_RECUADRO = 56;
constexpr std::size_t ANCHO_ETIQUETA_INFO = 18;

void imprimir(std::string_view texto) {
  plataforma::escribir(plataforma::Flujo::salida, texto);
}

// Takes a string rather than a char because "─" occupies three bytes in UTF-8; 56 copies reserve
// 168 bytes.
std::string repetir(std::string_view trozo, std::size_t n) {
  std::string r;
  r.reserve(trozo.size() * n);
  for (std::size_t i = 0; i < n; ++i) r.append(trozo);
  return r;
}

}  // namespace

std::string texto_cabecera(std::string_view ae_title, int puerto, std::string_view modo,
                           const std::vector<std::string>& ips) {
  const std::string raya = repetir("─", ANCHO_RECUADRO);
  auto fila = [](std::string_view contenido) {
    return "  │" + rellenar(contenido, ANCHO_RECUADRO) + "│\n";
  };
  std::string r;
  r += C::p(C::LIMA, LOGO);
  r += "\n";
  r += C::p(C::GRIS, "  v" + std::string(VERSION) + "   ·   " + std::string(modo));
  r += "\n\n";
  r += "  ╭" + raya + "╮\n";
  r += "  │" +
       C::p(C::NEG, rellenar("  Configura esto en el equipo → destinos DICOM", ANCHO_RECUADRO)) +
       "│\n";
  r += "  ├" + raya + "┤\n";
  r += fila("  AE Title    " + C::p(C::LIMA, ae_title));
  // Stands in for an empty address list, so the loop below still prints one row.
  const std::vector<std::string> sin_ip = {"(no detectada — mira ipconfig)"};
  const auto& filas_ip = ips.empty() ? sin_ip : ips;
  // Only the first row carries the label. The others pad ten blanks, so each address starts after
  // 14 columns (2 + 10 + 2), in line with the AE title and the port.
  for (std::size_t i = 0; i < filas_ip.size(); ++i)
    r += fila("  " + rellenar(i == 0 ? "IP" : "", 10) + "  " + C::p(C::LIMA, filas_ip[i]));
  r += fila("  Puerto      " + C::p(C::LIMA, std::to_string(puerto)));
  r += "  ╰" + raya + "╯\n";
  r += "\n";
  return r;
}

void cabecera(std::string_view ae_title, int puerto, std::string_view modo) {
  imprimir(texto_cabecera(ae_title, puerto, modo, plataforma::ips_locales()));
}

std::string texto_info(const fs::path& spool) {
  std::vector<fs::path> archivos;
  std::error_code ec;
  // Advancing with increment(ec) instead of ++ keeps a filesystem error from throwing: the walk
  // ends and the files already found still count. A spool that does not exist sets ec at once and
  // leaves the list empty.
  for (auto it = fs::recursive_directory_iterator(
           spool, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Separate from ec, so that failing to query one entry skips that entry and does not end the
    // walk.
    std::error_code ec2;
    if (it->is_regular_file(ec2) && termina_en(utf8_de_ruta(it->path().filename()), ".dcm", true))
      archivos.push_back(it->path());
  }
  if (archivos.empty())
    return C::p(C::AMAR, "\n  Todavía no llegó nada a " + utf8_de_ruta(spool) + "\n") + "\n";

  // Directory iteration has no guaranteed order; sorting makes front() the lowest path, so the
  // same queue gives the same summary. It is not necessarily the newest file.
  std::sort(archivos.begin(), archivos.end());
  auto cab = leer_cabecera(archivos.front());
  // Gives "?" both when the header could not be read and when it lacks the attribute, so every row
  // can be built without further checks.
  auto valor = [&](std::string_view clave) -> std::string {
    if (!cab) return "?";
    auto t = cab->texto(clave);
    return t ? recortar(*t) : "?";
  };
  std::string uid = cab ? cab->sintaxis() : std::string();
  // Stays "?" without a UID; a UID that has no known name is still shown, as "desconocida (UID)".
  std::string sintaxis = "?";
  if (!uid.empty()) {
    std::string nombre = nombre_de_sintaxis(uid);
    sintaxis = (nombre.empty() ? std::string("desconocida") : nombre) + " (" + uid + ")";
  }
  // Only the count covers the whole queue; the other rows describe the first file. Paired values
  // fall back separately, so a missing Columns gives "512 × ?".
  const std::pair<std::string_view, std::string> filas[] = {
      {"Archivos en cola", std::to_string(archivos.size())},
      {"Fabricante", valor("Manufacturer")},
      {"Modelo", valor("ManufacturerModelName")},
      {"Software", valor("SoftwareVersions")},
      {"Modalidad", valor("Modality")},
      {"Clase SOP", valor("SOPClassUID")},
      {"Sintaxis transf.", sintaxis},
      {"Comprimido", !uid.empty() && sintaxis_encapsulada(uid) ? "sí" : "no"},
      {"Matriz", valor("Rows") + " × " + valor("Columns")},
      {"Espaciado px", valor("PixelSpacing")},
      {"Grosor corte", valor("SliceThickness")},
      {"kVp / mA", valor("KVP") + " / " + valor("XRayTubeCurrent")},
      {"Paciente", valor("PatientName")},
      {"ID paciente", valor("PatientID")},
  };
  std::string r = "\n";
  for (const auto& [etiqueta, texto] : filas)
    r += "  " + C::p(C::GRIS, rellenar(etiqueta, ANCHO_ETIQUETA_INFO)) + " " + texto + "\n";
  r += "\n";
  return r;
}

void mostrar_info(const fs::path& spool) {
  imprimir(texto_info(spool));
}

}  // namespace zure
