#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tomodia_zure/carpeta/lectura.hpp"

namespace zure::lectura {

namespace {

std::atomic<std::uint64_t> contador_de_aperturas{0};

#ifdef O_NOATIME
constexpr int SIN_HORA_DE_ACCESO = O_NOATIME;
#else
constexpr int SIN_HORA_DE_ACCESO = 0;
#endif

// Abre sin mover la hora de acceso. O_NOATIME solo se concede al dueño del archivo; para los
// demás se abre de la forma común.
// Anota errno como el motivo del fallo; siempre false.
bool fallo_de_sistema(std::error_code& error) {
  error = std::error_code(errno, std::generic_category());
  return false;
}

int abrir_sin_tocar(const char* ruta, int banderas) {
  int fd;
  do {
    fd = ::open(ruta, banderas | O_RDONLY | O_CLOEXEC | SIN_HORA_DE_ACCESO);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && SIN_HORA_DE_ACCESO != 0 && errno == EPERM) {
    do {
      fd = ::open(ruta, banderas | O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  return fd;
}

double segundos(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::optional<EstadoDeArchivo> de_stat(const struct stat& st) {
  EstadoDeArchivo e;
  e.regular = S_ISREG(st.st_mode);
  e.modificado = segundos(st.st_mtim);
  e.tamano = static_cast<std::uint64_t>(st.st_size);
  return e;
}

}  // namespace

std::optional<EstadoDeArchivo> estado_de_archivo(const std::filesystem::path& ruta) {
  struct stat st;
  if (::stat(ruta.c_str(), &st) != 0) return std::nullopt;
  return de_stat(st);
}

CarpetaAbierta::~CarpetaAbierta() {
  if (manejador_ != nullptr) ::closedir(static_cast<DIR*>(manejador_));
}

bool CarpetaAbierta::abrir(const std::filesystem::path& carpeta) {
  if (manejador_ != nullptr) {
    ::closedir(static_cast<DIR*>(manejador_));
    manejador_ = nullptr;
  }
  ruta_ = carpeta;
  error_.clear();
  int fd = abrir_sin_tocar(carpeta.c_str(), O_DIRECTORY);
  if (fd < 0) return fallo_de_sistema(error_);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    fallo_de_sistema(error_);
    ::close(fd);
    return false;
  }
  manejador_ = d;
  return true;
}

bool CarpetaAbierta::listar(std::vector<EntradaDeCarpeta>& entradas) {
  entradas.clear();
  if (manejador_ == nullptr) return false;
  DIR* d = static_cast<DIR*>(manejador_);
  ::rewinddir(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) return errno == 0 || fallo_de_sistema(error_);
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool es_carpeta = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      es_carpeta =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entradas.push_back({e->d_name, es_carpeta});
  }
}

std::optional<EstadoDeArchivo> CarpetaAbierta::estado(const std::filesystem::path& nombre) const {
  if (manejador_ == nullptr) return std::nullopt;
  struct stat st;
  if (::fstatat(::dirfd(static_cast<DIR*>(manejador_)), nombre.c_str(), &st, 0) != 0)
    return std::nullopt;
  return de_stat(st);
}

bool ArchivoDeLectura::abrir(const std::filesystem::path& ruta) {
  cerrar();
  // Entre el estado que miró la pasada y esta apertura el archivo puede haberse vuelto una FIFO
  // (o un enlace a un dispositivo): abrir una FIFO para leer espera a que alguien escriba, para
  // siempre. Se abre sin esperar y se mira lo abierto; solo un archivo común sigue.
  error_.clear();
  int fd = abrir_sin_tocar(ruta.c_str(), O_NONBLOCK);
  if (fd < 0) return fallo_de_sistema(error_);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return false;
  }
  // En un archivo común O_NONBLOCK no cambia nada; se quita igual, para leer de la forma común.
  int banderas = ::fcntl(fd, F_GETFL);
  if (banderas < 0 || ::fcntl(fd, F_SETFL, banderas & ~O_NONBLOCK) != 0) {
    fallo_de_sistema(error_);
    ::close(fd);
    return false;
  }
  contador_de_aperturas.fetch_add(1, std::memory_order_relaxed);
  manejador_ = fd;
  return true;
}

void ArchivoDeLectura::cerrar() {
  if (manejador_ == CERRADO) return;
  ::close(static_cast<int>(manejador_));
  manejador_ = CERRADO;
}

std::optional<std::size_t> ArchivoDeLectura::leer(char* destino, std::size_t n) {
  if (manejador_ == CERRADO) return std::nullopt;
  for (;;) {
    ssize_t k = ::read(static_cast<int>(manejador_), destino, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return std::nullopt;
  }
}

bool ArchivoDeLectura::ir_a(std::uint64_t posicion) {
  if (manejador_ == CERRADO) return false;
  return ::lseek(static_cast<int>(manejador_), static_cast<off_t>(posicion), SEEK_SET) >= 0;
}

std::uint64_t aperturas() {
  return contador_de_aperturas.load(std::memory_order_relaxed);
}

}  // namespace zure::lectura
