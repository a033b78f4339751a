// Registro, netsh, ShellExecuteW y el mutex de instancia única. Solo la biblioteca estándar y
// <windows.h>. Cada operación atrapa todo y responde con su respaldo.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sistema/sistema.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::sistema {

namespace {

// Se abren una vez y no se cierran nunca: mientras viven, el mutex con nombre existe y el cerrojo
// de la carpeta base está tomado; el sistema suelta los dos cuando el proceso termina.
HANDLE _mutex_handle = nullptr;
HANDLE _bloqueo_handle = nullptr;

class Clave {
 public:
  Clave() = default;
  ~Clave() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Clave(const Clave&) = delete;
  Clave& operator=(const Clave&) = delete;
  HKEY* operator&() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

class Manija {
 public:
  explicit Manija(HANDLE h = nullptr) : h_(h) {}
  ~Manija() { cerrar(); }
  Manija(const Manija&) = delete;
  Manija& operator=(const Manija&) = delete;
  HANDLE* operator&() { return &h_; }
  HANDLE get() const { return h_; }
  bool valida() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void cerrar() {
    if (valida()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// UTF-8 → UTF-16; un texto mal formado da vacío y quien llama lo trata como fallo.
std::wstring ancho(std::string_view u8) {
  if (u8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, u8.data(),
                                    static_cast<int>(u8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, u8.data(), static_cast<int>(u8.size()),
                      w.data(), n);
  return w;
}

// netsh y cmd.exe se toman de la carpeta del sistema y no de la actual ni del PATH, para que
// un ejecutable con ese nombre en otra carpeta no sea el que corre (y menos elevado).
std::wstring en_carpeta_del_sistema(const wchar_t* programa) {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buf, n) + L"\\" + programa;
}

// ShellExecuteW puede pasar por extensiones del shell que usan COM: el hilo que llama lo
// necesita iniciado (la descarga del instalador llama desde un hilo propio).
bool lanzar_con_shell(const wchar_t* verbo, const std::wstring& archivo,
                      const std::wstring& parametros, int mostrar) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE r = ShellExecuteW(nullptr, verbo, archivo.c_str(),
                              parametros.empty() ? nullptr : parametros.c_str(), nullptr, mostrar);
  if (SUCCEEDED(com)) CoUninitialize();
  // El resultado es un HINSTANCE solo por compatibilidad: en verdad es un código, éxito si > 32.
  return reinterpret_cast<INT_PTR>(r) > 32;
}

struct Terminado {
  DWORD codigo = 0;
  std::string salida;
};

// Corre un programa sin ventana de consola y con su salida estándar capturada. nullopt si no
// arranca, si falla la espera o si pasa el límite (entonces se lo termina).
std::optional<Terminado> correr_capturando(const std::wstring& programa, const std::wstring& linea,
                                           std::chrono::milliseconds limite) {
  SECURITY_ATTRIBUTES heredable{};
  heredable.nLength = sizeof(heredable);
  heredable.bInheritHandle = TRUE;

  Manija lectura, escritura;
  if (!CreatePipe(&lectura, &escritura, &heredable, 0)) return std::nullopt;
  if (!SetHandleInformation(lectura.get(), HANDLE_FLAG_INHERIT, 0)) return std::nullopt;
  Manija nulo(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &heredable, OPEN_EXISTING, 0, nullptr));
  if (!nulo.valida()) return std::nullopt;

  STARTUPINFOW inicio{};
  inicio.cb = sizeof(inicio);
  inicio.dwFlags = STARTF_USESTDHANDLES;
  inicio.hStdInput = nulo.get();
  inicio.hStdOutput = escritura.get();
  inicio.hStdError = nulo.get();

  // CreateProcessW puede escribir en la línea de órdenes: necesita un búfer propio.
  std::vector<wchar_t> orden(linea.begin(), linea.end());
  orden.push_back(L'\0');
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(programa.c_str(), orden.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &inicio, &info))
    return std::nullopt;
  Manija proceso(info.hProcess);
  Manija hilo(info.hThread);
  // Sin nuestra copia del extremo de escritura, la tubería se rompe cuando el hijo termina.
  escritura.cerrar();

  using reloj = std::chrono::steady_clock;
  const auto fin = reloj::now() + limite;
  std::string salida;
  char trozo[4096];
  bool termino = false;
  for (;;) {
    // Se vacía la tubería en cada vuelta: si se llenara, netsh quedaría bloqueado escribiendo.
    DWORD disponibles = 0;
    while (PeekNamedPipe(lectura.get(), nullptr, 0, nullptr, &disponibles, nullptr) &&
           disponibles > 0) {
      DWORD leidos = 0;
      const DWORD pedir = std::min<DWORD>(disponibles, sizeof(trozo));
      if (!ReadFile(lectura.get(), trozo, pedir, &leidos, nullptr) || leidos == 0) break;
      salida.append(trozo, leidos);
    }
    if (termino) break;
    const auto ahora = reloj::now();
    if (ahora >= fin) {
      TerminateProcess(proceso.get(), 1);
      return std::nullopt;
    }
    const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fin - ahora);
    const DWORD espera = static_cast<DWORD>(std::min<long long>(resto.count(), 50));
    const DWORD w = WaitForSingleObject(proceso.get(), espera);
    if (w == WAIT_OBJECT_0) {
      termino = true;  // una vuelta más recoge lo que quedó en la tubería
    } else if (w != WAIT_TIMEOUT) {
      TerminateProcess(proceso.get(), 1);
      return std::nullopt;
    }
  }
  Terminado t;
  if (!GetExitCodeProcess(proceso.get(), &t.codigo)) return std::nullopt;
  t.salida = std::move(salida);
  return t;
}

}  // namespace

