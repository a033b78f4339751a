/*
 * Answers the program's system questions with POSIX calls: standard streams, closing signals,
 * permissions and flushing to disk, network addresses, and who holds a port. Failures mostly come
 * back as nullopt, false or an empty value, so callers decide what to do. Nearly everything is
 * stateless; the exception is the capture of closing signals, where a nesting counter, the saved
 * signal actions and an atomic callback have to change in a fixed order. The address functions
 * only gather candidates, and direcciones.cpp filters and orders them. Services that matter only
 * on Windows return a fixed answer here.
 */
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace zure {

const std::string_view FIN_DE_LINEA = "\n";

}  // namespace zure

namespace zure::plataforma {

// The extern declaration in the header gives these constants external linkage; a const at
// namespace scope without it would be visible only in this file.
const bool ES_WINDOWS = false;
const std::string_view ORDEN_DE_INSTALACION = "sudo apt-get install libdcmtk17 libcurl4";

namespace {

// The final -1 covers a value outside the enum: fcntl and isatty fail on it, so such a stream
// counts as absent.
int descriptor(Flujo f) {
  switch (f) {
    case Flujo::salida:
      return STDOUT_FILENO;
    case Flujo::error:
      return STDERR_FILENO;
    case Flujo::entrada:
      return STDIN_FILENO;
  }
  return -1;
}

bool sincronizar_descriptor(const std::filesystem::path& ruta, int banderas) {
  int fd = ::open(ruta.c_str(), banderas | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool flujo_presente(Flujo flujo) {
  // F_GETFD only reads the descriptor's flags, so asking changes nothing; it fails when the
  // descriptor is closed.
  return ::fcntl(descriptor(flujo), F_GETFD) != -1;
}

bool es_terminal(Flujo flujo) {
  return ::isatty(descriptor(flujo)) == 1;
}

void asegurar_flujos() {
  std::signal(SIGPIPE, SIG_IGN);
  for (Flujo f : {Flujo::salida, Flujo::error}) {
    if (flujo_presente(f)) continue;
    int nulo = ::open("/dev/null", O_WRONLY);
    // open returns the lowest free number. If only 1 is closed, it returns 1 itself and the stream
    // is already repaired, so closing it would undo the work. If 0 is closed too, it returns 0,
    // which is copied onto 1 and then released.
    if (nulo >= 0 && nulo != descriptor(f)) {
      ::dup2(nulo, descriptor(f));
      ::close(nulo);
    }
  }
}

bool abrir_consola(bool) {
  return false;
}

void escribir(Flujo flujo, std::string_view texto) {
  std::FILE* f = flujo == Flujo::error ? stderr : stdout;
  // The explicit size matters: a string_view need not end in a zero byte, and zeros inside the
  // text are written too.
  std::fwrite(texto.data(), 1, texto.size(), f);
  std::fflush(f);
}

std::optional<std::string> leer_linea() {
  std::string linea;
  // An empty line gives an empty string, not nullopt, and a last line without a newline is still
  // returned.
  if (!std::getline(std::cin, linea)) return std::nullopt;
  return linea;
}

bool activar_secuencias_vt() {
  return true;
}

std::vector<std::string> argumentos_del_proceso(int argc, char** argv) {
  std::vector<std::string> r;
  // A null entry becomes an empty string so that the later arguments keep their positions.
  for (int i = 0; i < argc; ++i) r.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return r;
}

std::optional<std::string> variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::filesystem::path carpeta_personal() {
  // HOME goes first, so whoever starts the process can redirect the folder; the user database is
  // asked only when it is missing or empty.
  if (auto home = variable("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return std::filesystem::current_path();
}

std::filesystem::path ruta_del_ejecutable() {
  std::error_code ec;
  auto r = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return r;
}

void solo_para_el_dueno(const std::filesystem::path& ruta) {
  std::error_code ec;
  // Replace leaves exactly 0600, which also removes execute bits; a folder needs those to be
  // entered, hence the separate function below. The error is dropped, so a file system without
  // permissions does not stop the caller.
  std::filesystem::permissions(
      ruta, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
}

void carpeta_solo_para_el_dueno(const std::filesystem::path& carpeta) {
  std::error_code ec;
  std::filesystem::permissions(carpeta, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
}

void crear_solo_para_el_dueno() {
  ::umask(077);
}

namespace {

constexpr int SENALES_DE_CIERRE[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<void (*)()> al_pedir_cierre{nullptr};
// Entry i holds the action that signal i of SENALES_DE_CIERRE had before the capture; both arrays
// are walked with the same index.
struct sigaction anteriores[std::size(SENALES_DE_CIERRE)];
// Nesting depth. It is a plain int, so captures and releases must not run at the same time in
// different threads.
int capturas = 0;

// Runs in signal context, where sigaction and a lock-free atomic load are allowed but allocating
// or taking locks is not; the callback is under the same limits. The default actions return for
// all three signals before the callback runs, so SIGTERM after a Ctrl+C also ends the process,
// even if the callback is still running.
extern "C" void al_recibir_cierre(int) {
  // Un segundo pedido ya no se intercepta: termina el proceso.
  struct sigaction por_omision {};
  por_omision.sa_handler = SIG_DFL;
  for (int s : SENALES_DE_CIERRE) ::sigaction(s, &por_omision, nullptr);
  if (auto f = al_pedir_cierre.load()) f();
}

}  // namespace

void capturar_cierre(void (*al_pedir)()) {
  // A nested call only raises the counter: its callback is ignored and the outermost one stays in
  // force.
  if (capturas++ > 0) return;
  // Stored before the handlers are installed, so a signal arriving right afterwards already finds
  // it.
  al_pedir_cierre = al_pedir;
  struct sigaction accion {};
  accion.sa_handler = al_recibir_cierre;
  // Blocking calls such as read resume after the signal instead of failing with EINTR, so waiting
  // code learns of the request through what the callback set.
  accion.sa_flags = SA_RESTART;
  sigemptyset(&accion.sa_mask);
  for (std::size_t i = 0; i < std::size(SENALES_DE_CIERRE); ++i)
    ::sigaction(SENALES_DE_CIERRE[i], &accion, &anteriores[i]);
}

void soltar_cierre() {
  // Going from 2 to 1 leaves the handlers in place; going from 1 to 0 removes them. An extra
  // release at 0 does nothing and keeps the counter from turning negative.
  if (capturas == 0 || --capturas > 0) return;
  for (std::size_t i = 0; i < std::size(SENALES_DE_CIERRE); ++i)
    ::sigaction(SENALES_DE_CIERRE[i], &anteriores[i], nullptr);
  // Cleared only after the earlier actions are back, the reverse of the order used to capture.
  al_pedir_cierre = nullptr;
}

std::optional<std::string> leer_entero(const std::filesystem::path& ruta) {
  try {
    std::ifstream f(ruta, std::ios::binary);
    if (!f) return std::nullopt;
    // An empty file gives an empty string, which callers can tell apart from the nullopt of a
    // failed read.
    std::string contenido((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return contenido;
  } catch (const std::exception&) {
    // libstdc++ lanza desde el búfer cuando read() falla (una carpeta, un disco que se va).
    return std::nullopt;
  }
}

Renombrado renombrar_reemplazando(const std::filesystem::path& desde,
                                  const std::filesystem::path& hacia, std::chrono::milliseconds) {
  Renombrado r;
  // rename works only within one file system; across two it fails with EXDEV, which is returned in
  // error. The wait is ignored and reintentos stays at 0.
  if (::rename(desde.c_str(), hacia.c_str()) != 0)
    r.error = std::error_code(errno, std::generic_category());
  return r;
}

bool sincronizar_archivo(const std::filesystem::path& ruta) {
  return sincronizar_descriptor(ruta, O_RDONLY);
}

bool sincronizar_carpeta(const std::filesystem::path& carpeta) {
  // O_DIRECTORY makes the open fail if the path is not a folder.
  return sincronizar_descriptor(carpeta, O_RDONLY | O_DIRECTORY);
}

std::uintmax_t bytes_libres(const std::filesystem::space_info& info) {
  return info.available;
}

bool es_disco_lleno(const std::error_code& ec) {
  // A full disk (ENOSPC) has its own std::errc, so only the quota is recognised here. The category
  // is compared too, because a number means nothing without it.
  return ec.category() == std::generic_category() && ec.value() == EDQUOT;
}

bool es_sin_permiso(const std::error_code&) {
  // EACCES and EPERM both have a std::errc, so no further code needs recognising.
  return false;
}

void devolver_memoria_libre() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

bool mantener_despierto(bool) {
  return true;
}

std::uint64_t id_de_proceso() {
  return static_cast<std::uint64_t>(::getpid());
}

void consola_en_utf8() {}

std::filesystem::path carpeta_por_usuario() {
  return carpeta_personal() / ".tomodia-zure";
}

std::string nombre_de_host() {
  char nombre[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from gethostname and stays zero, so the name is terminated even if
  // it gets cut.
  if (::gethostname(nombre, sizeof nombre - 1) != 0) return {};
  return nombre;
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  ::localtime_r(&t, &r);
  return r;
}

std::optional<std::vector<std::string>> resolver_ipv4(const std::string& nombre) {
  addrinfo pista{};
  pista.ai_family = AF_INET;
  // Without a socket type, getaddrinfo repeats each address once per type (stream, datagram, raw).
  pista.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  if (::getaddrinfo(nombre.c_str(), nullptr, &pista, &lista) != 0) return std::nullopt;
  std::vector<std::string> r;
  for (addrinfo* a = lista; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char texto[INET_ADDRSTRLEN] = {};
    const auto* dir = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &dir->sin_addr, texto, sizeof texto) != nullptr) r.emplace_back(texto);
  }
  ::freeaddrinfo(lista);
  return r;
}

std::optional<std::vector<DireccionLocal>> direcciones_de_interfaces() {
  ifaddrs* lista = nullptr;
  if (::getifaddrs(&lista) != 0) return std::nullopt;
  std::vector<DireccionLocal> r;
  for (ifaddrs* i = lista; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr. One with several IPv4 addresses appears
    // once for each.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char texto[INET_ADDRSTRLEN] = {};
    const auto* dir = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &dir->sin_addr, texto, sizeof texto) == nullptr) continue;
    const std::string nombre = i->ifa_name != nullptr ? i->ifa_name : "";
    r.push_back({texto, nombre, _es_adaptador_virtual(nombre)});
  }
  ::freeifaddrs(lista);
  return r;
}

std::optional<std::string> ipv4_de_salida(const std::string& destino, int puerto) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  std::optional<std::string> r;
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
  // inet_pton accepts only a numeric address, so no name is resolved here. Connecting makes the
  // system pick a route and fix the local address, which getsockname then reads; without a route,
  // connect fails and the result stays nullopt.
  if (::inet_pton(AF_INET, destino.c_str(), &dir.sin_addr) == 1 &&
      ::connect(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0) {
    sockaddr_in local{};
    socklen_t largo = sizeof local;
    char texto[INET_ADDRSTRLEN] = {};
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &largo) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, texto, sizeof texto) != nullptr)
      r = texto;
  }
  ::close(s);
  return r;
}

namespace {

// El inodo del socket que escucha en el puerto, de /proc/net/tcp y tcp6 (Linux); vacío si no está
// o no hay /proc.
std::string inodo_que_escucha(int puerto) {
  char hex[8];
  // The tables write the port as four uppercase hexadecimal digits: 104 is "0068" and 11112 is
  // "2B68".
  std::snprintf(hex, sizeof hex, "%04X", puerto & 0xffff);
  for (const char* tabla : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(tabla);
    std::string linea;
    std::getline(f, linea);  // los títulos
    while (std::getline(f, linea)) {
      std::istringstream campos(linea);
      // The inode is the tenth column; the earlier ones are read only to reach it.
      std::string sl, local, remoto, estado, colas, temporizador, reintentos, uid, espera, inodo;
      if (!(campos >> sl >> local >> remoto >> estado >> colas >> temporizador >> reintentos >>
            uid >> espera >> inodo))
        continue;
      // The port follows the last colon: "0100007F:2B68" gives "2B68".
      auto dos_puntos = local.rfind(':');
      // 0A: LISTEN.
      if (estado == "0A" && dos_puntos != std::string::npos && local.substr(dos_puntos + 1) == hex)
        return inodo;
    }
  }
  return {};
}

// "nombre (pid n)" del proceso que tiene abierto ese socket; vacío si no se ve (los procesos de
// otros usuarios no dejan mirar sus descriptores).
std::string proceso_del_socket(const std::string& inodo) {
  // The links in /proc/<pid>/fd that point to sockets read like "socket:[12345]".
  const std::string buscado = "socket:[" + inodo + "]";
  std::error_code ec;
  for (std::filesystem::directory_iterator p("/proc", ec), fin; !ec && p != fin; p.increment(ec)) {
    const std::string pid = p->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A separate error code, so a process that cannot be inspected or has just ended is skipped
    // without stopping the outer loop.
    std::error_code ec2;
    for (std::filesystem::directory_iterator fd(p->path() / "fd", ec2), fin2; !ec2 && fd != fin2;
         fd.increment(ec2)) {
      std::error_code ec3;
      // If the descriptor closes during the scan, the link reads as an empty path and does not
      // match.
      if (std::filesystem::read_symlink(fd->path(), ec3).string() != buscado) continue;
      std::ifstream comm(p->path() / "comm");
      std::string nombre;
      std::getline(comm, nombre);
      return (nombre.empty() ? std::string("un programa") : nombre) + " (pid " + pid + ")";
    }
  }
  return {};
}

}  // namespace

// Repeats only the bind, without listening, and turns its errno into a cause. If the socket cannot
// be created, or the error is another one, the cause stays at otra.
PuertoQueNoAbre por_que_no_abre(int puerto) {
  PuertoQueNoAbre r;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return r;
  // Como el oyente: SO_REUSEADDR, así una conexión que termina no cuenta como uso.
  int si = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  int e = 0;
  // errno is copied at once because the close that follows can overwrite it.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0) e = errno;
  ::close(s);
  if (e == 0) {
    r.causa = CausaDePuerto::libre;
  } else if (e == EADDRINUSE) {
    r.causa = CausaDePuerto::en_uso;
    // The program is looked up only for a port in use; if its inode or owner cannot be seen, the
    // name stays empty and the cause still holds.
    if (auto inodo = inodo_que_escucha(puerto); !inodo.empty())
      r.programa = proceso_del_socket(inodo);
  } else if (e == EACCES || e == EPERM) {
    r.causa = CausaDePuerto::sin_permiso;
  }
  return r;
}

}  // namespace zure::plataforma
