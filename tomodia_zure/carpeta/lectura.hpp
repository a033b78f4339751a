#pragma once

// Lectura de una carpeta ajena (la biblioteca del equipo) sin cambiarle nada: se listan las
// carpetas, se mira el estado de cada archivo y se leen contenidos sin escribir, sin impedir que
// el equipo escriba, renombre o borre mientras tanto, y sin mover la hora de acceso donde el
// sistema deja evitarlo. Las versiones viven en lectura_posix.cpp y lectura_windows.cpp; esta
// cabecera solo usa la biblioteca estándar.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace zure::lectura {

struct EntradaDeCarpeta {
  std::filesystem::path nombre;  // solo el nombre, sin carpeta
  // Carpeta de verdad (no un enlace ni un punto de reanálisis): se recorre. Todo lo demás se
  // decide con su estado, que sigue los enlaces.
  bool carpeta = false;
};

struct EstadoDeArchivo {
  bool regular = false;          // archivo común (siguiendo enlaces)
  double modificado = 0;         // segundos desde la época
  std::optional<double> creado;  // solo donde el sistema la da (Windows)
  std::uint64_t tamano = 0;
};

// Una sola consulta al sistema por archivo; nunca abre el contenido. nullopt si falla.
std::optional<EstadoDeArchivo> estado_de_archivo(const std::filesystem::path& ruta);

// Una carpeta abierta para listarla y mirar el estado de lo que tiene. Con la carpeta abierta el
// estado de cada entrada se pide relativo a ella, sin volver a resolver la ruta entera.
class CarpetaAbierta {
 public:
  CarpetaAbierta() = default;
  ~CarpetaAbierta();
  CarpetaAbierta(const CarpetaAbierta&) = delete;
  CarpetaAbierta& operator=(const CarpetaAbierta&) = delete;

  bool abrir(const std::filesystem::path& carpeta);
  // Las entradas, sin "." ni "..", en el orden del sistema. false si no se pudo leer entera.
  bool listar(std::vector<EntradaDeCarpeta>& entradas);
  // Estado de la entrada `nombre` de esta carpeta, como estado_de_archivo.
  std::optional<EstadoDeArchivo> estado(const std::filesystem::path& nombre) const;
  // Por qué falló el último abrir o listar (el error del sistema).
  const std::error_code& error() const { return error_; }

 private:
  std::filesystem::path ruta_;
  std::error_code error_;
  void* manejador_ = nullptr;
};

// Un archivo abierto solo para leer.
class ArchivoDeLectura {
 public:
  ArchivoDeLectura() = default;
  ~ArchivoDeLectura() { cerrar(); }
  ArchivoDeLectura(const ArchivoDeLectura&) = delete;
  ArchivoDeLectura& operator=(const ArchivoDeLectura&) = delete;

  // false si no existe, está bloqueado por otro programa, no se puede abrir o lo abierto no es
  // un archivo común (una FIFO, un dispositivo, una carpeta). Nunca espera: lo que se abre se
  // mira después de abrirlo, porque entre mirar el estado por la ruta y abrirla el archivo puede
  // haber cambiado.
  bool abrir(const std::filesystem::path& ruta);
  bool abierto() const { return manejador_ != CERRADO; }
  // Por qué falló el último abrir (el error del sistema).
  const std::error_code& error() const { return error_; }
  void cerrar();
  // Bytes leídos (0 al final); nullopt si la lectura falla.
  std::optional<std::size_t> leer(char* destino, std::size_t n);
  bool ir_a(std::uint64_t posicion);

 private:
  static constexpr std::intptr_t CERRADO = -1;
  std::intptr_t manejador_ = CERRADO;
  std::error_code error_;
};

// Aperturas de contenido hechas por este proceso (para medir que un recorrido no lee nada).
std::uint64_t aperturas();

}  // namespace zure::lectura
