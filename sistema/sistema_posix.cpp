// Fuera de Windows no hay registro, cortafuegos de netsh ni shell al que entregar archivos: esas
// operaciones dan su respaldo fijo sin intentar nada. La instancia única sí se guarda, con un
// cerrojo de archivo, para que dos ventanas no corran dos motores sobre la misma cola.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sistema/sistema.hpp"

namespace zure::sistema {

namespace {

// Abierto toda la vida del proceso y nunca cerrado: cerrarlo soltaría el cerrojo.
int _descriptor_bloqueo = -1;

}  // namespace

bool autoarranque_activo() {
  return false;
}

bool activar_autoarranque(bool) {
  return false;
}

std::optional<bool> firewall_abierto(int) {
  return std::nullopt;
}

bool abrir_firewall(int) {
  return false;
}

bool abrir_archivo(const std::filesystem::path&) {
  return false;
}

bool reservar_instancia(const std::filesystem::path& carpeta_base) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(carpeta_base, ec);
    const std::filesystem::path ruta = carpeta_base / ARCHIVO_BLOQUEO;
    // O_CLOEXEC: un programa que lancemos no debe heredar el cerrojo y retenerlo tras salir.
    int fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      // Un cerrojo anterior (de otra carpeta) sigue abierto: lo reservado dura hasta el final.
      _descriptor_bloqueo = fd;
      return true;
    }
    const bool otra_copia = errno == EWOULDBLOCK;
    ::close(fd);
    return !otra_copia;
  } catch (...) {
    return true;
  }
}

}  // namespace zure::sistema

#endif
