/*
 * Gives Windows the same four functions without mounting anything: montar_tmpfs returns a reason,
 * which callers read as failure, and the two remount calls answer false.
 */
#include "comun/tmpfs.hpp"

namespace prueba {

std::string montar_tmpfs(const std::filesystem::path&, const std::string&) {
  return "Windows no monta un disco chico en una carpeta sin ser administrador ni un disco "
         "virtual; el disco lleno y la cola sin escritura se prueban en Linux";
}

bool tmpfs_solo_lectura(const std::filesystem::path&) {
  return false;
}

bool redimensionar_tmpfs(const std::filesystem::path&, const std::string&) {
  return false;
}

void desmontar_tmpfs(const std::filesystem::path&) {}

}  // namespace prueba
