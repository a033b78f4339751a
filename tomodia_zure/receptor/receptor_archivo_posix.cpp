#include "tomodia_zure/receptor/receptor_archivo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zure {

namespace fs = std::filesystem;

namespace {

// Cada cuánto se encarga al sistema bajar a disco lo recibido. Un corte de 512 KB se encarga en
// dos tramos; el volcado final encuentra casi todo ya escrito.
constexpr std::uint64_t TRAMO_B = 256 * 1024;
constexpr std::uint64_t PAGINA_B = 4096;

int fd(std::intptr_t d) {
  return static_cast<int>(d);
}

// Crea el archivo sin nombre y después le pone el suyo. Dar un inodo nuevo puede tardar más de
// un milisegundo (ext4 sin diario revisa uno por uno los borrados hace poco), y un open con
// O_CREAT lo hace con la carpeta tomada: mientras tanto ningún renombrado desde ella avanza, y
// cada instancia que se publica sale de esa carpeta. Sin nombre, la carpeta solo se toma para
// enlazar. -1 si el sistema no lo permite; quien llama crea el archivo de la forma común.
int crear_sin_tomar_la_carpeta(const fs::path& carpeta, const fs::path& ruta) {
#if defined(__linux__) && defined(O_TMPFILE)
  int d = ::open(carpeta.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (d < 0) return -1;
  std::string propio = "/proc/self/fd/" + std::to_string(d);
  if (::linkat(AT_FDCWD, propio.c_str(), AT_FDCWD, ruta.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    ::close(d);
    return -1;
  }
  return d;
#else
  (void)carpeta;
  (void)ruta;
  return -1;
#endif
}

}  // namespace

bool ArchivoRecibido::abrir(const fs::path& carpeta, const std::string& nombre_temporal) {
  descartar();
  temporal_ = carpeta / nombre_temporal;
  escritos_ = encargados_ = 0;
  int d = crear_sin_tomar_la_carpeta(carpeta, temporal_);
  if (d < 0) d = ::open(temporal_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (d < 0) {
    temporal_.clear();
    return fallo();
  }
  descriptor_ = d;
  return true;
}

bool ArchivoRecibido::borrado_por_otro() const {
  std::error_code ec;
  return abierto() && !fs::exists(temporal_, ec);
}

bool ArchivoRecibido::escribir(const void* datos, std::size_t n) {
  if (!abierto()) return false;
  const char* p = static_cast<const char*>(datos);
  while (n > 0) {
    ssize_t k = ::write(fd(descriptor_), p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) errno = ENOSPC;  // nada escrito sin error: no hay lugar
    if (k <= 0) return fallo();
    p += k;
    n -= static_cast<std::size_t>(k);
    escritos_ += static_cast<std::uint64_t>(k);
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // Solo páginas enteras: una página a medio llenar que ya se está escribiendo haría esperar a
  // la escritura siguiente hasta que termine.
  std::uint64_t hasta = escritos_ & ~(PAGINA_B - 1);
  if (hasta - encargados_ >= TRAMO_B) {
    // Solo encarga la escritura, no la espera ni asegura nada: eso lo hace el volcado.
    (void)::sync_file_range(fd(descriptor_), static_cast<off_t>(encargados_),
                            static_cast<off_t>(hasta - encargados_), SYNC_FILE_RANGE_WRITE);
    encargados_ = hasta;
  }
#endif
  return true;
}

// fdatasync basta: baja el contenido y lo necesario para leerlo (tamaño y bloques); la entrada
// en la carpeta la asegura el volcado de la carpeta después de publicar. En ext4 sin diario fsync
// escribe además otra vez el bloque de inodos, que comparten los archivos vecinos.
bool ArchivoRecibido::volcar() {
  if (!abierto()) return false;
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  return ::fdatasync(fd(descriptor_)) == 0 || fallo();
#else
  return ::fsync(fd(descriptor_)) == 0 || fallo();
#endif
}

bool ArchivoRecibido::publicar(const fs::path& destino) {
  if (temporal_.empty()) return false;
  cerrar();
  std::error_code ec;
  fs::rename(temporal_, destino, ec);
  if (ec) {
    error_ = ec;
    return false;
  }
  temporal_.clear();
  return true;
}

bool ArchivoRecibido::fallo() {
  error_ = std::error_code(errno, std::generic_category());
  return false;
}

void ArchivoRecibido::cerrar() {
  if (!abierto()) return;
  ::close(fd(descriptor_));
  descriptor_ = -1;
}

}  // namespace zure
