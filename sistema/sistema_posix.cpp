// Fuera de Windows no hay registro, cortafuegos de netsh ni shell al que entregar archivos: esas
// operaciones dan su respaldo fijo sin intentar nada. El navegador se abre con xdg-open. La
// instancia única sí se guarda, con un cerrojo de archivo, para que dos ventanas no corran dos
// motores sobre la misma cola.

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

Cortafuegos comprobar_firewall(int) {
  return {std::nullopt, "solo Windows tiene este firewall"};
}

std::optional<bool> firewall_abierto(int) {
  return std::nullopt;
}

bool abrir_firewall(int) {
  return false;
}

bool servicios_de_windows() {
  return false;
}

bool abrir_archivo(const std::filesystem::path&) {
  return false;
}

bool abrir_en_navegador(std::string_view url) {
  try {
    if (!_es_direccion_web(url)) return false;
    // xdg-open elige el navegador del escritorio y puede quedarse hasta que el navegador se
    // cierra: un sh intermedio lo deja corriendo aparte y termina enseguida, así nadie queda
    // esperando ni sin recoger. La dirección va como argumento ("$1"), nunca dentro de la orden.
    const std::string direccion(url);
    char* const args[] = {const_cast<char*>("sh"),
                          const_cast<char*>("-c"),
                          const_cast<char*>("command -v xdg-open >/dev/null 2>&1 || exit 1\n"
                                            "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &"),
                          const_cast<char*>("sh"),
                          const_cast<char*>(direccion.c_str()),
                          nullptr};
    pid_t hijo = -1;
    if (::posix_spawn(&hijo, "/bin/sh", nullptr, nullptr, args, environ) != 0) return false;
    int estado = 0;
    while (::waitpid(hijo, &estado, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
  } catch (...) {
    // Nada de sistema/ registra: false, y quien llama dice que se copie la dirección.
    return false;
  }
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
    // Sin cerrojo no se impide una segunda copia: mejor abrir que no abrir nunca. Sin registro,
    // que todavía no lo hay.
    return true;
  }
}

}  // namespace zure::sistema
