#include "tomodia_zure/receptor/receptor_archivo.hpp"

#include "tomodia_zure/archivos.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace zure {

namespace fs = std::filesystem;

namespace {

HANDLE manija(std::intptr_t d) {
  return reinterpret_cast<HANDLE>(d);
}

}  // namespace

bool ArchivoRecibido::abrir(const fs::path& carpeta, const std::string& nombre_temporal) {
  descartar();
  temporal_ = carpeta / nombre_temporal;
  escritos_ = encargados_ = 0;
  // FILE_SHARE_DELETE: un antivirus puede estar mirándolo cuando se lo renombra.
  HANDLE h =
      CreateFileW(temporal_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    temporal_.clear();
    return fallo();
  }
  descriptor_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

// Borrar un archivo abierto (con FILE_SHARE_DELETE) lo deja pendiente de borrar hasta que se
// cierre la última manija: el nombre puede seguir a la vista, pero ya no se puede abrir ni darle
// otro nombre. Eso lo dice la manija.
bool ArchivoRecibido::borrado_por_otro() const {
  if (!abierto()) return false;
  FILE_STANDARD_INFO info{};
  if (GetFileInformationByHandleEx(manija(descriptor_), FileStandardInfo, &info, sizeof info) &&
      info.DeletePending)
    return true;
  std::error_code ec;
  return !fs::exists(temporal_, ec);
}

bool ArchivoRecibido::escribir(const void* datos, std::size_t n) {
  if (!abierto()) return false;
  const char* p = static_cast<const char*>(datos);
  while (n > 0) {
    DWORD pedido = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD hecho = 0;
    if (!WriteFile(manija(descriptor_), p, pedido, &hecho, nullptr)) return fallo();
    if (hecho == 0) {
      SetLastError(ERROR_DISK_FULL);  // nada escrito sin error: no hay lugar
      return fallo();
    }
    p += hecho;
    n -= hecho;
    escritos_ += hecho;
  }
  return true;
}

bool ArchivoRecibido::volcar() {
  if (!abierto()) return false;
  return FlushFileBuffers(manija(descriptor_)) != 0 || fallo();
}

bool ArchivoRecibido::publicar(const fs::path& destino) {
  if (temporal_.empty()) return false;
  cerrar();
  // Con escritura directa: sin ella el cambio de nombre queda en el diario de NTFS, que baja a
  // disco cuando al sistema le parece, y un corte de luz podría dejar la instancia bajo su nombre
  // temporal después de haber contestado que se guardó.
  // Mientras otro lee o reemplaza el mismo destino (la misma instancia que llega a la vez por
  // dos asociaciones, un antivirus que mira el archivo nuevo) Windows niega el reemplazo por un
  // momento: se reintenta unos segundos antes de contestar que no hay recursos.
  if (const std::error_code ec = renombrar_con_reintentos(temporal_, destino)) {
    error_ = ec;
    return false;
  }
  temporal_.clear();
  return true;
}

bool ArchivoRecibido::fallo() {
  error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

void ArchivoRecibido::cerrar() {
  if (!abierto()) return;
  CloseHandle(manija(descriptor_));
  descriptor_ = -1;
}

}  // namespace zure
