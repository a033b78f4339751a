/*
 * Implements the smaller platform interface for POSIX systems, and compiles to nothing on Windows.
 * Its functions keep no state between calls: streams are mapped to descriptors, paths come from
 * the environment or the system, and syncing goes through one shared open-and-fsync helper.
 * Failures come back as false, nullopt or an empty path.
 */
#ifndef _WIN32

#include "tomodia_zure/plataforma.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

namespace zure::plataforma {

namespace {

int descriptor(Flujo f) {
  switch (f) {
    case Flujo::salida:
      return STDOUT_FILENO;
    case Flujo::error:
      return STDERR_FILENO;
    case Flujo::entrada:
      return STDIN_FILENO;
  }
  return -1;
}

bool sincronizar_descriptor(const std::filesystem::path& ruta, int banderas) {
  int fd = ::open(ruta.c_str(), banderas | O_CLOEXEC);
  if (fd < 0) return false;
  // The result is kept before closing, so the descriptor is released whether or not the sync
  // worked.
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool flujo_presente(Flujo flujo) { return ::fcntl(descriptor(flujo), F_GETFD) != -1; }

bool es_terminal(Flujo flujo) { return ::isatty(descriptor(flujo)) == 1; }

void asegurar_flujos() {
  std::signal(SIGPIPE, SIG_IGN);
  for (Flujo f : {Flujo::salida, Flujo::error}) {
    if (flujo_presente(f)) continue;
    int nulo = ::open("/dev/null", O_WRONLY);
    // When open already landed on the missing descriptor, there is nothing to copy and it must
    // stay open.
    if (nulo >= 0 && nulo != descriptor(f)) {
      ::dup2(nulo, descriptor(f));
      ::close(nulo);
    }
  }
}

bool activar_secuencias_vt() { return true; }

std::optional<std::string> variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::filesystem::path carpeta_personal() {
  if (auto home = variable("HOME")) return *home;
  // Reached when HOME is unset or empty; the current folder is the last resort.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return std::filesystem::current_path();
}

std::filesystem::path ruta_del_ejecutable() {
  std::error_code ec;
  auto r = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return r;
}

void solo_para_el_dueno(const std::filesystem::path& ruta) {
  std::error_code ec;
  // Replaces the whole mode with 0600, dropping any group, other or execute bits. Errors are
  // swallowed, so the caller cannot tell whether it took effect.
  std::filesystem::permissions(
      ruta, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
}

bool sincronizar_archivo(const std::filesystem::path& ruta) {
  return sincronizar_descriptor(ruta, O_RDONLY);
}

bool sincronizar_carpeta(const std::filesystem::path& carpeta) {
  // O_DIRECTORY makes the open fail if the path is not a folder. Syncing a folder is what makes a
  // rename or a new entry in it durable.
  return sincronizar_descriptor(carpeta, O_RDONLY | O_DIRECTORY);
}

std::optional<double> hora_de_creacion(const std::filesystem::path&) { return std::nullopt; }

std::uint64_t id_de_proceso() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace zure::plataforma

#endif
