#include "tomodia_zure/registro.hpp"

#include <memory>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "tomodia_zure/plataforma.hpp"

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

// Un único distribuidor fijo: agregar o quitar destinos mientras otros hilos escriben es seguro
// en él, y no en la lista de destinos del propio registro.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& distribuidor() {
  static auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return d;
}

}  // namespace

spdlog::logger& log() {
  // Fuera del registro global de spdlog: vive lo que el proceso y nadie lo reemplaza.
  static auto registro = [] {
    auto r = std::make_shared<spdlog::logger>("zure", distribuidor());
    r->set_level(spdlog::level::debug);
    r->flush_on(spdlog::level::debug);
    return r;
  }();
  return *registro;
}

void agregar_destino(std::shared_ptr<spdlog::sinks::sink> destino) {
  log();
  distribuidor()->add_sink(std::move(destino));
}

void quitar_destino(const std::shared_ptr<spdlog::sinks::sink>& destino) {
  distribuidor()->remove_sink(destino);
}

void configurar_log(const std::filesystem::path&) {}

void habilitar_ansi_windows() {
  if (!plataforma::activar_secuencias_vt()) C::activo = false;
}

}  // namespace zure
