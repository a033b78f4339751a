#pragma once

// El log "zure" y sus colores.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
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

// Lo que deja pasar cada destino. La consola muestra info salvo con --detalle; el archivo guarda
// debug salvo que [avanzado] nivel_log diga otra cosa.
struct NivelesDeLog {
  spdlog::level::level_enum consola = spdlog::level::info;
  spdlog::level::level_enum archivo = spdlog::level::debug;
};

// "debug", "info", "aviso" (o "warning"), "error"; nullopt para otra palabra.
std::optional<spdlog::level::level_enum> nivel_de_log(std::string_view nombre);

// Agrega una vez el destino de consola y el archivo rotado tomodia-zure.log en `base`. Una
// segunda llamada no hace nada. Lanza std::runtime_error si el archivo no se puede abrir, con un
// texto que nombra el archivo. El archivo es texto llano: los colores de la línea no llegan a él.
void configurar_log(const std::filesystem::path& base, NivelesDeLog niveles = {});

// Una línea solo al archivo de log de `base` (el del log ya configurado, o uno que se abre para
// ella), sin pasar por la consola: lo que ya se dijo en el error estándar antes de tener el log.
// Si el archivo no se puede abrir, la línea se pierde: ya se dijo en pantalla.
void anotar_en_archivo(const std::filesystem::path& base, spdlog::level::level_enum nivel,
                       std::string_view texto);

// Decide de nuevo los colores con la consola que haya (un ejecutable con ventana recién la tiene
// al arrancar). En Windows pone la consola en modo 7; si la llamada no se puede hacer, no hay
// colores.
void habilitar_ansi_windows();

}  // namespace zure
