/*
 * Implements the same small platform interface with Win32 calls, and compiles to nothing
 * elsewhere. Text from the system is read as UTF-16; environment values are converted to UTF-8,
 * while paths stay wide so that no character is lost. Nothing is cached, so each call asks the
 * system again.
 */
#ifdef _WIN32

#include "tomodia_zure/plataforma.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace zure::plataforma {

namespace {

DWORD id_de_flujo(Flujo f) {
  switch (f) {
    case Flujo::salida:
      return STD_OUTPUT_HANDLE;
    case Flujo::error:
      return STD_ERROR_HANDLE;
    case Flujo::entrada:
      return STD_INPUT_HANDLE;
  }
  return STD_OUTPUT_HANDLE;
}

std::string utf8_de_ancho(const std::wstring& w) {
  // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here. The
  // first call below measures and the second fills; with an explicit length, no terminator is
  // counted or written.
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string r(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), r.data(), n, nullptr,
                      nullptr);
  return r;
}

double segundos_de_filetime(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // FILETIME cuenta intervalos de 100 ns desde 1601-01-01.
  constexpr unsigned long long DE_1601_A_1970 = 116444736000000000ULL;
  // The unsigned subtraction wraps for dates before 1970, and the signed cast turns it back into a
  // negative number. A count of 116444736010000000 leaves 10000000, which is 1.0 second; one
  // second before 1970 gives -1.0.
  return static_cast<double>(static_cast<long long>(u.QuadPart - DE_1601_A_1970)) / 1e7;
}

}  // namespace

bool flujo_presente(Flujo flujo) {
  HANDLE h = GetStdHandle(id_de_flujo(flujo));
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool es_terminal(Flujo flujo) {
  HANDLE h = GetStdHandle(id_de_flujo(flujo));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD modo = 0;
  // GetConsoleMode succeeds only on console handles, so a stream redirected to a file or pipe
  // gives false.
  return GetConsoleMode(h, &modo) != 0;
}

void asegurar_flujos() {
  // Sin consola, stdout y stderr no tienen destino: se abren contra NUL para que escribir no falle.
  FILE* f = nullptr;
  if (!flujo_presente(Flujo::salida)) freopen_s(&f, "NUL", "w", stdout);
  if (!flujo_presente(Flujo::error)) freopen_s(&f, "NUL", "w", stderr);
}

bool activar_secuencias_vt() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  // 7 = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING.
  // El resultado se ignora: basta con que la llamada se pueda hacer.
  SetConsoleMode(h, 7);
  return true;
}

std::optional<std::string> variable(const char* nombre) {
  // Widens byte by byte without decoding, so the name must be plain ASCII.
  std::wstring w(nombre, nombre + std::strlen(nombre));
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring valor(n, L'\0');
  DWORD m = GetEnvironmentVariableW(w.c_str(), valor.data(), n);
  // The first call counts the terminator and the second does not: for a value of three characters
  // n is 4 and m is 3, so this trims the trailing null.
  valor.resize(m);
  if (valor.empty()) return std::nullopt;
  return utf8_de_ancho(valor);
}

std::filesystem::path carpeta_personal() {
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  // A size of 1 is just the terminator, meaning the variable is set but empty, and the current
  // folder is used instead.
  if (n > 1) {
    std::wstring valor(n, L'\0');
    valor.resize(GetEnvironmentVariableW(L"USERPROFILE", valor.data(), n));
    return std::filesystem::path(valor);
  }
  return std::filesystem::current_path();
}

std::filesystem::path ruta_del_ejecutable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves it
    // is whole. Otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

void solo_para_el_dueno(const std::filesystem::path&) {}

bool sincronizar_archivo(const std::filesystem::path& ruta) {
  // FlushFileBuffers requires a handle with write access, so a read-only file gives false. The
  // sharing flags let the open succeed while others hold the file open with compatible access.
  HANDLE h = CreateFileW(ruta.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return ok;
}

// NTFS registra los renombrados en su diario; no hay una carpeta que volcar.
bool sincronizar_carpeta(const std::filesystem::path&) { return true; }

std::optional<double> hora_de_creacion(const std::filesystem::path& ruta) {
  WIN32_FILE_ATTRIBUTE_DATA datos;
  if (!GetFileAttributesExW(ruta.c_str(), GetFileExInfoStandard, &datos)) return std::nullopt;
  // Seconds since 1970 in UTC, with the fraction kept.
  return segundos_de_filetime(datos.ftCreationTime);
}

std::uint64_t id_de_proceso() { return GetCurrentProcessId(); }

}  // namespace zure::plataforma

#endif
