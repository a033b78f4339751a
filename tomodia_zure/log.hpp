#pragma once

// El log "zure" y sus colores.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace zure {

// El único log del programa, nivel debug: los destinos filtran. Existe desde el primer uso,
// sin destinos hasta `configurar_log`; se puede llamar desde cualquier hilo.
spdlog::logger& log();

// Destinos extra (la ventana, las pruebas). Seguro con otros hilos escribiendo.
void agregar_destino(std::shared_ptr<spdlog::sinks::sink> destino);
void quitar_destino(const std::shared_ptr<spdlog::sinks::sink>& destino);

// Dentro de un `catch`: el texto de la excepción en curso, para la línea de depuración que dice
// qué falló ("falla sin texto" si no es una std::exception).
std::string texto_de_la_falla();

// Colores ANSI. El color es parte del texto del mensaje.
class C {
 public:
  static constexpr std::string_view VERDE = "\x1b[32m";
  static constexpr std::string_view ROJO = "\x1b[31m";
  static constexpr std::string_view AMAR = "\x1b[33m";
  static constexpr std::string_view LIMA = "\x1b[92m";
  static constexpr std::string_view GRIS = "\x1b[90m";
  static constexpr std::string_view NEG = "\x1b[1m";
  static constexpr std::string_view FIN = "\x1b[0m";

  // Encendido solo si la salida estándar existe y es una terminal; se decide al cargar y otra vez
  // al arrancar (habilitar_ansi_windows), cuando ya está la consola que haya.
  static std::atomic<bool> activo;

  static std::string p(std::string_view color, std::string_view texto);
};

// Agrega una vez el destino de consola (info) y el archivo rotado tomodia-zure.log (debug) en
// `base`. Una segunda llamada no hace nada. Lanza std::runtime_error si el archivo no se puede
// abrir, con un texto que nombra el archivo.
void configurar_log(const std::filesystem::path& base);

// Decide de nuevo los colores con la consola que haya (un ejecutable con ventana recién la tiene
// al arrancar). En Windows pone la consola en modo 7; si la llamada no se puede hacer, no hay
// colores.
void habilitar_ansi_windows();

}  // namespace zure
