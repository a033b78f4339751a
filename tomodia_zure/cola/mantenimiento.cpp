#include "tomodia_zure/cola/mantenimiento.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/listado.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXTENSION_ZIP = ".zip";
constexpr double SEGUNDOS_POR_DIA = 86400.0;
// Tope de nombres "-n" que se prueban en descartados/ antes de dejar la carpeta donde está.
constexpr int MAX_SUFIJO = 100000;

bool por_nombre(const EntradaDeCarpeta& a, const EntradaDeCarpeta& b) {
  return a.nombre < b.nombre;
}

// Entradas de la carpeta en orden ascendente de nombre.
std::vector<EntradaDeCarpeta> listar_en_orden(const fs::path& carpeta, Datos datos,
                                              std::error_code& ec) {
  auto entradas = listar_carpeta(carpeta, datos, ec);
  std::sort(entradas.begin(), entradas.end(), por_nombre);
  return entradas;
}

bool es_carpeta_de_estudio(const EntradaDeCarpeta& e) {
  return e.tipo == TipoDeEntrada::carpeta && e.nombre != DESCARTADOS;
}

// Una clave que llega de afuera no puede salir de la cola: nada de separadores ni "." / "..".
bool es_nombre_simple(std::string_view nombre) {
  return !nombre.empty() && nombre != "." && nombre != ".." &&
         nombre.find_first_of("/\\") == std::string_view::npos;
}

// Mueve spool/<nombre> a descartados/ con el primer nombre libre y le pone la hora de ahora, para
// que su edad allí cuente desde que se descartó. false si no se pudo: la carpeta queda donde está.
bool mover_a_descartados(const fs::path& spool, const std::string& nombre) {
  const fs::path origen = spool / ruta_de_utf8(nombre);
  const fs::path carpeta = spool / DESCARTADOS;
  std::error_code ec;
  fs::create_directory(carpeta, ec);
  if (ec) return false;
  for (int n = 1; n <= MAX_SUFIJO; ++n) {
    std::string libre = n == 1 ? nombre : nombre + "-" + std::to_string(n);
    fs::path destino = carpeta / ruta_de_utf8(libre);
    auto st = fs::symlink_status(destino, ec);
    if (fs::exists(st)) continue;
    fs::rename(origen, destino, ec);
    if (!ec) {
      poner_hora_de_ahora(destino);
      return true;
    }
    // Alguien tomó ese nombre entre la consulta y el movimiento: el siguiente.
    if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) continue;
    return false;
  }
  return false;
}

// Un campo del historial no puede partir la línea ni correr los otros campos.
std::string campo_de_historial(std::string_view texto) {
  std::string r(texto);
  std::replace_if(
      r.begin(), r.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return r;
}

std::string fecha_local_de_ahora() {
  std::tm local = plataforma::hora_local(std::time(nullptr));
  std::array<char, 32> b{};
  auto n = std::strftime(b.data(), b.size(), "%Y-%m-%d %H:%M", &local);
  return std::string(b.data(), n);
}

// true si el archivo existe y no termina en fin de línea (un agregado anterior quedó cortado).
bool ultima_linea_abierta(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary | std::ios::ate);
  if (!f || f.tellg() <= 0) return false;
  f.seekg(-1, std::ios::end);
  char c = '\n';
  f.get(c);
  return f && c != '\n' && c != '\r';
}

}  // namespace

int descartar_cola(const fs::path& spool, const std::optional<std::string>& solo) {
  std::error_code ec;
  auto entradas = listar_en_orden(spool, Datos::ninguno, ec);
  if (ec) return 0;
  const bool simple = !solo || es_nombre_simple(*solo);
  int movidos = 0;
  for (const auto& e : entradas) {
    if (!es_carpeta_de_estudio(e) || (solo && e.nombre != *solo)) continue;
    if (mover_a_descartados(spool, e.nombre)) ++movidos;
  }
  if (solo) {
    if (simple) fs::remove(spool / ruta_de_utf8(*solo + std::string(EXTENSION_ZIP)), ec);
    EST.descartado(*solo, movidos);
  } else {
    for (const auto& e : entradas)
      if (e.tipo == TipoDeEntrada::archivo && termina_en(e.nombre, EXTENSION_ZIP))
        fs::remove(spool / ruta_de_utf8(e.nombre), ec);
    EST.descartada_la_cola();
  }
  return movidos;
}

int descartar_ajenos(const fs::path& spool, std::string_view origen_valido) {
  std::error_code ec;
  auto entradas = listar_en_orden(spool, Datos::ninguno, ec);
  if (ec) return 0;
  int movidos = 0;
  for (const auto& e : entradas) {
    if (!es_carpeta_de_estudio(e)) continue;
    if (leer_ficha(spool / ruta_de_utf8(e.nombre)).second == origen_valido) continue;
    movidos += descartar_cola(spool, e.nombre);
  }
  return movidos;
}

int limpiar_descartados(const fs::path& spool, int dias, double ahora) {
  if (ahora < 0) ahora = ahora_epoch();
  const fs::path carpeta = spool / DESCARTADOS;
  std::error_code ec;
  auto entradas = listar_en_orden(carpeta, Datos::de_todo, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) throw fs::filesystem_error("no se pudo listar los estudios descartados", carpeta, ec);
  const double limite = ahora - dias * SEGUNDOS_POR_DIA;
  int borrados = 0;
  for (const auto& e : entradas) {
    if (e.tipo != TipoDeEntrada::carpeta || e.modificado > limite) continue;
    fs::remove_all(carpeta / ruta_de_utf8(e.nombre), ec);
    if (!ec) ++borrados;
  }
  return borrados;
}

