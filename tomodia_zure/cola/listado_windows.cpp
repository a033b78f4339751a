#include "tomodia_zure/cola/listado.hpp"

#include <windows.h>

#include "tomodia_zure/plataforma/comun_windows.hpp"

#include <string>

namespace zure {

using windows::segundos_de_filetime;
using windows::utf8_de_ancho;

namespace {

std::error_code error_de_windows(DWORD e) {
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  if (e == ERROR_DIRECTORY) return std::make_error_code(std::errc::not_a_directory);
  if (e == ERROR_ACCESS_DENIED) return std::make_error_code(std::errc::permission_denied);
  return std::error_code(static_cast<int>(e), std::system_category());
}

}  // namespace

std::vector<EntradaDeCarpeta> listar_carpeta(const std::filesystem::path& carpeta, Datos datos,
                                             std::error_code& ec) {
  (void)datos;  // la búsqueda de Windows trae tamaño y hora sin costo extra
  ec.clear();
  std::wstring patron = (carpeta / L"*").wstring();
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW(patron.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // El error de la búsqueda no dice si la carpeta falta o es un archivo (con un archivo,
    // Windows da ERROR_DIRECTORY o ERROR_PATH_NOT_FOUND y Wine ERROR_INVALID_NAME): lo dice su
    // atributo. Una cola que es un archivo no es una cola vacía. Una carpeta vacía de verdad no
    // da ni "." (la raíz de una unidad, por ejemplo).
    DWORD atributos = GetFileAttributesW(carpeta.c_str());
    if (atributos == INVALID_FILE_ATTRIBUTES)
      ec = error_de_windows(GetLastError());
    else if ((atributos & FILE_ATTRIBUTE_DIRECTORY) == 0)
      ec = std::make_error_code(std::errc::not_a_directory);
    else if (e != ERROR_FILE_NOT_FOUND)
      ec = error_de_windows(e);
    return {};
  }
  std::vector<EntradaDeCarpeta> r;
  do {
    const wchar_t* nombre = d.cFileName;
    if (nombre[0] == L'.' && (nombre[1] == L'\0' || (nombre[1] == L'.' && nombre[2] == L'\0')))
      continue;
    EntradaDeCarpeta entrada;
    bool enlace =
        (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (d.dwReserved0 == IO_REPARSE_TAG_SYMLINK || d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    if (enlace)
      entrada.tipo = TipoDeEntrada::otro;
    else if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      entrada.tipo = TipoDeEntrada::carpeta;
    else if ((d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
      entrada.tipo = TipoDeEntrada::otro;
    else
      entrada.tipo = TipoDeEntrada::archivo;
    entrada.tamano = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    entrada.modificado = segundos_de_filetime(d.ftLastWriteTime);
    entrada.nombre = utf8_de_ancho(nombre);
    r.push_back(std::move(entrada));
  } while (FindNextFileW(h, &d));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    ec = error_de_windows(e);
    r.clear();
  }
  return r;
}

bool poner_hora_de_ahora(const std::filesystem::path& ruta) {
  HANDLE h = CreateFileW(ruta.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME ahora;
  GetSystemTimeAsFileTime(&ahora);
  bool ok = SetFileTime(h, nullptr, nullptr, &ahora) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace zure
