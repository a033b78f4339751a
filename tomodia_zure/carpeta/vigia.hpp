#pragma once

// Los avisos del sistema de lo que cambia en la carpeta vigilada y en sus subcarpetas: inotify en
// Linux (vigia_posix.cpp), ReadDirectoryChangesW en Windows (vigia_windows.cpp); CMake elige uno.
// Solo dicen que algo cambió, no qué: la pasada recorre la carpeta entera como siempre. Se
// consulta sin esperar desde el hilo del motor, y nada se escribe en la carpeta.

#include <filesystem>
#include <memory>

namespace zure {

class Vigia {
 public:
  virtual ~Vigia() = default;
  // true si algo cambió desde la consulta anterior, o si se perdieron avisos (la cola de avisos
  // del sistema se llenó): hay que mirar la carpeta. No espera.
  virtual bool hubo_cambios() = 0;
};

// nullptr si el sistema no deja vigilar esa carpeta (no existe, no hay avisos en este sistema, se
// acabaron los recursos del sistema para vigilar): entonces se la mira en cada pasada.
std::unique_ptr<Vigia> vigilar_carpeta(const std::filesystem::path& origen);

}  // namespace zure