std::uint64_t tamano_de_la_cola(const fs::path& spool) {
  std::error_code ec;
  std::uint64_t total = 0;
  for (const auto& e : listar_carpeta(spool, Datos::de_archivos, ec)) {
    if (e.tipo == TipoDeEntrada::archivo)
      total += e.tamano;
    else if (es_carpeta_de_estudio(e))
      total += tamano_de_carpeta(spool / ruta_de_utf8(e.nombre));
  }
  return total;
}

std::uint64_t espacio_libre(const fs::path& ruta) {
  std::error_code ec;
  auto info = fs::space(ruta, ec);
  auto libres = plataforma::bytes_libres(info);
  if (ec || libres == static_cast<std::uintmax_t>(-1)) return 0;
  return static_cast<std::uint64_t>(libres);
}

LugarEnLaCola lugar_en_la_cola(const fs::path& spool, std::uint64_t bytes, std::uint64_t piso) {
  fs::path p = spool;
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
  LugarEnLaCola r;
  r.libre = espacio_libre(p);
  if (r.libre == 0) return r;
  r.cabe = r.libre >= piso && bytes <= r.libre - piso;
  return r;
}

std::string peso_legible(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  static constexpr std::array<std::string_view, 6> UNIDADES = {"B", "KB", "MB", "GB", "TB", "PB"};
  auto valor = static_cast<double>(bytes);
  std::size_t u = 0;
  while (valor >= 1024 && u + 1 < UNIDADES.size()) {
    valor /= 1024;
    ++u;
  }
  // to_chars redondea el valor binario exacto (las mitades al par) y no depende de la
  // configuración regional, que en la ventana podría cambiar el punto por una coma.
  std::array<char, 64> b{};
  int decimales = (u > 0 && valor < 10) ? 1 : 0;
  auto [fin, error] =
      std::to_chars(b.data(), b.data() + b.size(), valor, std::chars_format::fixed, decimales);
  if (error != std::errc()) return "0 B";
  std::string r(b.data(), fin);
  r.append(" ").append(UNIDADES[u]);
  return r;
}

std::set<std::string> cargar_registro(const fs::path& registro) {
  std::set<std::string> claves;
  auto contenido = leer_archivo(registro);
  if (!contenido) return claves;
  for (const auto& linea : dividir_lineas(*contenido)) {
    auto clave = recortar(linea);
    if (!clave.empty()) claves.insert(std::move(clave));
  }
  return claves;
}

void anotar_en_registro(const fs::path& registro, std::string_view estudio) {
  try {
    std::string linea;
    // Un agregado cortado deja la última línea sin final: la nueva no debe pegarse a ella.
    if (ultima_linea_abierta(registro)) linea.append(FIN_DE_LINEA);
    linea.append(estudio).append(FIN_DE_LINEA);
    agregar_al_final(registro, linea);
  } catch (const fs::filesystem_error& e) {
    log().error(C::p(C::ROJO, "✗ no se pudo anotar " + std::string(estudio) +
                                  " en el registro: " + e.code().message()));
  }
}

void anotar_en_historial(const fs::path& base, std::string_view paciente, int cortes,
                         std::string_view url) {
  try {
    const fs::path ruta = base / HISTORIAL;
    std::vector<std::string> lineas;
    if (auto contenido = leer_archivo(ruta)) {
      lineas = dividir_lineas(*contenido);
    } else {
      // Un historial que existe pero no se puede leer no se pisa con una sola línea.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(ruta, ec)) ||
          (ec && ec != std::errc::no_such_file_or_directory))
        return;
    }
    std::string p = paciente.empty() ? std::string("sin nombre") : campo_de_historial(paciente);
    lineas.push_back(fecha_local_de_ahora() + "\t" + p + "\t" + std::to_string(cortes) + "\t" +
                     campo_de_historial(url));
    std::size_t desde = lineas.size() > HISTORIAL_MAX ? lineas.size() - HISTORIAL_MAX : 0;
    std::string texto;
    for (std::size_t i = desde; i < lineas.size(); ++i)
      texto.append(lineas[i]).append(FIN_DE_LINEA);
    // Mientras la ventana lo lee, el reemplazo espera su turno (escribir_de_una_vez reintenta).
    escribir_de_una_vez(ruta, texto);
  } catch (const std::exception& e) {
    // El historial solo sirve para mostrar: una entrada que no se pudo guardar se pierde.
    log().debug("  no se pudo guardar la entrada del historial: " + std::string(e.what()));
  }
}

std::vector<EntradaHistorial> leer_historial(const fs::path& base, std::size_t cuantas) {
  std::vector<EntradaHistorial> r;
  auto contenido = leer_archivo(base / HISTORIAL);
  if (!contenido) return r;
  auto lineas = dividir_lineas(*contenido);
  std::size_t desde = lineas.size() > cuantas ? lineas.size() - cuantas : 0;
  for (std::size_t i = lineas.size(); i > desde; --i) {
    std::vector<std::string> campos;
    std::string_view linea = lineas[i - 1];
    for (std::size_t ini = 0;;) {
      auto tab = linea.find('\t', ini);
      campos.emplace_back(linea.substr(ini, tab == std::string_view::npos ? tab : tab - ini));
      if (tab == std::string_view::npos) break;
      ini = tab + 1;
    }
    if (campos.size() < 3) continue;
    r.push_back({campos[0], campos[1], campos[2], campos.size() > 3 ? campos[3] : std::string()});
  }
  return r;
}

}  // namespace zure
