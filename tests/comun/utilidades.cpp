/*
 * Holds the test helpers that work the same on each system: temporary folders, whole-file reading
 * and writing, polling, log capture and the shared half of Proceso. The readers of a Proceso push
 * output through llego and announce each end with cerro_una_salida; m_ guards the buffers and the
 * reader count they share with the waiting side. CapturaDeLog registers a sink for as long as it
 * lives and answers its queries from a copy of the stored lines.
 */
#include "comun/utilidades.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace prueba {

CarpetaTemporal::CarpetaTemporal(const std::string& prefijo) {
  std::random_device rd;
  for (int intento = 0; intento < 100; ++intento) {
    auto candidata = fs::temp_directory_path() /
                     (prefijo + "-" + std::to_string(zure::plataforma::id_de_proceso()) + "-" +
                      std::to_string(rd()));
    std::error_code ec;
    // create_directory gives false, without an error, when the folder already exists, so a name
    // clash just leads to another random number and an existing folder is never adopted.
    if (fs::create_directory(candidata, ec)) {
      ruta_ = candidata;
      return;
    }
  }
  throw std::runtime_error("no se pudo crear una carpeta temporal");
}

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  // Una prueba puede dejar carpetas de solo lectura: se devuelve el permiso antes de borrar.
  for (auto it = fs::recursive_directory_iterator(ruta_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which the loop condition checks: a failure on one entry must not end the
    // walk.
    std::error_code ec2;
    if (it->is_directory(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::permissions(ruta_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(ruta_, ec);
}

void escribir(const fs::path& ruta, const std::string& contenido) {
  if (ruta.has_parent_path()) fs::create_directories(ruta.parent_path());
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
  if (!f) throw std::runtime_error("no se pudo escribir " + ruta.string());
}

std::string leer(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) throw std::runtime_error("no se pudo leer " + ruta.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string con_fin_de_linea(std::string_view texto) {
  std::string r;
  for (char c : texto) {
    if (c == '\n')
      r += zure::FIN_DE_LINEA;
    else
      r += c;
  }
  return r;
}

void Proceso::llego(bool de_error, const char* datos, std::size_t n) {
  std::lock_guard g(m_);
  (de_error ? error_ : salida_).append(datos, n);
}

void Proceso::cerro_una_salida() {
  std::lock_guard g(m_);
  --lectores_;
  leido_.notify_all();
}

void Proceso::esperar_lo_que_falta() {
  std::unique_lock g(m_);
  // The wait releases m_ while it sleeps, which lets the readers append their last bytes and lower
  // lectores_. After 2 s it gives up and whatever arrived is kept.
  leido_.wait_for(g, 2s, [this] { return lectores_ == 0; });
}

bool Proceso::esperar_texto(const std::string& texto, std::chrono::milliseconds limite) {
  return esperar_hasta(
      [&] {
        std::lock_guard g(m_);
        // The search covers all the output so far, not just the latest piece, so a text split
        // between two reads is still found.
        return salida_.find(texto) != std::string::npos || error_.find(texto) != std::string::npos;
      },
      limite);
}

std::string Proceso::salida() const {
  std::lock_guard g(m_);
  return salida_;
}

std::string Proceso::error() const {
  std::lock_guard g(m_);
  return error_;
}

bool esperar_hasta(const std::function<bool()>& condicion, std::chrono::milliseconds limite,
                   std::chrono::milliseconds paso) {
  auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    // The condition is tried before the clock is checked, so a limit of 0 still tests it once. The
    // deadline is not checked during a sleep: with 50 ms and steps of 20 ms, the last try comes at
    // about 60 ms.
    if (condicion()) return true;
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(paso);
  }
}

class CapturaDeLog::Destino : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Linea> copia() {
    // mutex_ belongs to base_sink, which already holds it when it calls sink_it_. That is why this
    // method locks it and sink_it_ must not.
    std::lock_guard g(mutex_);
    return lineas_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto nivel = spdlog::level::to_string_view(msg.level);
    // The level and payload are views that do not own their text, so both are copied into strings
    // before the message goes away.
    lineas_.push_back({std::string(nivel.data(), nivel.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Linea> lineas_;
};

CapturaDeLog::CapturaDeLog() : destino_(std::make_shared<Destino>()) {
  destino_->set_level(spdlog::level::trace);
  zure::agregar_destino(destino_);
}

CapturaDeLog::~CapturaDeLog() {
  zure::quitar_destino(destino_);
}

std::vector<CapturaDeLog::Linea> CapturaDeLog::lineas() const {
  return destino_->copia();
}

std::vector<std::string> CapturaDeLog::textos() const {
  std::vector<std::string> r;
  for (const auto& l : destino_->copia()) r.push_back(sin_colores(l.texto));
  return r;
}

bool CapturaDeLog::contiene(const std::string& fragmento) const {
  return cuantas(fragmento) > 0;
}

// Counts messages, not occurrences: a message that contains the fragment twice adds 1.
std::size_t CapturaDeLog::cuantas(const std::string& fragmento) const {
  std::size_t n = 0;
  for (const auto& t : textos())
    if (t.find(fragmento) != std::string::npos) ++n;
  return n;
}

}  // namespace prueba
