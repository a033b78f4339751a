// Los procesos y los puertos de las pruebas en Windows, bajo Wine (tests/windows/pruebas.sh).
//
// Un programa de Windows (su nombre termina en .exe) se arranca con CreateProcess, en un trabajo
// (job object) para poder terminarlo con sus hijos, y con una consola propia sin ventana para
// poder mandarle Ctrl+C. Un programa de Linux lo arranca el lanzador (tests/windows/lanzador.py),
// al que se habla por TCP en el puerto de TOMODIA_LANZADOR: Wine arranca un ELF con
// CreateProcess pero no devuelve su estado de salida, ni su salida de error.

#include "comun/utilidades.hpp"

// Winsock antes que <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cwctype>
#include <stdexcept>

#include "tomodia_zure/plataforma/comun_windows.hpp"
#include "tomodia_zure/texto.hpp"

namespace prueba {

namespace {

using zure::windows::utf8_de_ancho;

std::wstring ancho(std::string_view utf8) {
  return zure::ruta_de_utf8(utf8).wstring();
}

std::string ultimo_error(const std::string& que) {
  return que + ": error " + std::to_string(GetLastError());
}

void red_lista() {
  static const bool lista = [] {
    WSADATA datos;
    return WSAStartup(MAKEWORD(2, 2), &datos) == 0;
  }();
  if (!lista) throw std::runtime_error("WSAStartup");
}

bool es_de_windows(const std::string& programa) {
  return zure::termina_en(programa, ".exe", true);
}

// Las comillas de un argumento según las reglas de CommandLineToArgvW: las barras invertidas
// solo cuentan delante de una comilla.
std::wstring citar(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring r = L"\"";
  std::size_t barras = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    if (c == L'"')
      r.append(barras * 2 + 1, L'\\');
    else
      r.append(barras, L'\\');
    barras = 0;
    r.push_back(c);
  }
  r.append(barras * 2, L'\\');
  r.push_back(L'"');
  return r;
}

bool mismo_nombre(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// El entorno actual con los cambios pedidos, como bloque de CreateProcessW.
std::wstring bloque_de_entorno(const OpcionesProceso& op) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (wchar_t* actual = GetEnvironmentStringsW()) {
    for (const wchar_t* e = actual; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring par(e);
      // Las variables ocultas de las unidades ("=C:=C:\…") empiezan por '='.
      auto igual = par.find(L'=', 1);
      if (igual == std::wstring::npos) continue;
      vars.emplace_back(par.substr(0, igual), par.substr(igual + 1));
    }
    FreeEnvironmentStringsW(actual);
  }
  auto quitar = [&](const std::wstring& nombre) {
    std::erase_if(vars, [&](const auto& v) { return mismo_nombre(v.first, nombre); });
  };
  for (const auto& q : op.sin_entorno) quitar(ancho(q));
  for (const auto& [k, v] : op.entorno) {
    quitar(ancho(k));
    vars.emplace_back(ancho(k), ancho(v));
  }
  std::wstring bloque;
  for (const auto& [k, v] : vars) bloque += k + L"=" + v + L'\0';
  bloque += L'\0';
  return bloque;
}

// Los extremos heredables existen solo mientras se crea un proceso: así ningún otro hijo,
// arrancado al mismo tiempo desde otro hilo, se queda con una tubería ajena abierta.
std::mutex& candado_de_herencia() {
  static std::mutex m;
  return m;
}

struct Tuberia {
  HANDLE nuestro = nullptr;  // el extremo del proceso de la prueba
  HANDLE suyo = nullptr;     // el del hijo
};

Tuberia tuberia(bool el_hijo_escribe) {
  HANDLE lectura = nullptr, escritura = nullptr;
  if (!CreatePipe(&lectura, &escritura, nullptr, 0)) throw std::runtime_error(ultimo_error("pipe"));
  return el_hijo_escribe ? Tuberia{lectura, escritura} : Tuberia{escritura, lectura};
}

void cerrar(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// ---- El lanzador de Linux ----------------------------------------------------------------------

// Cada mensaje: un byte de tipo, el largo en cuatro bytes (big endian) y los datos.
void mandar_mensaje(SOCKET s, char tipo, std::string_view datos) {
  std::string m(5, '\0');
  m[0] = tipo;
  auto n = static_cast<std::uint32_t>(datos.size());
  for (int k = 0; k < 4; ++k)
    m[static_cast<std::size_t>(1 + k)] = static_cast<char>(n >> (24 - 8 * k));
  m.append(datos);
  std::size_t hecho = 0;
  while (hecho < m.size()) {
    int k = send(s, m.data() + hecho, static_cast<int>(m.size() - hecho), 0);
    if (k <= 0) throw std::runtime_error("el lanzador cerró la conexión");
    hecho += static_cast<std::size_t>(k);
  }
}

bool recibir_todo(SOCKET s, char* destino, std::size_t n) {
  std::size_t hecho = 0;
  while (hecho < n) {
    int k = recv(s, destino + hecho, static_cast<int>(n - hecho), 0);
    if (k <= 0) return false;
    hecho += static_cast<std::size_t>(k);
  }
  return true;
}

std::optional<std::pair<char, std::string>> recibir_mensaje(SOCKET s) {
  std::array<char, 5> cab{};
  if (!recibir_todo(s, cab.data(), cab.size())) return std::nullopt;
  std::uint32_t n = 0;
  for (int k = 1; k < 5; ++k)
    n = (n << 8) | static_cast<unsigned char>(cab[static_cast<std::size_t>(k)]);
  std::string datos(n, '\0');
  if (n > 0 && !recibir_todo(s, datos.data(), n)) return std::nullopt;
  return std::make_pair(cab[0], std::move(datos));
}

SOCKET conectar_al_lanzador() {
  red_lista();
  const char* puerto = std::getenv("TOMODIA_LANZADOR");
  if (puerto == nullptr || *puerto == '\0')
    throw std::runtime_error(
        "falta TOMODIA_LANZADOR: los programas de Linux se arrancan desde "
        "tests/windows/pruebas.sh");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = htons(static_cast<u_short>(std::stoi(puerto)));
  if (connect(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    closesocket(s);
    throw std::runtime_error("no se pudo conectar con el lanzador en el puerto " +
                             std::string(puerto));
  }
  return s;
}

}  // namespace

struct Proceso::Sistema {
  // De Windows.
  HANDLE proceso = nullptr;
  HANDLE trabajo = nullptr;
  DWORD id = 0;
  bool terminado_por_nosotros = false;
  // De Linux, por el lanzador.
  SOCKET lanzador = INVALID_SOCKET;
  int pid_linux = -1;
  std::mutex m;
  std::condition_variable cambio;
  std::optional<int> estado_linux;
  bool sin_lanzador = false;  // la conexión se cortó antes del estado
};

Proceso::Proceso(const std::vector<std::string>& argumentos, const OpcionesProceso& op)
    : sistema_(std::make_unique<Sistema>()) {
  if (argumentos.empty()) throw std::invalid_argument("Proceso sin programa");
  Sistema& s = *sistema_;

  if (!es_de_windows(argumentos.front())) {
    s.lanzador = conectar_al_lanzador();
    for (const auto& a : argumentos) mandar_mensaje(s.lanzador, 'a', a);
    for (const auto& [k, v] : op.entorno) mandar_mensaje(s.lanzador, 'e', k + "=" + v);
    for (const auto& q : op.sin_entorno) mandar_mensaje(s.lanzador, 'q', q);
    if (!op.carpeta.empty()) mandar_mensaje(s.lanzador, 'c', zure::utf8_de_ruta(op.carpeta));
    if (op.entrada) mandar_mensaje(s.lanzador, 'i', *op.entrada);
    mandar_mensaje(s.lanzador, 'g', {});
    auto primero = recibir_mensaje(s.lanzador);
    if (!primero || primero->first != 'p') {
      std::string por = primero ? primero->second : std::string("se cortó la conexión");
      closesocket(s.lanzador);
      s.lanzador = INVALID_SOCKET;
      throw std::runtime_error("no se pudo arrancar " + argumentos.front() + ": " + por);
    }
    s.pid_linux = std::stoi(primero->second);
    // Un solo lector separa la salida, el error y el estado.
    lector_salida_ = std::thread([this] {
      Sistema& l = *sistema_;
      while (auto m = recibir_mensaje(l.lanzador)) {
        if (m->first == 'o' || m->first == 'r') {
          llego(m->first == 'r', m->second.data(), m->second.size());
        } else if (m->first == 'x') {
          std::lock_guard g(l.m);
          l.estado_linux = std::stoi(m->second);
          break;
        }
      }
      {
        std::lock_guard g(l.m);
        if (!l.estado_linux) l.sin_lanzador = true;
      }
      l.cambio.notify_all();
      cerro_una_salida();
      cerro_una_salida();
    });
    return;
  }

  Tuberia salida = tuberia(true), error = tuberia(true);
  Tuberia entrada{};
  if (op.entrada) entrada = tuberia(false);

  s.trabajo = CreateJobObjectW(nullptr, nullptr);
  if (s.trabajo == nullptr) throw std::runtime_error(ultimo_error("CreateJobObject"));
  // Si la prueba muere, el trabajo se cierra y se lleva al programa y sus hijos.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limite{};
  limite.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(s.trabajo, JobObjectExtendedLimitInformation, &limite, sizeof limite);

  std::wstring linea;
  for (const auto& a : argumentos) linea += (linea.empty() ? L"" : L" ") + citar(ancho(a));
  std::wstring entorno = bloque_de_entorno(op);
  std::wstring programa = ancho(argumentos.front());
  std::wstring carpeta = op.carpeta.wstring();

  PROCESS_INFORMATION pi{};
  {
    std::lock_guard g(candado_de_herencia());
    SECURITY_ATTRIBUTES heredable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nulo = INVALID_HANDLE_VALUE;
    if (!op.entrada)
      nulo = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &heredable,
                         OPEN_EXISTING, 0, nullptr);
    for (HANDLE h : {salida.suyo, error.suyo, entrada.suyo})
      if (h != nullptr) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = op.entrada ? entrada.suyo : nulo;
    si.hStdOutput = salida.suyo;
    si.hStdError = error.suyo;
    // Una consola propia y sin ventana: Ctrl+C le llega solo a él (ver senal).
    BOOL ok = CreateProcessW(programa.c_str(), linea.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                             entorno.data(), carpeta.empty() ? nullptr : carpeta.c_str(), &si, &pi);
    DWORD error_al_crear = GetLastError();
    cerrar(nulo);
    cerrar(salida.suyo);
    cerrar(error.suyo);
    cerrar(entrada.suyo);
    if (!ok) {
      cerrar(salida.nuestro);
      cerrar(error.nuestro);
      cerrar(entrada.nuestro);
      cerrar(s.trabajo);
      throw std::runtime_error("no se pudo arrancar " + argumentos.front() + ": error " +
                               std::to_string(error_al_crear));
    }
  }
  AssignProcessToJobObject(s.trabajo, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  s.proceso = pi.hProcess;
  s.id = pi.dwProcessId;

  // Un programa de Windows escribe CR LF en una tubería; las pruebas leen su salida como la de
  // Linux (los archivos con CR LF los mira tests/windows/wine.sh).
  auto lector = [this](HANDLE h, bool de_error) {
    char buf[65536];
    DWORD n = 0;
    bool cr_pendiente = false;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::string trozo;
      if (cr_pendiente && buf[0] != '\n') trozo += '\r';
      cr_pendiente = buf[n - 1] == '\r';
      for (DWORD i = 0; i + (cr_pendiente ? 1 : 0) < n; ++i)
        if (buf[i] != '\r' || i + 1 == n || buf[i + 1] != '\n') trozo += buf[i];
      llego(de_error, trozo.data(), trozo.size());
    }
    if (cr_pendiente) llego(de_error, "\r", 1);
    CloseHandle(h);
    cerro_una_salida();
  };
  lector_salida_ = std::thread(lector, salida.nuestro, false);
  lector_error_ = std::thread(lector, error.nuestro, true);
  if (op.entrada) {
    // Como en POSIX: todo de una vez, y la entrada se cierra.
    const std::string& datos = *op.entrada;
    std::size_t hecho = 0;
    while (hecho < datos.size()) {
      DWORD n = 0;
      if (!WriteFile(entrada.nuestro, datos.data() + hecho,
                     static_cast<DWORD>(std::min<std::size_t>(datos.size() - hecho, 1 << 20)), &n,
                     nullptr) ||
          n == 0)
        break;
      hecho += n;
    }
    cerrar(entrada.nuestro);
  }
}

Proceso::~Proceso() {
  Sistema& s = *sistema_;
  if (s.lanzador != INVALID_SOCKET) {
    // Cerrar la conexión hace que el lanzador mate al grupo del proceso si seguía vivo.
    shutdown(s.lanzador, SD_BOTH);
    closesocket(s.lanzador);
    if (lector_salida_.joinable()) lector_salida_.join();
    return;
  }
  if (!estado_) {
    senal(SIGKILL);
    esperar(10s);
  }
  // El trabajo ya terminó a los hijos que tuvieran abierta la tubería.
  if (lector_salida_.joinable()) lector_salida_.join();
  if (lector_error_.joinable()) lector_error_.join();
  cerrar(s.proceso);
  cerrar(s.trabajo);
}

int Proceso::pid() const {
  return sistema_->lanzador != INVALID_SOCKET ? sistema_->pid_linux
                                              : static_cast<int>(sistema_->id);
}

void Proceso::senal(int numero) {
  Sistema& s = *sistema_;
  if (estado_) return;
  if (s.lanzador != INVALID_SOCKET) {
    mandar_mensaje(s.lanzador, 's', std::to_string(numero));
    return;
  }
  if (numero == SIGKILL) {
    s.terminado_por_nosotros = true;
    TerminateJobObject(s.trabajo, 1);
    return;
  }
  if (numero != SIGINT)
    throw std::invalid_argument("un programa de Windows solo recibe SIGINT (Ctrl+C) o SIGKILL");
  // Ctrl+C en la consola del hijo: este proceso se une un momento a ella, sin atenderlo él
  // mismo. Una sola consola a la vez por proceso: bajo el mismo candado que las herencias.
  //
  // Un ejecutable con ventana recién tiene consola cuando la abre al arrancar (AttachConsole da
  // ERROR_INVALID_HANDLE mientras tanto, también cuando ya terminó): se reintenta un rato mientras
  // siga vivo. Si terminó antes, o nunca abre una, se dice eso.
  const auto limite = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::string por;
    {
      std::lock_guard g(candado_de_herencia());
      FreeConsole();
      if (AttachConsole(s.id)) {
        SetConsoleCtrlHandler(nullptr, TRUE);
        bool ok = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
        // El evento llega en otro hilo de cada proceso de la consola: antes de irse se le da
        // tiempo a llegar a este, que lo ignora.
        Sleep(100);
        FreeConsole();
        SetConsoleCtrlHandler(nullptr, FALSE);
        if (!ok) throw std::runtime_error(ultimo_error("GenerateConsoleCtrlEvent"));
        return;
      }
      por = ultimo_error("AttachConsole");
    }
    DWORD codigo = 0;
    if (WaitForSingleObject(s.proceso, 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(s.proceso, &codigo))
      throw std::runtime_error("Ctrl+C: el programa ya había terminado, con estado " +
                               std::to_string(codigo));
    if (std::chrono::steady_clock::now() >= limite)
      throw std::runtime_error("Ctrl+C: el programa sigue sin consola después de 10 s (" + por +
                               ")");
    Sleep(50);
  }
}

std::optional<int> Proceso::esperar(std::chrono::milliseconds limite) {
  if (estado_) return estado_;
  Sistema& s = *sistema_;
  if (s.lanzador != INVALID_SOCKET) {
    std::unique_lock g(s.m);
    if (!s.cambio.wait_for(g, limite, [&] { return s.estado_linux || s.sin_lanzador; }))
      return std::nullopt;
    if (!s.estado_linux) return std::nullopt;
    estado_ = s.estado_linux;
    return estado_;
  }
  if (WaitForSingleObject(s.proceso, static_cast<DWORD>(limite.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD codigo = 0;
  GetExitCodeProcess(s.proceso, &codigo);
  estado_ = s.terminado_por_nosotros ? -SIGKILL : static_cast<int>(codigo);
  esperar_lo_que_falta();
  return estado_;
}

bool Proceso::vivo() {
  if (estado_) return false;
  return !esperar(0ms).has_value();
}

Resultado correr(const std::vector<std::string>& argumentos, const OpcionesProceso& op) {
  Proceso p(argumentos, op);
  Resultado r;
  auto estado = p.esperar(op.limite);
  if (!estado) {
    r.vencido = true;
    p.senal(SIGKILL);
    estado = p.esperar(10s);
  }
  r.estado = estado.value_or(-1);
  r.salida = p.salida();
  r.error = p.error();
  return r;
}

std::uint64_t bytes_escritos() {
  IO_COUNTERS io{};
  if (!GetProcessIoCounters(GetCurrentProcess(), &io)) return 0;
  return io.WriteTransferCount;
}

int puerto_libre() {
  red_lista();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    closesocket(s);
    throw std::runtime_error("bind");
  }
  int largo = sizeof dir;
  getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo);
  int puerto = ntohs(dir.sin_port);
  closesocket(s);
  return puerto;
}

namespace {

// Wine da, en kernel32, la conversión entre sus rutas y las de Linux.
using DeLinux = wchar_t*(CDECL*)(const char*);
using ALinux = char*(CDECL*)(const wchar_t*);

template <typename F>
F de_wine(const char* nombre) {
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  auto f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(k, nombre)));
  if (f == nullptr)
    throw std::runtime_error(std::string("esto no corre bajo Wine: falta ") + nombre);
  return f;
}

// Una ruta de Linux (como las que CMake escribe en TOMODIA_EXE) vista desde Wine.
std::string ruta_de_wine(const std::string& de_linux) {
  if (de_linux.empty() || de_linux.front() != '/') return de_linux;
  wchar_t* w = de_wine<DeLinux>("wine_get_dos_file_name")(de_linux.c_str());
  if (w == nullptr) return de_linux;
  std::string r = utf8_de_ancho(w);
  HeapFree(GetProcessHeap(), 0, w);
  return r;
}

}  // namespace

