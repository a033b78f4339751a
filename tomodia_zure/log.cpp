#include "tomodia_zure/log.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "tomodia_zure/destinos_log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

std::atomic<bool> C::activo{plataforma::flujo_presente(plataforma::Flujo::salida) &&
                            plataforma::es_terminal(plataforma::Flujo::salida)};

std::string C::p(std::string_view color, std::string_view texto) {
  if (!activo.load()) return std::string(texto);
  std::string r;
  r.reserve(color.size() + texto.size() + FIN.size());
  r.append(color).append(texto).append(FIN);
  return r;
}

namespace {

// Cada línea, antes de llegar a cualquier destino (la consola, el archivo, la ventana), pasa por
// linea_segura: aunque un texto de afuera se colara sin limpiar, un salto de línea no arma una
// línea falsa ni un ESC limpia la terminal.
class DistribuidorSeguro final : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view texto(msg.payload.data(), msg.payload.size());
    std::string limpio = linea_segura(texto);
    if (limpio == texto) return spdlog::sinks::dist_sink_mt::sink_it_(msg);
    spdlog::details::log_msg copia(msg);
    copia.payload = spdlog::string_view_t(limpio.data(), limpio.size());
    spdlog::sinks::dist_sink_mt::sink_it_(copia);
  }
};

// Un único distribuidor fijo: agregar o quitar destinos mientras otros hilos escriben es seguro
// en él, y no en la lista de destinos del propio log.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& distribuidor() {
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> d = std::make_shared<DistribuidorSeguro>();
  return d;
}

}  // namespace

std::string texto_de_la_falla() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "falla sin texto";
  }
}

spdlog::logger& log() {
  // Fuera del registro global de spdlog: vive lo que el proceso y nadie lo reemplaza.
  static auto unico = [] {
    auto r = std::make_shared<spdlog::logger>("zure", distribuidor());
    r->set_level(spdlog::level::debug);
    r->flush_on(spdlog::level::debug);
    return r;
  }();
  return *unico;
}

void agregar_destino(std::shared_ptr<spdlog::sinks::sink> destino) {
  log();
  distribuidor()->add_sink(std::move(destino));
}

void quitar_destino(const std::shared_ptr<spdlog::sinks::sink>& destino) {
  distribuidor()->remove_sink(destino);
}

namespace {

namespace fs = std::filesystem;

struct Hora {
  std::tm tm;
  int milisegundos;
};

Hora hora_de_linea(spdlog::log_clock::time_point t) {
  using namespace std::chrono;
  auto segundos = time_point_cast<seconds>(t);
  if (segundos > t) segundos -= seconds(1);
  auto ms = static_cast<int>(duration_cast<milliseconds>(t - segundos).count());
  return {plataforma::hora_local(spdlog::log_clock::to_time_t(segundos)), ms};
}

std::string_view nombre_de_nivel(spdlog::level::level_enum nivel) {
  switch (nivel) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "";
  }
}

std::string motivo_del_sistema(int e) {
  return e != 0 ? std::generic_category().message(e) : std::string("error de entrada y salida");
}

}  // namespace

std::string linea_de_consola(const spdlog::details::log_msg& msg) {
  Hora h = hora_de_linea(msg.time);
  char prefijo[16];
  std::snprintf(prefijo, sizeof prefijo, "  %02d:%02d:%02d  ", h.tm.tm_hour, h.tm.tm_min,
                h.tm.tm_sec);
  std::string r(prefijo);
  r.append(msg.payload.data(), msg.payload.size());
  // La consola en Windows está en modo texto y ya traduce el salto de línea.
  r.push_back('\n');
  return r;
}

std::string linea_de_archivo(const spdlog::details::log_msg& msg) {
  Hora h = hora_de_linea(msg.time);
  char prefijo[48];
  std::snprintf(prefijo, sizeof prefijo, "%04d-%02d-%02d %02d:%02d:%02d,%03d  ",
                h.tm.tm_year + 1900, h.tm.tm_mon + 1, h.tm.tm_mday, h.tm.tm_hour, h.tm.tm_min,
                h.tm.tm_sec, h.milisegundos);
  std::string r(prefijo);
  std::string_view nivel = nombre_de_nivel(msg.level);
  r.append(nivel);
  if (nivel.size() < 7) r.append(7 - nivel.size(), ' ');
  r.push_back(' ');
  r.append(msg.payload.data(), msg.payload.size());
  r.append(FIN_DE_LINEA);
  return r;
}

void DestinoDeConsola::sink_it_(const spdlog::details::log_msg& msg) {
  plataforma::escribir(plataforma::Flujo::salida, linea_de_consola(msg));
}

void DestinoDeConsola::flush_() {
  std::fflush(stdout);
}

