#include "comun/utilidades.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tomodia_zure/log.hpp"

extern char** environ;

namespace prueba {

CarpetaTemporal::CarpetaTemporal(const std::string& prefijo) {
  std::random_device rd;
  for (int intento = 0; intento < 100; ++intento) {
    auto candidata = fs::temp_directory_path() /
                     (prefijo + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidata, ec)) {
      ruta_ = candidata;
      return;
    }
  }
  throw std::runtime_error("no se pudo crear una carpeta temporal");
}

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  // Una prueba puede dejar carpetas de solo lectura: se devuelve el permiso antes de borrar.
  for (auto it = fs::recursive_directory_iterator(ruta_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) fs::permissions(it->path(), fs::perms::owner_all,
                                               fs::perm_options::add, ec2);
  }
  fs::permissions(ruta_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(ruta_, ec);
}

void escribir(const fs::path& ruta, const std::string& contenido) {
  if (ruta.has_parent_path()) fs::create_directories(ruta.parent_path());
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
  if (!f) throw std::runtime_error("no se pudo escribir " + ruta.string());
}

std::string leer(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) throw std::runtime_error("no se pudo leer " + ruta.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

struct Arranque {
  int pid;
  int fd_salida;
  int fd_error;
  int fd_entrada;  // -1 si la entrada es /dev/null
};

std::vector<std::string> entorno_para(const OpcionesProceso& op) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string par(*e);
    auto igual = par.find('=');
    if (igual == std::string::npos) continue;
    vars[par.substr(0, igual)] = par.substr(igual + 1);
  }
  for (const auto& quitar : op.sin_entorno) vars.erase(quitar);
  for (const auto& [k, v] : op.entorno) vars[k] = v;
  std::vector<std::string> r;
  for (const auto& [k, v] : vars) r.push_back(k + "=" + v);
  return r;
}

