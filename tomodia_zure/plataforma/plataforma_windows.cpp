#include "tomodia_zure/plataforma/plataforma.hpp"

#include <malloc.h>
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <shellapi.h>

#include "tomodia_zure/plataforma/comun_windows.hpp"
#include "tomodia_zure/texto.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zure {

const std::string_view FIN_DE_LINEA = "\r\n";

}  // namespace zure

namespace zure::plataforma {

const bool ES_WINDOWS = true;
// Todo va dentro del ejecutable: si algo falta, la instalación está rota, y lo que la repone es
// el instalador, no una herramienta de desarrollo.
const std::string_view ORDEN_DE_INSTALACION = "el instalador de Tomodia Vavo (instálalo de nuevo)";

using windows::utf8_de_ancho;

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

}  // namespace

bool flujo_presente(Flujo flujo) {
  HANDLE h = GetStdHandle(id_de_flujo(flujo));
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool es_terminal(Flujo flujo) {
  HANDLE h = GetStdHandle(id_de_flujo(flujo));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD modo = 0;
  return GetConsoleMode(h, &modo) != 0;
}

void asegurar_flujos() {
  // Sin consola, stdout y stderr no tienen destino: se abren contra NUL para que escribir no falle.
  FILE* f = nullptr;
  if (!flujo_presente(Flujo::salida)) freopen_s(&f, "NUL", "w", stdout);
  if (!flujo_presente(Flujo::error)) freopen_s(&f, "NUL", "w", stderr);
}

namespace {

bool manejador_valido(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

HANDLE abrir_de_consola(const wchar_t* nombre) {
  return CreateFileW(nombre, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool abrir_consola(bool aunque_todo_este_redirigido) {
  // Un ejecutable de consola ya tiene la suya; Wine en una terminal le da una también a uno con
  // ventana.
  if (GetConsoleWindow() != nullptr || es_terminal(Flujo::salida) || es_terminal(Flujo::error) ||
      es_terminal(Flujo::entrada))
    return false;
  const DWORD IDS[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE antes[3];
  bool falta_alguno = false;
  for (int i = 0; i < 3; ++i) {
    antes[i] = GetStdHandle(IDS[i]);
    falta_alguno = falta_alguno || !manejador_valido(antes[i]);
  }
  bool nueva = false;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
    // Con todo redirigido (un script, una tarea programada) una opción que termina enseguida no
    // necesita consola; la forma de consola sí, para Ctrl+C y los avisos de cierre, y la suya
    // queda escondida.
    if ((!falta_alguno && !aunque_todo_este_redirigido) || !AllocConsole()) return false;
    if (!falta_alguno) {
      if (HWND ventana = GetConsoleWindow()) ShowWindow(ventana, SW_HIDE);
      return false;
    }
    nueva = true;
  }
  // Lo redirigido sigue donde estaba; lo que faltaba va a la consola, también para la
  // biblioteca de C (la de Wine no reabre un flujo que arrancó sin descriptor: escribir y
  // leer_linea van por eso directo a la consola).
  FILE* f = nullptr;
  for (int i = 0; i < 3; ++i) {
    if (manejador_valido(antes[i])) {
      SetStdHandle(IDS[i], antes[i]);
      continue;
    }
    SetStdHandle(IDS[i], abrir_de_consola(i == 0 ? L"CONIN$" : L"CONOUT$"));
    if (i == 0) freopen_s(&f, "CONIN$", "r", stdin);
    if (i == 1) freopen_s(&f, "CONOUT$", "w", stdout);
    if (i == 2) freopen_s(&f, "CONOUT$", "w", stderr);
  }
  return nueva;
}

namespace {

void escribir_ancho(HANDLE h, std::string_view utf8) {
  std::wstring w;
  if (!utf8.empty()) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    w.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0)
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  }
  // De a trozos: las consolas viejas no aceptan escrituras muy largas de una vez.
  for (std::size_t hecho = 0; hecho < w.size();) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(w.size() - hecho, 8192));
    DWORD escritos = 0;
    if (!WriteConsoleW(h, w.data() + hecho, n, &escritos, nullptr) || escritos == 0) return;
    hecho += escritos;
  }
}

}  // namespace

void escribir(Flujo flujo, std::string_view texto) {
  FILE* f = flujo == Flujo::error ? stderr : stdout;
  HANDLE h = GetStdHandle(id_de_flujo(flujo));
  DWORD modo = 0;
  if (!manejador_valido(h) || !GetConsoleMode(h, &modo)) {
    std::fwrite(texto.data(), 1, texto.size(), f);
    std::fflush(f);
    return;
  }
  // Lo que otro dejó en el búfer de la biblioteca de C va antes; los trozos de dos hilos no se
  // intercalan.
  static std::mutex candado;
  std::lock_guard g(candado);
  std::fflush(f);
  escribir_ancho(h, texto);
}

std::optional<std::string> leer_linea() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD modo = 0;
  if (!manejador_valido(h) || !GetConsoleMode(h, &modo)) {
    std::string linea;
    if (!std::getline(std::cin, linea)) return std::nullopt;
    return linea;
  }
  // En modo de línea ReadConsoleW vuelve con el Enter; una línea más larga que el búfer llega en
  // varias lecturas.
  std::wstring w;
  for (;;) {
    wchar_t bufer[256];
    DWORD leidos = 0;
    if (!ReadConsoleW(h, bufer, 256, &leidos, nullptr) || leidos == 0) {
      if (w.empty()) return std::nullopt;
      break;
    }
    w.append(bufer, leidos);
    if (w.find(L'\n') != std::wstring::npos) break;
  }
  w.erase(std::min(w.find(L'\n'), w.size()));
  if (!w.empty() && w.back() == L'\r') w.pop_back();
  return utf8_de_ancho(w);
}

