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
#include <vector>

namespace zure::lectura {

struct EntradaDeCarpeta {
  std::filesystem::path nombre;  // solo el nombre, sin carpeta
  // Carpeta de verdad (no un enlace ni un punto de reanálisis): se recorre. Todo lo demás se
  // decide con su estado, que sigue los enlaces.
  bool carpeta = false;
  // Un enlace simbólico (o un punto de reanálisis en Windows): quien recorre decide adónde lleva
  // antes de seguirlo.
  bool enlace = false;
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

  // false si no se pudo; errno dice por qué donde el sistema lo da.
  bool abrir(const std::filesystem::path& carpeta);
  // Las entradas, sin "." ni "..", en el orden del sistema. false si no se pudo leer entera.
  bool listar(std::vector<EntradaDeCarpeta>& entradas);
  // Estado de la entrada `nombre` de esta carpeta, como estado_de_archivo.
  std::optional<EstadoDeArchivo> estado(const std::filesystem::path& nombre) const;

 private:
  void cerrar();

  std::filesystem::path ruta_;
  void* manejador_ = nullptr;
  // Abierta sin evitar que listar mueva su hora de acceso: esa hora, para reponerla al cerrar.
  bool reponer_acceso_ = false;
  std::int64_t acceso_s_ = 0, acceso_ns_ = 0;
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
  // haber cambiado. Fuera de Windows el último componente de la ruta no se sigue si es un enlace:
  // un archivo que se cambió por un enlace a otro lado después de listarlo no se abre. errno dice
  // por qué donde el sistema lo da.
  bool abrir(const std::filesystem::path& ruta);
  bool abierto() const { return manejador_ != CERRADO; }
  void cerrar();
  // Bytes leídos (0 al final); nullopt si la lectura falla.
  std::optional<std::size_t> leer(char* destino, std::size_t n);
  bool ir_a(std::uint64_t posicion);

 private:
  static constexpr std::intptr_t CERRADO = -1;
  std::intptr_t manejador_ = CERRADO;
  // Abierto sin evitar que leer mueva su hora de acceso: esa hora, para reponerla al cerrar.
  bool reponer_acceso_ = false;
  std::int64_t acceso_s_ = 0, acceso_ns_ = 0;
};

// Adónde lleva un enlace, sin enlaces en el camino; nullopt si está roto o no se puede resolver.
// En Linux leer un enlace mueve la hora de acceso del enlace mismo (con relatime, a lo sumo una
// vez por día) y ninguna bandera lo evita; no se repone: reponerla le cambiaría la hora de
// cambio, que nadie puede volver atrás.
std::optional<std::filesystem::path> resolver_enlace(const std::filesystem::path& enlace);

// Cuántas veces leer movió la hora de acceso de algo de la carpeta vigilada y no se pudo evitar
// ni reponer (el sistema lo permite solo a su dueño): quien recorre lo dice una vez.
std::uint64_t horas_de_acceso_cambiadas();

// Aperturas de contenido hechas por este proceso (para medir que un recorrido no lee nada).
std::uint64_t aperturas();

}  // namespace zure::lectura
