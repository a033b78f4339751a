/*
 * Mounts a size-limited tmpfs and then alters it in place with MS_REMOUNT, which keeps the files
 * already there. The later calls need the folder to be a mount point already.
 */
#include <sys/mount.h>

#include "comun/tmpfs.hpp"

namespace prueba {

// Montar pide ser root (lo es la integración continua).
std::string montar_tmpfs(const std::filesystem::path& carpeta, const std::string& tamano) {
  if (::mount("tmpfs", carpeta.c_str(), "tmpfs", 0, ("size=" + tamano).c_str()) == 0) return {};
  return "no se puede montar un tmpfs aquí (hace falta ser root)";
}

bool tmpfs_solo_lectura(const std::filesystem::path& carpeta) {
  return ::mount(nullptr, carpeta.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool redimensionar_tmpfs(const std::filesystem::path& carpeta, const std::string& tamano) {
  return ::mount(nullptr, carpeta.c_str(), nullptr, MS_REMOUNT, ("size=" + tamano).c_str()) == 0;
}

// MNT_DETACH unhooks the folder at once, even with files still open in it.
void desmontar_tmpfs(const std::filesystem::path& carpeta) {
  ::umount2(carpeta.c_str(), MNT_DETACH);
}

}  // namespace prueba