bool activar_secuencias_vt() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD modo = 0;
  if (!manejador_valido(h) || !GetConsoleMode(h, &modo)) return _colores_en_consola({}, false, {});
  if ((modo & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // Antes de Windows 10 SetConsoleMode rechaza el bit de las secuencias VT.
  const bool aceptado = SetConsoleMode(h, _modo_con_secuencias(modo)) != 0;
  DWORD despues = 0;
  std::optional<std::uint32_t> releido;
  if (GetConsoleMode(h, &despues)) releido = despues;
  return _colores_en_consola(modo, aceptado, releido);
}

std::vector<std::string> argumentos_del_proceso(int argc, char** argv) {
  int n = 0;
  LPWSTR* anchos = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> r;
  if (anchos != nullptr) {
    for (int i = 0; i < n; ++i) r.push_back(utf8_de_ancho(anchos[i]));
    LocalFree(anchos);
    return r;
  }
  // Sin la línea ancha, los de main: mejor algo que nada.
  for (int i = 0; i < argc; ++i) r.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return r;
}

std::optional<std::string> variable(const char* nombre) {
  std::wstring w(nombre, nombre + std::strlen(nombre));
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring valor(n, L'\0');
  DWORD m = GetEnvironmentVariableW(w.c_str(), valor.data(), n);
  valor.resize(m);
  if (valor.empty()) return std::nullopt;
  return utf8_de_ancho(valor);
}

std::filesystem::path carpeta_personal() {
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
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
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

void solo_para_el_dueno(const std::filesystem::path&) {}

void carpeta_solo_para_el_dueno(const std::filesystem::path&) {}

// Los archivos de LOCALAPPDATA ya son solo del usuario.
void crear_solo_para_el_dueno() {}

namespace {

std::atomic<void (*)()> al_pedir_cierre{nullptr};
int capturas = 0;
std::atomic<bool> ya_pedido{false};
// Se enciende cuando la consola terminó de cerrarse; el cierre de la ventana, de la sesión o el
// apagado la esperan.
HANDLE cierre_hecho = nullptr;

BOOL WINAPI al_evento_de_consola(DWORD evento) {
  switch (evento) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Un segundo Ctrl+C sigue al manejador del sistema, que termina el proceso.
      if (ya_pedido.exchange(true)) return FALSE;
      if (auto f = al_pedir_cierre.load()) f();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Al volver de aquí el sistema termina el proceso: antes se deja escribir la línea de
      // cierre. Windows da unos cinco segundos.
      ya_pedido = true;
      if (auto f = al_pedir_cierre.load()) f();
      if (cierre_hecho != nullptr) WaitForSingleObject(cierre_hecho, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

// Un proceso que carga user32 no recibe CTRL_LOGOFF_EVENT ni CTRL_SHUTDOWN_EVENT (esos son para
// los servicios): el cierre de sesión y el apagado le llegan como WM_QUERYENDSESSION y
// WM_ENDSESSION a sus ventanas de primer nivel. Esta, escondida y con su propio hilo, los recibe
// para la forma de consola. Una ventana solo de mensajes (HWND_MESSAGE) no los recibiría.
constexpr wchar_t CLASE_DE_SESION[] = L"TomodiaVavoFinDeSesion";
std::thread hilo_de_sesion;
HWND ventana_de_sesion = nullptr;

LRESULT CALLBACK al_mensaje_de_sesion(HWND ventana, UINT mensaje, WPARAM w, LPARAM l) {
  switch (mensaje) {
    case WM_QUERYENDSESSION:
      // Se deja terminar la sesión; el cierre empieza cuando de verdad termina (otro programa
      // todavía puede cancelarla).
      return TRUE;
    case WM_ENDSESSION:
      if (w != FALSE) {
        // Al volver de aquí Windows puede terminar el proceso en cualquier momento: antes se
        // deja escribir la línea de cierre, como con el cierre de la consola.
        ya_pedido = true;
        if (auto f = al_pedir_cierre.load()) f();
        if (cierre_hecho != nullptr) WaitForSingleObject(cierre_hecho, 4500);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(ventana);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(ventana, mensaje, w, l);
  }
}

void arrancar_ventana_de_sesion() {
  std::promise<HWND> creada;
  auto lista = creada.get_future();
  hilo_de_sesion = std::thread([&creada] {
    WNDCLASSW clase{};
    clase.lpfnWndProc = al_mensaje_de_sesion;
    clase.hInstance = GetModuleHandleW(nullptr);
    clase.lpszClassName = CLASE_DE_SESION;
    RegisterClassW(&clase);  // la segunda vez falla porque ya existe, y sirve igual
    HWND v = CreateWindowExW(0, CLASE_DE_SESION, L"Tomodia Vavo", WS_OVERLAPPED, 0, 0, 0, 0,
                             nullptr, nullptr, clase.hInstance, nullptr);
    creada.set_value(v);
    if (v == nullptr) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  });
  ventana_de_sesion = lista.get();
  if (ventana_de_sesion == nullptr) hilo_de_sesion.join();
}

void parar_ventana_de_sesion() {
  if (!hilo_de_sesion.joinable()) return;
  if (ventana_de_sesion != nullptr) PostMessageW(ventana_de_sesion, WM_CLOSE, 0, 0);
  hilo_de_sesion.join();
  ventana_de_sesion = nullptr;
}

}  // namespace

void capturar_cierre(void (*al_pedir)()) {
  if (capturas++ > 0) return;
  al_pedir_cierre = al_pedir;
  ya_pedido = false;
  if (cierre_hecho == nullptr) cierre_hecho = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cierre_hecho != nullptr) ResetEvent(cierre_hecho);
  SetConsoleCtrlHandler(al_evento_de_consola, TRUE);
  try {
    arrancar_ventana_de_sesion();
  } catch (const std::exception&) {
    // Sin un hilo para la ventana, el cierre de sesión termina el proceso sin la línea de
    // cierre; lo escrito en la cola ya está completo o con un nombre temporal.
    hilo_de_sesion = std::thread();
  }
}

void soltar_cierre() {
  if (capturas == 0 || --capturas > 0) return;
  SetConsoleCtrlHandler(al_evento_de_consola, FALSE);
  al_pedir_cierre = nullptr;
  // Primero el aviso: un WM_ENDSESSION que espera la línea de cierre sigue, y el hilo de la
  // ventana puede terminar.
  if (cierre_hecho != nullptr) SetEvent(cierre_hecho);
  parar_ventana_de_sesion();
}

namespace {

// Lo toman las lecturas de leer_entero y el renombrado que reintenta: en un sistema de archivos sin
// la semántica POSIX, reemplazar un archivo abierto falla aunque el lector comparta el borrado.
std::mutex& candado_de_reemplazos() {
  static std::mutex m;
  return m;
}

bool es_pasajero(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
}

// FileRenameInfoEx y sus banderas, que las cabeceras de mingw todavía no traen.
constexpr auto RENOMBRADO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD REEMPLAZAR_SI_EXISTE = 0x1;
constexpr DWORD SEMANTICA_POSIX = 0x2;

// El renombrado con la semántica POSIX: el nombre pasa al archivo nuevo aunque el viejo siga
// abierto (compartiendo el borrado). ERROR_INVALID_PARAMETER o ERROR_NOT_SUPPORTED donde el
// sistema de archivos o Windows no la tienen.
DWORD renombrar_posix(const std::wstring& desde, const std::wstring& hacia) {
  HANDLE h = CreateFileW(desde.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t bytes_nombre = hacia.size() * sizeof(wchar_t);
  std::vector<unsigned char> bufer(sizeof(FILE_RENAME_INFO) + bytes_nombre, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(bufer.data());
  // En FileRenameInfoEx el primer campo son las banderas (un DWORD, como el BOOL de la cabecera).
  const DWORD banderas = REEMPLAZAR_SI_EXISTE | SEMANTICA_POSIX;
  std::memcpy(bufer.data(), &banderas, sizeof banderas);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes_nombre);
  std::memcpy(info->FileName, hacia.data(), bytes_nombre);
  const BOOL ok =
      SetFileInformationByHandle(h, RENOMBRADO_EX, info, static_cast<DWORD>(bufer.size()));
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  return error;
}

DWORD un_intento(const std::wstring& desde, const std::wstring& hacia) {
  if (MoveFileExW(desde.c_str(), hacia.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return error;
  // Lo más común: otro tiene abierto el que se reemplaza. Con la semántica POSIX no hace falta
  // esperarlo.
  const DWORD posix = renombrar_posix(desde, hacia);
  if (posix == ERROR_SUCCESS) return ERROR_SUCCESS;
  return es_pasajero(posix) ? posix : error;
}

}  // namespace

Renombrado renombrar_reemplazando(const std::filesystem::path& desde,
                                  const std::filesystem::path& hacia,
                                  std::chrono::milliseconds espera) {
  Renombrado r;
  // Absoluta: el renombrado por manija pide la ruta entera del destino.
  std::error_code ec;
  const std::filesystem::path destino = std::filesystem::absolute(hacia, ec);
  const std::wstring de = desde.wstring();
  const std::wstring a = (ec ? hacia : destino).wstring();
  const auto fin = std::chrono::steady_clock::now() + espera;
  DWORD pausa_ms = 5;
  for (;;) {
    DWORD error;
    if (r.reintentos == 0) {
      error = un_intento(de, a);
    } else {
      std::lock_guard g(candado_de_reemplazos());
      error = un_intento(de, a);
    }
    if (error == ERROR_SUCCESS) return r;
    if (!es_pasajero(error) || std::chrono::steady_clock::now() >= fin) {
      r.error = std::error_code(static_cast<int>(error), std::system_category());
      return r;
    }
    ++r.reintentos;
    Sleep(pausa_ms);
    pausa_ms = std::min<DWORD>(pausa_ms * 2, 200);
  }
}

std::optional<std::string> leer_entero(const std::filesystem::path& ruta) {
  DWORD atributos = GetFileAttributesW(ruta.c_str());
  if (atributos == INVALID_FILE_ATTRIBUTES || (atributos & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  // Mientras otro lo reemplaza (un renombrado encima), abrirlo da un error de uso compartido o
  // de acceso por un instante: se reintenta hasta una décima de segundo.
  for (int intento = 0; intento < 50; ++intento) {
    {
      // Abierto solo con el candado: un reemplazo de este proceso que reintenta tiene su turno.
      std::lock_guard g(candado_de_reemplazos());
      HANDLE h = CreateFileW(
          ruta.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        std::string contenido;
        char trozo[65536];
        DWORD leidos = 0;
        bool ok = true;
        while ((ok = ReadFile(h, trozo, sizeof trozo, &leidos, nullptr) != 0) && leidos > 0)
          contenido.append(trozo, leidos);
        CloseHandle(h);
        if (!ok) return std::nullopt;
        return contenido;
      }
      if (!es_pasajero(GetLastError())) return std::nullopt;
    }
    Sleep(2);
  }
  return std::nullopt;
}

bool sincronizar_archivo(const std::filesystem::path& ruta) {
  HANDLE h = CreateFileW(ruta.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return ok;
}

// NTFS registra los renombrados en su diario; no hay una carpeta que volcar.
bool sincronizar_carpeta(const std::filesystem::path&) {
  return true;
}

std::uintmax_t bytes_libres(const std::filesystem::space_info& info) {
  return info.free;
}

bool es_disco_lleno(const std::error_code& ec) {
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_HANDLE_DISK_FULL || ec.value() == ERROR_DISK_FULL);
}

bool es_sin_permiso(const std::error_code& ec) {
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_ACCESS_DENIED || ec.value() == ERROR_WRITE_PROTECT);
}

void devolver_memoria_libre() {
  _heapmin();
}

bool mantener_despierto(bool despierto) {
  const EXECUTION_STATE pedido = despierto ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
  return SetThreadExecutionState(pedido) != 0;
}

std::uint64_t id_de_proceso() {
  return GetCurrentProcessId();
}

void consola_en_utf8() {
  // Nuestros textos son UTF-8; sin esto la consola los muestra en la página de códigos OEM.
  SetConsoleOutputCP(CP_UTF8);
}

std::filesystem::path carpeta_por_usuario() {
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n > 1) {
    std::wstring valor(n, L'\0');
    valor.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", valor.data(), n));
    if (!valor.empty()) return std::filesystem::path(valor) / L"Tomodia Vavo";
  }
  return carpeta_personal() / L"Tomodia Vavo";
}

namespace {

bool red_lista() {
  static std::once_flag una_vez;
  static bool lista = false;
  std::call_once(una_vez, [] {
    WSADATA datos;
    lista = WSAStartup(MAKEWORD(2, 2), &datos) == 0;
  });
  return lista;
}

}  // namespace

std::string nombre_de_host() {
  wchar_t nombre[256] = {};
  DWORD largo = static_cast<DWORD>(sizeof nombre / sizeof nombre[0]);
  if (!GetComputerNameExW(ComputerNameDnsHostname, nombre, &largo) || largo == 0) return {};
  return utf8_de_ancho(std::wstring_view(nombre, largo));
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  localtime_s(&r, &t);
  return r;
}

std::optional<std::vector<std::string>> resolver_ipv4(const std::string& nombre) {
  if (!red_lista()) return std::nullopt;
  // gethostbyname usa memoria propia de cada hilo en Winsock: no hace falta candado.
  hostent* h = gethostbyname(nombre.c_str());
  if (h == nullptr || h->h_addrtype != AF_INET) return std::nullopt;
  std::vector<std::string> r;
  for (char** d = h->h_addr_list; d != nullptr && *d != nullptr; ++d) {
    in_addr a;
    std::memcpy(&a, *d, sizeof a);
    if (const char* texto = inet_ntoa(a)) r.emplace_back(texto);
  }
  return r;
}

std::optional<std::vector<DireccionLocal>> direcciones_de_interfaces() {
  ULONG bytes = 16 * 1024;
  std::vector<unsigned char> bufer;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // La lista puede crecer entre la consulta del tamaño y la lectura: unas vueltas.
  for (int intento = 0; intento < 4 && r == ERROR_BUFFER_OVERFLOW; ++intento) {
    bufer.resize(bytes);
    r = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(bufer.data()), &bytes);
  }
  if (r != NO_ERROR) return std::nullopt;
  std::vector<DireccionLocal> lista;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(bufer.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    const std::string nombre = utf8_de_ancho(a->FriendlyName != nullptr ? a->FriendlyName : L"");
    const std::string descripcion = utf8_de_ancho(a->Description != nullptr ? a->Description : L"");
    // Un túnel, una conexión de marcado (las VPN) o un adaptador propio de un programa.
    const bool virtual_ = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL ||
                          a->IfType == IF_TYPE_PROP_VIRTUAL || _es_adaptador_virtual(nombre) ||
                          _es_adaptador_virtual(descripcion);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* dir = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (const char* texto = inet_ntoa(dir->sin_addr))
        lista.push_back({texto, nombre + " (" + descripcion + ")", virtual_});
    }
  }
  return lista;
}

std::optional<std::string> ipv4_de_salida(const std::string& destino, int puerto) {
  if (!red_lista()) return std::nullopt;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<std::string> r;
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(static_cast<u_short>(puerto));
  dir.sin_addr.s_addr = inet_addr(destino.c_str());
  if (dir.sin_addr.s_addr != INADDR_NONE &&
      connect(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0) {
    sockaddr_in local{};
    int largo = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &largo) == 0) {
      if (const char* texto = inet_ntoa(local.sin_addr)) r = texto;
    }
  }
  closesocket(s);
  return r;
}

PuertoQueNoAbre por_que_no_abre(int puerto) {
  PuertoQueNoAbre r;
  if (!red_lista()) return r;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return r;
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(static_cast<u_short>(puerto));
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  int e = 0;
  if (bind(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0) e = WSAGetLastError();
  closesocket(s);
  if (e == 0)
    r.causa = CausaDePuerto::libre;
  else if (e == WSAEADDRINUSE)
    r.causa = CausaDePuerto::en_uso;
  else if (e == WSAEACCES)
    r.causa = CausaDePuerto::reservado;
  return r;
}

}  // namespace zure::plataforma
