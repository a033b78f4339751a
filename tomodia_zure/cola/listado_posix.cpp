/*
 * Lists one directory on POSIX and refreshes a path's modification time. The listing takes each
 * type from readdir and pays for fstatat only when size and time were requested or the type is
 * unknown. An error on the directory itself goes out through ec with an empty result, while an
 * entry that fstatat cannot examine is dropped.
 */
#include "tomodia_zure/cola/listado.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zure {

namespace {

TipoDeEntrada tipo_de_modo(mode_t modo) {
  if (S_ISREG(modo)) return TipoDeEntrada::archivo;
  if (S_ISDIR(modo)) return TipoDeEntrada::carpeta;
  return TipoDeEntrada::otro;
}

}  // namespace

std::vector<EntradaDeCarpeta> listar_carpeta(const std::filesystem::path& carpeta, Datos datos,
                                             std::error_code& ec) {
  ec.clear();
  int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  // On success dir owns fd, so closedir releases both; fd stays valid for fstatat until then.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return {};
  }
  std::vector<EntradaDeCarpeta> r;
  while (true) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        ec.assign(errno, std::generic_category());
        r.clear();
      }
      break;
    }
    const char* nombre = e->d_name;
    if (std::strcmp(nombre, ".") == 0 || std::strcmp(nombre, "..") == 0) continue;
    EntradaDeCarpeta entrada;
    bool tipo_conocido = true;
    switch (e->d_type) {
      case DT_REG:
        entrada.tipo = TipoDeEntrada::archivo;
        break;
      case DT_DIR:
        entrada.tipo = TipoDeEntrada::carpeta;
        break;
      case DT_UNKNOWN:
        tipo_conocido = false;
        break;
      default:
        entrada.tipo = TipoDeEntrada::otro;
        break;
    }
    bool pedir = datos == Datos::de_todo ||
                 (datos == Datos::de_archivos && entrada.tipo != TipoDeEntrada::carpeta);
    // With Datos::ninguno, a DT_DIR entry skips this query, but a DT_UNKNOWN one still needs it to
    // learn its type.
    if (pedir || !tipo_conocido) {
      struct stat st;
      // Not following links keeps a symlink as otro, even when it points to a directory.
      if (::fstatat(fd, nombre, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entrada.tipo = tipo_de_modo(st.st_mode);
      entrada.tamano = static_cast<std::uint64_t>(st.st_size);
      entrada.modificado =
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    }
    entrada.nombre = nombre;
    r.push_back(std::move(entrada));
  }
  ::closedir(dir);
  return r;
}

bool poner_hora_de_ahora(const std::filesystem::path& ruta) {
  // The first slot, access time, is left unchanged.
  const timespec horas[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  return ::utimensat(AT_FDCWD, ruta.c_str(), horas, 0) == 0;
}

}  // namespace zure