DestinoRotado::DestinoRotado(fs::path ruta, std::uintmax_t tope_bytes, int copias)
    : ruta_(std::move(ruta)), tope_(tope_bytes), copias_(copias) {
  errno = 0;
  if (!abrir_())
    throw std::runtime_error("no se pudo abrir el log " + utf8_de_ruta(ruta_) + ": " +
                             motivo_del_sistema(errno));
}

bool DestinoRotado::abrir_() {
  archivo_.close();
  archivo_.clear();
  archivo_.open(ruta_, std::ios::binary | std::ios::app);
  if (!archivo_) return false;
  std::error_code ec;
  auto n = fs::file_size(ruta_, ec);
  tamano_ = ec ? 0 : n;
  return true;
}

fs::path DestinoRotado::copia_(int n) const {
  fs::path r = ruta_;
  r += "." + std::to_string(n);
  return r;
}

void DestinoRotado::rotar_() {
  archivo_.close();
  std::error_code ec;
  fs::remove(copia_(copias_), ec);
  for (int i = copias_ - 1; i >= 1; --i) {
    if (fs::exists(copia_(i), ec)) fs::rename(copia_(i), copia_(i + 1), ec);
  }
  // Si el renombrado falla (otro programa tiene el archivo abierto en Windows) se sigue
  // agregando al mismo archivo: mejor un log largo que uno perdido.
  fs::rename(ruta_, copia_(1), ec);
  abrir_();
}

void DestinoRotado::sink_it_(const spdlog::details::log_msg& msg) {
  // El color es parte del mensaje; en el archivo sería basura para quien lo lee con el Bloc de
  // notas o lo manda por correo.
  std::string linea = sin_colores(linea_de_archivo(msg));
  if (!archivo_.is_open() && !abrir_()) return;
  // Un archivo vacío no rota: una sola línea más grande que el tope dejaría copias vacías.
  if (tamano_ > 0 && tamano_ + linea.size() >= tope_) {
    rotar_();
    if (!archivo_.is_open()) return;
  }
  archivo_.write(linea.data(), static_cast<std::streamsize>(linea.size()));
  if (archivo_) {
    tamano_ += linea.size();
  } else {
    // Disco lleno u otra falla: la línea se pierde, el programa sigue.
    archivo_.clear();
  }
}

void DestinoRotado::flush_() {
  archivo_.flush();
  archivo_.clear();
}

std::optional<spdlog::level::level_enum> nivel_de_log(std::string_view nombre) {
  const std::string n = minusculas(recortar(nombre));
  if (n == "debug") return spdlog::level::debug;
  if (n == "info") return spdlog::level::info;
  if (n == "aviso" || n == "warning") return spdlog::level::warn;
  if (n == "error") return spdlog::level::err;
  return std::nullopt;
}

namespace {

std::mutex& candado_de_configurar() {
  static std::mutex m;
  return m;
}

// El archivo del log ya configurado; nulo antes.
std::shared_ptr<DestinoRotado>& archivo_configurado() {
  static std::shared_ptr<DestinoRotado> a;
  return a;
}

}  // namespace

void configurar_log(const fs::path& base, NivelesDeLog niveles) {
  std::lock_guard g(candado_de_configurar());
  if (archivo_configurado()) return;
  log().set_level(spdlog::level::debug);
  // El archivo se abre antes de agregar nada: si falla, el log queda como estaba y una
  // llamada posterior puede intentarlo de nuevo.
  auto archivo = std::make_shared<DestinoRotado>(base / NOMBRE_LOG);
  archivo->set_level(niveles.archivo);
  auto consola = std::make_shared<DestinoDeConsola>();
  consola->set_level(niveles.consola);
  agregar_destino(consola);
  agregar_destino(archivo);
  archivo_configurado() = archivo;
}

void anotar_en_archivo(const fs::path& base, spdlog::level::level_enum nivel,
                       std::string_view texto) {
  std::shared_ptr<DestinoRotado> archivo;
  {
    std::lock_guard g(candado_de_configurar());
    archivo = archivo_configurado();
  }
  try {
    if (!archivo) archivo = std::make_shared<DestinoRotado>(base / NOMBRE_LOG);
    spdlog::details::log_msg msg("zure", nivel, spdlog::string_view_t(texto.data(), texto.size()));
    archivo->log(msg);
    archivo->flush();
  } catch (const std::exception&) {
    // Sin archivo no hay dónde anotarla; ya se dijo en pantalla.
  }
}

void habilitar_ansi_windows() {
  // Un ejecutable con ventana recién ahora puede tener consola (plataforma::abrir_consola).
  C::activo = plataforma::flujo_presente(plataforma::Flujo::salida) &&
              plataforma::es_terminal(plataforma::Flujo::salida) &&
              plataforma::activar_secuencias_vt();
}

}  // namespace zure