bool autoarranque_activo() {
  try {
    Clave clave;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ancho(CLAVE_RUN).c_str(), 0, KEY_QUERY_VALUE, &clave) !=
        ERROR_SUCCESS)
      return false;
    const std::wstring nombre = ancho(NOMBRE_ARRANQUE);
    DWORD tipo = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(clave.get(), nombre.c_str(), nullptr, &tipo, nullptr, &bytes) !=
        ERROR_SUCCESS)
      return false;
    if (tipo != REG_SZ && tipo != REG_EXPAND_SZ) return bytes > 0;
    // Espacio de sobra para un terminador que el valor guardado podría no traer.
    std::vector<wchar_t> datos(bytes / sizeof(wchar_t) + 2, L'\0');
    DWORD tam = static_cast<DWORD>((datos.size() - 1) * sizeof(wchar_t));
    const LSTATUS r = RegQueryValueExW(clave.get(), nombre.c_str(), nullptr, &tipo,
                                       reinterpret_cast<BYTE*>(datos.data()), &tam);
    if (r == ERROR_MORE_DATA) return true;  // creció entre las dos lecturas: no está vacío
    if (r != ERROR_SUCCESS) return false;
    return tam >= sizeof(wchar_t) && datos[0] != L'\0';
  } catch (...) {
    return false;
  }
}

bool activar_autoarranque(bool activo) {
  try {
    Clave clave;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, ancho(CLAVE_RUN).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &clave, nullptr) != ERROR_SUCCESS)
      return false;
    const std::wstring nombre = ancho(NOMBRE_ARRANQUE);
    if (activo) {
      const std::string programa = _programa();
      if (programa.empty()) return false;
      const std::wstring orden = ancho(_comando_arranque_para(programa));
      if (orden.empty()) return false;
      const auto bytes = static_cast<DWORD>((orden.size() + 1) * sizeof(wchar_t));
      if (RegSetValueExW(clave.get(), nombre.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(orden.c_str()), bytes) != ERROR_SUCCESS)
        return false;
    } else {
      const LSTATUS r = RegDeleteValueW(clave.get(), nombre.c_str());
      if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return false;
    }
    return autoarranque_activo() == activo;
  } catch (...) {
    return false;
  }
}

std::optional<bool> firewall_abierto(int puerto) {
  try {
    const std::wstring netsh = en_carpeta_del_sistema(L"netsh.exe");
    if (netsh.empty()) return std::nullopt;
    std::vector<std::string> argumentos = _argumentos_netsh();
    argumentos.insert(argumentos.begin(), "netsh");
    const std::wstring linea = ancho(_linea_de_orden(argumentos));
    const auto r = correr_capturando(netsh, linea, LIMITE_NETSH);
    if (!r) return std::nullopt;
    return _interpretar_netsh(static_cast<int>(r->codigo), r->salida, puerto);
  } catch (...) {
    return std::nullopt;
  }
}

bool abrir_firewall(int puerto) {
  try {
    const std::string programa = _programa();
    if (programa.empty()) return false;
    const std::wstring parametros = ancho(_parametros_firewall(programa, puerto));
    const std::wstring cmd = en_carpeta_del_sistema(L"cmd.exe");
    if (parametros.empty() || cmd.empty()) return false;
    // "runas" pide la elevación; la consola elevada corre oculta.
    return lanzar_con_shell(L"runas", cmd, parametros, SW_HIDE);
  } catch (...) {
    return false;
  }
}

bool reservar_instancia(const std::filesystem::path& carpeta_base) {
  try {
    if (_mutex_handle == nullptr) {
      // Sin atributos de seguridad: el mutex de otro usuario da acceso denegado, y este motor
      // corre igual (su carpeta base es otra). Solo el instalador lo mira.
      _mutex_handle = CreateMutexW(nullptr, FALSE, ancho(MUTEX_GLOBAL).c_str());
      if (_mutex_handle == nullptr)
        log().debug("no se pudo abrir el mutex de la instancia: error " +
                    std::to_string(GetLastError()));
    }
    std::error_code ec;
    std::filesystem::create_directories(carpeta_base, ec);
    const std::filesystem::path ruta = carpeta_base / ARCHIVO_BLOQUEO;
    // Se comparte todo: quien mira si hay otro motor abre el mismo archivo; lo que decide es el
    // cerrojo sobre su primer byte.
    HANDLE h = CreateFileW(ruta.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      log().debug("no se pudo abrir " + utf8_de_ruta(ruta) + " para la instancia única: error " +
                  std::to_string(GetLastError()) + "; se corre igual");
      return true;
    }
    OVERLAPPED desde{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &desde)) {
      // Un cerrojo anterior (de otra carpeta) sigue tomado: lo reservado dura hasta el final.
      _bloqueo_handle = h;
      return true;
    }
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    log().debug("no se pudo tomar el cerrojo de " + utf8_de_ruta(ruta) + ": error " +
                std::to_string(error) + "; se corre igual");
    return true;
  } catch (...) {
    // Una instancia que no puede mirar corre igual.
    return true;
  }
}

bool abrir_en_navegador(std::string_view url) {
  try {
    if (!_es_direccion_web(url)) return false;
    const std::wstring direccion = ancho(url);
    return !direccion.empty() && lanzar_con_shell(L"open", direccion, {}, SW_SHOWNORMAL);
  } catch (...) {
    return false;
  }
}

bool servicios_de_windows() {
  return true;
}

bool abrir_archivo(const std::filesystem::path& ruta) {
  try {
    return lanzar_con_shell(L"open", ruta.wstring(), {}, SW_SHOWNORMAL);
  } catch (...) {
    return false;
  }
}

}  // namespace zure::sistema
