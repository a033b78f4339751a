#pragma once

// Los dos destinos propios del log: la consola y el archivo rotado por tamaño. El
// rotating_file_sink de spdlog rota recién cuando se pasa del tope y llama a las copias x.1.log;
// aquí se rota al llegar al tope y las copias son tomodia-zure.log.1, .2 y .3.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace zure {

inline constexpr std::uintmax_t TOPE_LOG_BYTES = 2000000;
inline constexpr int COPIAS_LOG = 3;
inline constexpr std::string_view NOMBRE_LOG = "tomodia-zure.log";

// "  18:32:05  mensaje" con su fin de línea.
std::string linea_de_consola(const spdlog::details::log_msg& msg);
// "2026-08-21 18:32:05,123  INFO    mensaje" con el fin de línea de la plataforma.
std::string linea_de_archivo(const spdlog::details::log_msg& msg);

// La salida estándar. Una escritura que falla (tubería cerrada) se pierde sin más.
class DestinoDeConsola final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
};

// Archivo que se agrega entre corridas y rota por tamaño: antes de escribir una línea, si el
// tamaño actual más la línea llega al tope, el archivo pasa a ser la copia 1, la 1 la 2, … y la
// última se borra. Cada línea se escribe entera bajo el candado del destino.
class DestinoRotado final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Abre (o crea) el archivo. Lanza std::runtime_error con la ruta si no se puede.
  explicit DestinoRotado(std::filesystem::path ruta, std::uintmax_t tope_bytes = TOPE_LOG_BYTES,
                         int copias = COPIAS_LOG);

  const std::filesystem::path& ruta() const { return ruta_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool abrir_();
  void rotar_();
  std::filesystem::path copia_(int n) const;

  std::filesystem::path ruta_;
  std::uintmax_t tope_;
  int copias_;
  std::ofstream archivo_;
  std::uintmax_t tamano_ = 0;
};

}  // namespace zure
