#include <windows.h>

#include "tomodia_zure/plataforma/comun_windows.hpp"

#include <atomic>
#include <cerrno>

#include "tomodia_zure/carpeta/lectura.hpp"

namespace zure::lectura {

using windows::segundos_de_filetime;

namespace {

std::atomic<std::uint64_t> contador_de_aperturas{0};
std::atomic<std::uint64_t> horas_cambiadas{0};

HANDLE manejador(std::intptr_t m) {
  return reinterpret_cast<HANDLE>(m);
}

// La carpeta dice por qué algo no se pudo leer con errno, como en POSIX: el error de Windows se
// traduce a su par. Siempre false.
bool fallo_de_windows() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_ACCESS_DENIED:
      errno = EACCES;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EBUSY;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    default:
      errno = EIO;
      break;
  }
  return false;
}

// Con el prefijo \\?\ las llamadas anchas no se cortan en MAX_PATH (260): una biblioteca de
// años anida carpetas por paciente y por fecha. Solo rutas absolutas y largas; las demás, como
// vienen.
std::wstring larga(const std::filesystem::path& ruta) {
  std::wstring w = ruta.lexically_normal().wstring();
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
  if (w.size() > 2 && w[0] == L'\\' && w[1] == L'\\') return L"\\\\?\\UNC\\" + w.substr(2);
  if (w.size() > 2 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  return w;
}

}  // namespace

std::optional<EstadoDeArchivo> estado_de_archivo(const std::filesystem::path& ruta) {
  WIN32_FILE_ATTRIBUTE_DATA datos;
  if (!GetFileAttributesExW(larga(ruta).c_str(), GetFileExInfoStandard, &datos))
    return std::nullopt;
  EstadoDeArchivo e;
  e.regular = (datos.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  e.modificado = segundos_de_filetime(datos.ftLastWriteTime);
  e.creado = segundos_de_filetime(datos.ftCreationTime);
  ULARGE_INTEGER t;
  t.LowPart = datos.nFileSizeLow;
  t.HighPart = datos.nFileSizeHigh;
  e.tamano = t.QuadPart;
  return e;
}

// En Windows no hace falta un manejador: la ruta de la carpeta basta para listar y para el
// estado de cada entrada.
CarpetaAbierta::~CarpetaAbierta() = default;

void CarpetaAbierta::cerrar() {}

bool CarpetaAbierta::abrir(const std::filesystem::path& carpeta) {
  ruta_ = carpeta;
  DWORD atributos = GetFileAttributesW(larga(carpeta).c_str());
  if (atributos == INVALID_FILE_ATTRIBUTES) return fallo_de_windows();
  if ((atributos & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool CarpetaAbierta::listar(std::vector<EntradaDeCarpeta>& entradas) {
  entradas.clear();
  std::wstring patron = larga(ruta_ / L"*");
  WIN32_FIND_DATAW datos;
  HANDLE h = FindFirstFileExW(patron.c_str(), FindExInfoBasic, &datos, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND || fallo_de_windows();
  do {
    std::wstring nombre(datos.cFileName);
    if (nombre == L"." || nombre == L"..") continue;
    // Una unión o un enlace a carpeta no se recorre: puede llevar a un ciclo o fuera de la
    // biblioteca.
    // Solo los enlaces simbólicos y las uniones cuentan como enlace: los demás puntos de
    // reanálisis (los archivos de OneDrive que se bajan al abrirlos, la deduplicación) son
    // archivos de la carpeta.
    const bool reanalisis = (datos.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool es_enlace = reanalisis && (datos.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                                          datos.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    bool es_carpeta = (datos.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !reanalisis;
    entradas.push_back({std::filesystem::path(nombre), es_carpeta, es_enlace});
  } while (FindNextFileW(h, &datos));
  bool ok = GetLastError() == ERROR_NO_MORE_FILES || fallo_de_windows();
  FindClose(h);
  return ok;
}

// GetFileAttributesExW lee el registro del archivo, no la copia de la carpeta que da
// FindFirstFile, que NTFS actualiza tarde mientras alguien escribe.
std::optional<EstadoDeArchivo> CarpetaAbierta::estado(const std::filesystem::path& nombre) const {
  return estado_de_archivo(ruta_ / nombre);
}

bool ArchivoDeLectura::abrir(const std::filesystem::path& ruta) {
  cerrar();
  // Se comparte todo: el equipo puede seguir escribiendo, renombrando o borrando mientras se
  // lee. Un archivo que el equipo abrió sin compartir da un error de uso compartido y se salta.
  // Con FILE_WRITE_ATTRIBUTES se puede pedir que leer no mueva la hora de último acceso; si la
  // carpeta no lo concede (un recurso compartido de solo lectura), se abre solo para leer.
  const DWORD compartir = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD banderas = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
  const std::wstring w = larga(ruta);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, compartir, nullptr,
                         OPEN_EXISTING, banderas, nullptr);
  bool sin_hora = h != INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    h = CreateFileW(w.c_str(), GENERIC_READ, compartir, nullptr, OPEN_EXISTING, banderas, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fallo_de_windows();
  // Todo 0xFFFFFFFF: las lecturas por este manejador no cambian la hora de último acceso.
  FILETIME no_cambiar{0xFFFFFFFF, 0xFFFFFFFF};
  if (sin_hora) sin_hora = SetFileTime(h, nullptr, &no_cambiar, nullptr) != 0;
  if (!sin_hora) horas_cambiadas.fetch_add(1, std::memory_order_relaxed);
  // Entre el estado que miró la pasada y esta apertura la ruta puede llevar a otra cosa (un
  // enlace que ahora apunta a una tubería o a un dispositivo): solo un archivo de disco que no
  // es carpeta sigue. Una tubería o un puerto podrían dejar la lectura esperando.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    errno = EINVAL;  // no es un archivo común
    CloseHandle(h);
    return false;
  }
  contador_de_aperturas.fetch_add(1, std::memory_order_relaxed);
  manejador_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

void ArchivoDeLectura::cerrar() {
  if (manejador_ == CERRADO) return;
  CloseHandle(manejador(manejador_));
  manejador_ = CERRADO;
}

std::optional<std::size_t> ArchivoDeLectura::leer(char* destino, std::size_t n) {
  if (manejador_ == CERRADO) return std::nullopt;
  constexpr std::size_t MAXIMO = 1u << 30;
  DWORD leidos = 0;
  if (!ReadFile(manejador(manejador_), destino, static_cast<DWORD>(n < MAXIMO ? n : MAXIMO),
                &leidos, nullptr))
    return std::nullopt;
  return static_cast<std::size_t>(leidos);
}

bool ArchivoDeLectura::ir_a(std::uint64_t posicion) {
  if (manejador_ == CERRADO) return false;
  LARGE_INTEGER p;
  p.QuadPart = static_cast<LONGLONG>(posicion);
  return SetFilePointerEx(manejador(manejador_), p, nullptr, FILE_BEGIN) != 0;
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