std::string ruta_para_linux(const fs::path& ruta) {
  char* u = de_wine<ALinux>("wine_get_unix_file_name")(fs::absolute(ruta).c_str());
  if (u == nullptr) throw std::runtime_error("sin ruta de Linux para " + zure::utf8_de_ruta(ruta));
  std::string r(u);
  HeapFree(GetProcessHeap(), 0, u);
  return r;
}

fs::path base_de_usuario(const fs::path& casa) {
  return casa / "Tomodia Vavo";
}

void poner_casa(OpcionesProceso& op, const fs::path& casa) {
  op.entorno["LOCALAPPDATA"] = zure::utf8_de_ruta(casa);
  op.entorno["HOME"] = zure::utf8_de_ruta(casa);
}

void cambiar_hora(const fs::path& ruta, fs::file_time_type hora) {
  HANDLE h = CreateFileW(ruta.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(ultimo_error("cambiar_hora"));
  // FILETIME cuenta intervalos de 100 ns desde 1601-01-01.
  auto intervalos =
      std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(
          std::chrono::file_clock::to_sys(hora).time_since_epoch())
          .count() +
      116444736000000000LL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(intervalos & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(intervalos >> 32);
  bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
  CloseHandle(h);
  if (!ok) throw std::runtime_error(ultimo_error("SetFileTime"));
}

void poner_variable(const std::string& nombre, const std::string& valor) {
  // El entorno del sistema (GetEnvironmentVariableW) y la copia de la biblioteca de C.
  SetEnvironmentVariableW(ancho(nombre).c_str(), valor.empty() ? nullptr : ancho(valor).c_str());
  _putenv_s(nombre.c_str(), valor.c_str());
}

std::string ejecutable_tomodia() {
  return ruta_de_wine(TOMODIA_EXE);
}

std::string ejecutable_servicio() {
  const char* ruta = std::getenv("TOMODIA_SERVICIO");
  if (ruta == nullptr || *ruta == '\0')
    throw std::runtime_error("falta TOMODIA_SERVICIO: lo pone tests/windows/pruebas.sh");
  return ruta;
}

ArchivoRetenido::ArchivoRetenido(const fs::path& ruta) {
  HANDLE h = CreateFileW(ruta.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) manija_ = h;
}

void ArchivoRetenido::soltar() {
  if (manija_ != nullptr) CloseHandle(static_cast<HANDLE>(manija_));
  manija_ = nullptr;
}

}  // namespace prueba
