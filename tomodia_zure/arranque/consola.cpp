// Lo que la consola muestra fuera del registro: la cabecera con los datos para el equipo, las
// direcciones de la red local y el resumen de --info.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/registro.hpp"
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

constexpr std::size_t ANCHO_RECUADRO = 56;
constexpr std::size_t ANCHO_ETIQUETA_INFO = 18;

void imprimir(std::string_view texto) {
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  std::fflush(stdout);
}

std::string repetir(std::string_view trozo, std::size_t n) {
  std::string r;
  r.reserve(trozo.size() * n);
  for (std::size_t i = 0; i < n; ++i) r.append(trozo);
  return r;
}

// Cuatro números de 0 a 255 separados por puntos, sin nada más.
std::optional<std::array<std::uint8_t, 4>> leer_ipv4(std::string_view texto) {
  std::array<std::uint8_t, 4> r{};
  std::size_t i = 0;
  for (int parte = 0; parte < 4; ++parte) {
    if (parte > 0) {
      if (i >= texto.size() || texto[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t ini = i;
    unsigned valor = 0;
    while (i < texto.size() && texto[i] >= '0' && texto[i] <= '9' && i - ini < 3) {
      valor = valor * 10 + static_cast<unsigned>(texto[i] - '0');
      ++i;
    }
    if (i == ini || valor > 255) return std::nullopt;
    r[static_cast<std::size_t>(parte)] = static_cast<std::uint8_t>(valor);
  }
  if (i != texto.size()) return std::nullopt;
  return r;
}

bool en_bloque(const std::array<std::uint8_t, 4>& ip, std::array<std::uint8_t, 4> red, int bits) {
  std::uint32_t a = (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) |
                    (std::uint32_t{ip[2]} << 8) | ip[3];
  std::uint32_t b = (std::uint32_t{red[0]} << 24) | (std::uint32_t{red[1]} << 16) |
                    (std::uint32_t{red[2]} << 8) | red[3];
  std::uint32_t mascara = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mascara) == (b & mascara);
}

// Bloques que no son públicos: RFC 1918, enlace local y los reservados (protocolos de la IETF,
// documentación, pruebas de rendimiento, uso futuro). 100.64.0.0/10 (espacio compartido de los
// proveedores) no cuenta: no es la red de la clínica.
bool es_privada(const std::array<std::uint8_t, 4>& ip) {
  struct Bloque {
    std::array<std::uint8_t, 4> red;
    int bits;
  };
  static constexpr Bloque BLOQUES[] = {
      {{10, 0, 0, 0}, 8},     {{172, 16, 0, 0}, 12},   {{192, 168, 0, 0}, 16},
      {{169, 254, 0, 0}, 16}, {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
      {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
      {{240, 0, 0, 0}, 4},
  };
  return std::any_of(std::begin(BLOQUES), std::end(BLOQUES),
                     [&](const Bloque& b) { return en_bloque(ip, b.red, b.bits); });
}

}  // namespace

std::vector<std::string> ips_locales_de(
    const std::optional<std::vector<std::string>>& resueltas,
    const std::function<std::optional<std::string>()>& sonda_udp) {
  std::vector<std::string> r;
  if (resueltas) {
    for (const auto& texto : *resueltas) {
      auto ip = leer_ipv4(texto);
      if (!ip || (*ip)[0] == 127 || !es_privada(*ip)) continue;
      if (std::find(r.begin(), r.end(), texto) != r.end()) continue;
      r.push_back(texto);
    }
  }
  if (r.empty() && sonda_udp) {
    if (auto propia = sonda_udp()) r.push_back(*propia);
  }
  return r;
}

std::vector<std::string> ips_locales() {
  std::string nombre = plataforma::nombre_del_equipo();
  std::optional<std::vector<std::string>> resueltas;
  if (!nombre.empty()) resueltas = plataforma::resolver_ipv4(nombre);
  return ips_locales_de(resueltas, [] { return plataforma::ipv4_de_salida("8.8.8.8", 80); });
}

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
  const std::vector<std::string> sin_ip = {"(no detectada — mira ipconfig)"};
  const auto& filas_ip = ips.empty() ? sin_ip : ips;
  for (std::size_t i = 0; i < filas_ip.size(); ++i)
    r += fila("  " + rellenar(i == 0 ? "IP" : "", 10) + "  " + C::p(C::LIMA, filas_ip[i]));
  r += fila("  Puerto      " + C::p(C::LIMA, std::to_string(puerto)));
  r += "  ╰" + raya + "╯\n";
  r += "\n";
  return r;
}

void cabecera(std::string_view ae_title, int puerto, std::string_view modo) {
  imprimir(texto_cabecera(ae_title, puerto, modo, ips_locales()));
}

std::string texto_info(const fs::path& spool) {
  std::vector<fs::path> archivos;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           spool, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2) && termina_en(utf8_de_ruta(it->path().filename()), ".dcm", true))
      archivos.push_back(it->path());
  }
  if (archivos.empty())
    return C::p(C::AMAR, "\n  Todavía no llegó nada a " + utf8_de_ruta(spool) + "\n") + "\n";

  std::sort(archivos.begin(), archivos.end());
  auto cab = leer_cabecera(archivos.front());
  auto valor = [&](std::string_view clave) -> std::string {
    if (!cab) return "?";
    auto t = cab->texto(clave);
    return t ? recortar(*t) : "?";
  };
  std::string uid = cab ? cab->sintaxis() : std::string();
  std::string sintaxis = "?";
  if (!uid.empty()) {
    std::string nombre = nombre_de_sintaxis(uid);
    sintaxis = (nombre.empty() ? std::string("desconocida") : nombre) + " (" + uid + ")";
  }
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
