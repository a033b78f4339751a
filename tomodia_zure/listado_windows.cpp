/*
 * Lists a folder with a single Win32 search and stamps the current time on a path.
 * FindFirstFileExW already delivers attributes, size and write time with each name, so no entry is
 * opened or queried again. Each record passes through the helpers for UTF-8 names and seconds
 * since 1970, while failures become a std::error_code. A listing is whole or empty: when ec is
 * set, the returned vector has no entries.
 */
#ifdef _WIN32

#include "tomodia_zure/listado.hpp"

#include <windows.h>

#include <string>

namespace zure {

namespace {

std::string utf8_de_ancho(const wchar_t* w) {
  // Length -1 makes the count include the final null, so 1 means an empty name and 0 a failed
  // conversion; both give an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string r(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, r.data(), n, nullptr, nullptr);
  r.pop_back();  // el nulo final
  return r;
}

// FILETIME cuenta intervalos de 100 ns desde 1601.
double segundos_de_filetime(const FILETIME& t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  constexpr unsigned long long DESDE_1601 = 116444736000000000ULL;
  // Ticks become seconds since 1970: 116444736010000000 gives 1.0. At this magnitude a double
  // moves in steps of 16 ticks, so the result is good to about 1.6 µs.
  return (static_cast<double>(u.QuadPart) - static_cast<double>(DESDE_1601)) / 1e7;
}

std::error_code error_de_windows(DWORD e) {
  // Common failures map to portable codes, comparable with std::errc; the rest keep their Windows
  // number.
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
    // Una carpeta vacía de verdad no da ni "." (la raíz de una unidad, por ejemplo).
    if (e != ERROR_FILE_NOT_FOUND || GetFileAttributesW(carpeta.c_str()) == INVALID_FILE_ATTRIBUTES)
      ec = error_de_windows(e);
    return {};
  }
  std::vector<EntradaDeCarpeta> r;
  do {
    const wchar_t* nombre = d.cFileName;
    // Skips only "." and ".."; names such as ".x" or "..x" stay.
    if (nombre[0] == L'.' && (nombre[1] == L'\0' || (nombre[1] == L'.' && nombre[2] == L'\0')))
      continue;
    EntradaDeCarpeta entrada;
    // dwReserved0 holds a reparse tag only when the attribute is set. Other kinds of reparse point
    // fall through and count as folder or file.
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
    // Widen before shifting, or the high half would be lost: high 1 and low 5 give 4294967301.
    entrada.tamano = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    entrada.modificado = segundos_de_filetime(d.ftLastWriteTime);
    entrada.nombre = utf8_de_ancho(nombre);
    r.push_back(std::move(entrada));
  } while (FindNextFileW(h, &d));
  // Read before FindClose, which may overwrite it. Anything but the normal end discards the
  // partial list.
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    ec = error_de_windows(e);
    r.clear();
  }
  return r;
}

bool poner_hora_de_ahora(const std::filesystem::path& ruta) {
  // FILE_FLAG_BACKUP_SEMANTICS lets this open folders too.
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

#endif