Arranque arrancar(const std::vector<std::string>& args, const OpcionesProceso& op) {
  int salida[2], error[2], entrada[2] = {-1, -1};
  if (::pipe2(salida, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (op.entrada && ::pipe2(entrada, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  if (op.entrada) {
    posix_spawn_file_actions_adddup2(&acciones, entrada[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&acciones, salida[1], 1);
  posix_spawn_file_actions_adddup2(&acciones, error[1], 2);
  if (!op.carpeta.empty()) posix_spawn_file_actions_addchdir_np(&acciones, op.carpeta.c_str());

  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // Cada proceso en su propio grupo, para poder matarlo con sus hijos.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                           POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&atributos, 0);
  sigset_t defecto, vacio;
  sigfillset(&defecto);
  sigemptyset(&vacio);
  posix_spawnattr_setsigdefault(&atributos, &defecto);
  posix_spawnattr_setsigmask(&atributos, &vacio);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto entorno = entorno_para(op);
  std::vector<char*> envp;
  for (auto& e : entorno) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int r = ::posix_spawnp(&pid, argv[0], &acciones, &atributos, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  ::close(salida[1]);
  ::close(error[1]);
  if (op.entrada) ::close(entrada[0]);
  if (r != 0) {
    ::close(salida[0]);
    ::close(error[0]);
    if (op.entrada) ::close(entrada[1]);
    throw std::runtime_error("no se pudo arrancar " + args.at(0) + ": " + std::strerror(r));
  }
  return {pid, salida[0], error[0], op.entrada ? entrada[1] : -1};
}

int estado_de(int crudo) {
  if (WIFEXITED(crudo)) return WEXITSTATUS(crudo);
  if (WIFSIGNALED(crudo)) return -WTERMSIG(crudo);
  return -1;
}

}  // namespace

Resultado correr(const std::vector<std::string>& argumentos, const OpcionesProceso& op) {
  Arranque a = arrancar(argumentos, op);
  if (a.fd_entrada >= 0) {
    std::string datos = *op.entrada;
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t hecho = 0;
    while (hecho < datos.size()) {
      auto n = ::write(a.fd_entrada, datos.data() + hecho, datos.size() - hecho);
      if (n <= 0) break;
      hecho += static_cast<std::size_t>(n);
    }
    ::close(a.fd_entrada);
  }
  Resultado r;
  auto limite = std::chrono::steady_clock::now() + op.limite;
  pollfd fds[2] = {{a.fd_salida, POLLIN, 0}, {a.fd_error, POLLIN, 0}};
  int abiertos = 2;
  char buf[65536];
  while (abiertos > 0) {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                     limite - std::chrono::steady_clock::now())
                     .count();
    if (resta <= 0) {
      r.vencido = true;
      ::kill(-a.pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(resta, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto k = ::read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --abiertos;
      } else {
        (i == 0 ? r.salida : r.error).append(buf, static_cast<std::size_t>(k));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int crudo = 0;
  ::waitpid(a.pid, &crudo, 0);
  r.estado = estado_de(crudo);
  return r;
}

Proceso::Proceso(const std::vector<std::string>& argumentos, const OpcionesProceso& op) {
  Arranque a = arrancar(argumentos, op);
  pid_ = a.pid;
  if (a.fd_entrada >= 0) ::close(a.fd_entrada);
  lector_salida_ = std::thread([this, fd = a.fd_salida] { leer_tuberia(fd, salida_); });
  lector_error_ = std::thread([this, fd = a.fd_error] { leer_tuberia(fd, error_); });
}

Proceso::~Proceso() {
  if (!estado_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    esperar(10s);
  }
  // Los nietos pueden tener abierta la tubería: el grupo entero ya recibió SIGKILL.
  if (lector_salida_.joinable()) lector_salida_.join();
  if (lector_error_.joinable()) lector_error_.join();
}

void Proceso::leer_tuberia(int fd, std::string& destino) {
  char buf[65536];
  for (;;) {
    auto k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    std::lock_guard g(m_);
    destino.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
  std::lock_guard g(m_);
  --lectores_;
  leido_.notify_all();
}

bool Proceso::esperar_texto(const std::string& texto, std::chrono::milliseconds limite) {
  return esperar_hasta(
      [&] {
        std::lock_guard g(m_);
        return salida_.find(texto) != std::string::npos ||
               error_.find(texto) != std::string::npos;
      },
      limite);
}

std::string Proceso::salida() const {
  std::lock_guard g(m_);
  return salida_;
}

std::string Proceso::error() const {
  std::lock_guard g(m_);
  return error_;
}

void Proceso::senal(int numero) {
  if (!estado_) ::kill(pid_, numero);
}

std::optional<int> Proceso::esperar(std::chrono::milliseconds limite) {
  if (estado_) return estado_;
  auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int crudo = 0;
    pid_t r = ::waitpid(pid_, &crudo, WNOHANG);
    if (r == pid_) {
      estado_ = estado_de(crudo);
      // El proceso terminó, pero su última salida puede estar todavía en la tubería. Un nieto
      // que la heredó puede tenerla abierta más tiempo: no se lo espera para siempre.
      std::unique_lock g(m_);
      leido_.wait_for(g, 2s, [this] { return lectores_ == 0; });
      return estado_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= fin) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Proceso::vivo() {
  if (estado_) return false;
  return !esperar(0ms).has_value();
}

int puerto_libre() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    ::close(s);
    throw std::runtime_error("bind");
  }
  socklen_t largo = sizeof dir;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo);
  int puerto = ntohs(dir.sin_port);
  ::close(s);
  return puerto;
}

bool esperar_hasta(const std::function<bool()>& condicion, std::chrono::milliseconds limite,
                   std::chrono::milliseconds paso) {
  auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    if (condicion()) return true;
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(paso);
  }
}

std::string ejecutable_tomodia() { return TOMODIA_EXE; }
std::string ejecutable_servicio() { return TOMODIA_SERVICIO; }

class CapturaDeLog::Destino : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Linea> copia() {
    std::lock_guard g(mutex_);
    return lineas_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto nivel = spdlog::level::to_string_view(msg.level);
    lineas_.push_back({std::string(nivel.data(), nivel.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Linea> lineas_;
};

CapturaDeLog::CapturaDeLog() : destino_(std::make_shared<Destino>()) {
  destino_->set_level(spdlog::level::trace);
  zure::agregar_destino(destino_);
}

CapturaDeLog::~CapturaDeLog() { zure::quitar_destino(destino_); }

std::vector<CapturaDeLog::Linea> CapturaDeLog::lineas() const { return destino_->copia(); }

std::vector<std::string> CapturaDeLog::textos() const {
  std::vector<std::string> r;
  for (const auto& l : destino_->copia()) r.push_back(sin_colores(l.texto));
  return r;
}

bool CapturaDeLog::contiene(const std::string& fragmento) const { return cuantas(fragmento) > 0; }

std::size_t CapturaDeLog::cuantas(const std::string& fragmento) const {
  std::size_t n = 0;
  for (const auto& t : textos())
    if (t.find(fragmento) != std::string::npos) ++n;
  return n;
}

}  // namespace prueba
