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

struct Apertura {
  int fd = -1;
  bool sin_hora = false;  // con O_NOATIME: leer no mueve la hora de acceso
};

// Abre sin mover la hora de acceso. O_NOATIME solo se concede al dueño del archivo (o a quien
// tiene CAP_FOWNER); para los demás se abre de la forma común y quien abre repone la hora al
// cerrar, si el sistema lo deja.
Apertura abrir_sin_tocar(const char* ruta, int banderas) {
  Apertura a;
  do {
    a.fd = ::open(ruta, banderas | O_RDONLY | O_CLOEXEC | SIN_HORA_DE_ACCESO);
  } while (a.fd < 0 && errno == EINTR);
  a.sin_hora = a.fd >= 0 && SIN_HORA_DE_ACCESO != 0;
  if (a.fd < 0 && SIN_HORA_DE_ACCESO != 0 && errno == EPERM) {
    do {
      a.fd = ::open(ruta, banderas | O_RDONLY | O_CLOEXEC);
    } while (a.fd < 0 && errno == EINTR);
  }
  return a;
}

std::atomic<std::uint64_t> horas_cambiadas{0};

// Al cerrar lo que se abrió sin O_NOATIME: si la hora de acceso se movió, se vuelve a poner la
// que tenía. Solo la hora de acceso: la de modificación queda como está (UTIME_OMIT).
void reponer_hora_de_acceso(int fd, std::int64_t s, std::int64_t ns) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  if (st.st_atim.tv_sec == s && st.st_atim.tv_nsec == ns) return;
  timespec horas[2];
  horas[0].tv_sec = static_cast<time_t>(s);
  horas[0].tv_nsec = static_cast<long>(ns);
  horas[1].tv_sec = 0;
  horas[1].tv_nsec = UTIME_OMIT;
  if (::futimens(fd, horas) != 0) horas_cambiadas.fetch_add(1, std::memory_order_relaxed);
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
  cerrar();
}

void CarpetaAbierta::cerrar() {
  if (manejador_ == nullptr) return;
  DIR* d = static_cast<DIR*>(manejador_);
  if (reponer_acceso_) reponer_hora_de_acceso(::dirfd(d), acceso_s_, acceso_ns_);
  ::closedir(d);
  manejador_ = nullptr;
}

bool CarpetaAbierta::abrir(const std::filesystem::path& carpeta) {
  cerrar();
  ruta_ = carpeta;
  auto a = abrir_sin_tocar(carpeta.c_str(), O_DIRECTORY);
  if (a.fd < 0) return false;
  struct stat st;
  reponer_acceso_ = !a.sin_hora && ::fstat(a.fd, &st) == 0;
  if (reponer_acceso_) {
    acceso_s_ = st.st_atim.tv_sec;
    acceso_ns_ = st.st_atim.tv_nsec;
  }
  DIR* d = ::fdopendir(a.fd);
  if (d == nullptr) {
    int e = errno;
    ::close(a.fd);
    errno = e;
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
    if (e == nullptr) return errno == 0;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool es_carpeta = e->d_type == DT_DIR;
    bool es_enlace = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        es_carpeta = S_ISDIR(st.st_mode);
        es_enlace = S_ISLNK(st.st_mode);
      }
    }
    entradas.push_back({e->d_name, es_carpeta, es_enlace});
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
  // O_NOFOLLOW: un archivo que se cambió por un enlace después de listarlo no lleva afuera.
  auto a = abrir_sin_tocar(ruta.c_str(), O_NONBLOCK | O_NOFOLLOW);
  const int fd = a.fd;
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = 0;
    return false;
  }
  reponer_acceso_ = !a.sin_hora;
  acceso_s_ = st.st_atim.tv_sec;
  acceso_ns_ = st.st_atim.tv_nsec;
  // En un archivo común O_NONBLOCK no cambia nada; se quita igual, para leer de la forma común.
  int banderas = ::fcntl(fd, F_GETFL);
  if (banderas < 0 || ::fcntl(fd, F_SETFL, banderas & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  contador_de_aperturas.fetch_add(1, std::memory_order_relaxed);
  manejador_ = fd;
  return true;
}

void ArchivoDeLectura::cerrar() {
  if (manejador_ == CERRADO) return;
  if (reponer_acceso_) reponer_hora_de_acceso(static_cast<int>(manejador_), acceso_s_, acceso_ns_);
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

std::optional<std::filesystem::path> resolver_enlace(const std::filesystem::path& enlace) {
  std::error_code ec;
  auto destino = std::filesystem::canonical(enlace, ec);
  if (ec) return std::nullopt;
  return destino;
}

std::uint64_t horas_de_acceso_cambiadas() {
  return horas_cambiadas.load(std::memory_order_relaxed);
}

std::uint64_t aperturas() {
  return contador_de_aperturas.load(std::memory_order_relaxed);
}

}  // namespace zure::lectura
