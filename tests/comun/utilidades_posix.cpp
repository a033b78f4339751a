/*
 * Starts and watches real programs on POSIX, and supplies the ports, paths and environment the
 * tests need there. Both ways of running go through arrancar, which returns the pid and our pipe
 * ends. correr does everything in the calling thread, feeding the input and then polling both
 * outputs until they close or time runs out. Proceso instead leaves each output to a reader
 * thread, while esperar collects the exit status once and keeps it in estado_, which the other
 * methods consult before touching the pid.
 */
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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>

extern char** environ;

namespace prueba {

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
  // Removals come before additions, so a variable named in both sin_entorno and entorno ends up
  // set to the value from entorno.
  for (const auto& quitar : op.sin_entorno) vars.erase(quitar);
  for (const auto& [k, v] : op.entorno) vars[k] = v;
  std::vector<std::string> r;
  for (const auto& [k, v] : vars) r.push_back(k + "=" + v);
  return r;
}

Arranque arrancar(const std::vector<std::string>& args, const OpcionesProceso& op) {
  int salida[2], error[2], entrada[2] = {-1, -1};
  // O_CLOEXEC keeps these descriptors out of every program started from here. The child still gets
  // its own, because the copies that dup2 makes on 0, 1 and 2 do not carry the flag.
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
  posix_spawnattr_setflags(&atributos,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose number is the child's own pid, which is what lets kill(-pid)
  // reach the child and its descendants in that group.
  posix_spawnattr_setpgroup(&atributos, 0);
  sigset_t defecto, vacio;
  // Ignored signals and the signal mask survive an exec. Without this reset the child would
  // inherit, for example, the SIGPIPE that correr sets to ignored.
  sigfillset(&defecto);
  sigemptyset(&vacio);
  posix_spawnattr_setsigdefault(&atributos, &defecto);
  posix_spawnattr_setsigmask(&atributos, &vacio);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto entorno = entorno_para(op);
  std::vector<char*> envp;
  // envp only points into these strings, so entorno has to outlive the spawn call; argv depends on
  // args in the same way.
  for (auto& e : entorno) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int r = ::posix_spawnp(&pid, argv[0], &acciones, &atributos, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  ::close(salida[1]);
  ::close(error[1]);
  // The child has its own copies by now. While this process kept a write end of the outputs open,
  // reading them would never reach the end.
  if (op.entrada) ::close(entrada[0]);
  if (r != 0) {
    ::close(salida[0]);
    ::close(error[0]);
    if (op.entrada) ::close(entrada[1]);
    // posix_spawnp returns the error number itself, so the message is built from r and not from
    // errno.
    throw std::runtime_error("no se pudo arrancar " + args.at(0) + ": " + std::strerror(r));
  }
  return {pid, salida[0], error[0], op.entrada ? entrada[1] : -1};
}

int estado_de(int crudo) {
  if (WIFEXITED(crudo)) return WEXITSTATUS(crudo);
  // An exit with code 3 gives 3, and a death by SIGKILL gives -9, so the sign tells the two apart.
  if (WIFSIGNALED(crudo)) return -WTERMSIG(crudo);
  return -1;
}

}  // namespace

Resultado correr(const std::vector<std::string>& argumentos, const OpcionesProceso& op) {
  Arranque a = arrancar(argumentos, op);
  if (a.fd_entrada >= 0) {
    std::string datos = *op.entrada;
    // If the child closes its input early, write then fails and the loop below stops, instead of
    // the signal ending the test process. The setting stays in force afterwards.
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
    // Waits at most 1 s per turn: with 120000 ms left it polls for 1000 and then works out the
    // remainder again. The cap also keeps the value within an int.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(resta, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may arrive without POLLIN, so it also leads to a read, and only a read that
      // returns no data closes the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto k = ::read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other output can go on alone in the same array.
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

struct Proceso::Sistema {
  pid_t pid = -1;
};

namespace {

void leer_tuberia(int fd, const std::function<void(const char*, std::size_t)>& llego) {
  char buf[65536];
  for (;;) {
    auto k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    llego(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
}

}  // namespace

Proceso::Proceso(const std::vector<std::string>& argumentos, const OpcionesProceso& op)
    : sistema_(std::make_unique<Sistema>()) {
  Arranque a = arrancar(argumentos, op);
  sistema_->pid = a.pid;
  if (a.fd_entrada >= 0) ::close(a.fd_entrada);
  auto lector = [this](int fd, bool de_error) {
    leer_tuberia(fd, [&](const char* d, std::size_t n) { llego(de_error, d, n); });
    // Reported only after the last llego, so once lectores_ reaches 0 both buffers are complete.
    cerro_una_salida();
  };
  lector_salida_ = std::thread(lector, a.fd_salida, false);
  lector_error_ = std::thread(lector, a.fd_error, true);
}

Proceso::~Proceso() {
  if (!estado_) {
    ::kill(-sistema_->pid, SIGKILL);
    ::kill(sistema_->pid, SIGKILL);
    esperar(10s);
  }
  // Los nietos pueden tener abierta la tubería: el grupo entero ya recibió SIGKILL.
  if (lector_salida_.joinable()) lector_salida_.join();
  if (lector_error_.joinable()) lector_error_.join();
}

int Proceso::pid() const {
  return sistema_->pid;
}

void Proceso::senal(int numero) {
  // Once estado_ is set the process has been reaped and the system may give its pid to another
  // one, so nothing is sent.
  if (!estado_) ::kill(sistema_->pid, numero);
}

std::optional<int> Proceso::esperar(std::chrono::milliseconds limite) {
  if (estado_) return estado_;
  auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int crudo = 0;
    pid_t r = ::waitpid(sistema_->pid, &crudo, WNOHANG);
    if (r == sistema_->pid) {
      // The status can be collected only once; a second waitpid would fail, so later calls answer
      // from estado_.
      estado_ = estado_de(crudo);
      esperar_lo_que_falta();
      return estado_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= fin) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Proceso::vivo() {
  if (estado_) return false;
  // A limit of 0 makes one check without sleeping. If the process has ended, this call also reaps
  // it and stores its status.
  return !esperar(0ms).has_value();
}

int puerto_libre() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose a free one, and getsockname then tells which it was.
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

std::string ejecutable_tomodia() {
  return TOMODIA_EXE;
}
std::string ejecutable_servicio() {
  return TOMODIA_SERVICIO;
}

std::string ruta_para_linux(const fs::path& ruta) {
  return ruta.string();
}

fs::path base_de_usuario(const fs::path& casa) {
  return casa / ".tomodia-zure";
}

void poner_casa(OpcionesProceso& op, const fs::path& casa) {
  op.entorno["HOME"] = casa.string();
}

void cambiar_hora(const fs::path& ruta, fs::file_time_type hora) {
  fs::last_write_time(ruta, hora);
}

void poner_variable(const std::string& nombre, const std::string& valor) {
  if (valor.empty())
    ::unsetenv(nombre.c_str());
  else
    ::setenv(nombre.c_str(), valor.c_str(), 1);
}

}  // namespace prueba
