#pragma once

// Un sistema de archivos chico y propio para la prueba (tmpfs_posix.cpp, tmpfs_windows.cpp):
// llenar el disco de la cola de verdad o volverlo de solo lectura.

#include <filesystem>
#include <string>

namespace prueba {

// Monta en `carpeta` un tmpfs de `tamano` ("1m"); vacío si se pudo, si no, por qué no.
std::string montar_tmpfs(const std::filesystem::path& carpeta, const std::string& tamano);
bool tmpfs_solo_lectura(const std::filesystem::path& carpeta);
// Le cambia el tamaño a un tmpfs ya montado ("40m"); false si no se pudo.
bool redimensionar_tmpfs(const std::filesystem::path& carpeta, const std::string& tamano);
void desmontar_tmpfs(const std::filesystem::path& carpeta);

}  // namespace prueba
