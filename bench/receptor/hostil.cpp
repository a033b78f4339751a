// Entradas hostiles contra el receptor: para cada una, un receptor-oyente nuevo, la entrada en
// curso, cinco C-ECHO normales mientras tanto (cuánto tarda el más lento), la memoria del
// receptor (antes, durante y el pico), la CPU que gastó el receptor por cada conexión o asociación
// atacante, los archivos que dejó fuera de la cola, y Ctrl+C con la entrada todavía en curso
// (cuánto tarda en terminar y cómo termina).
//   receptor-hostil <receptor-oyente> <carpeta> [nombre de una entrada]
// El receptor corre con los plazos de escritura (ESCRITURA_S) y de asociaciones sin imágenes
// (SIN_IMAGENES_S) acortados, para medir en segundos lo que de verdad lleva minutos.
// Solo Linux. No es una prueba: imprime cifras.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libdeflate.h>

#include "receptor/crudo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Los plazos del receptor durante la medición (los de verdad: 30 s y 300 s).
constexpr auto ESCRITURA_S = 5s;
constexpr auto SIN_IMAGENES_S = 10s;

double ms_desde(Reloj::time_point t0) {
  return std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
}

// El receptor en su propio proceso, con la salida a una tubería.
class Receptor {
 public:
  // Corre en `fuera`: lo que escriba fuera de la cola cae ahí, o junto a la cola.
  Receptor(const std::string& programa, int puerto, const fs::path& cola, const fs::path& fuera) {
    int tubo[2];
    if (::pipe(tubo) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // El programa y la cola, como se dieron, antes de cambiar de carpeta.
      const std::string programa_abs = fs::absolute(programa).string();
      const std::string cola_abs = fs::absolute(cola).string();
      if (::chdir(fuera.c_str()) != 0) ::_exit(126);
      ::setenv("RECEPTOR_ESCRITURA_S", std::to_string(ESCRITURA_S.count()).c_str(), 1);
      ::setenv("RECEPTOR_SIN_IMAGENES_S", std::to_string(SIN_IMAGENES_S.count()).c_str(), 1);
      ::dup2(tubo[1], 1);
      // Lo que DCMTK escribe por su cuenta no es parte de la medición.
      int nulo = ::open("/dev/null", O_WRONLY);
      ::dup2(nulo, 2);
      ::close(tubo[0]);
      ::close(tubo[1]);
      std::string p = std::to_string(puerto);
      ::execl(programa_abs.c_str(), programa_abs.c_str(), p.c_str(), cola_abs.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(tubo[1]);
    salida_ = tubo[0];
    std::string leido;
    char buf[256];
    while (leido.find("listo") == std::string::npos) {
      auto k = ::read(salida_, buf, sizeof buf);
      if (k <= 0) break;
      leido.append(buf, static_cast<std::size_t>(k));
    }
  }
  ~Receptor() {
    if (pid_ > 0 && !terminado_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (salida_ >= 0) ::close(salida_);
  }
  bool vivo() {
    if (terminado_) return false;
    int estado = 0;
    if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
      terminado_ = true;
      estado_ = estado;
    }
    return !terminado_;
  }
  // Un campo de /proc/<pid>/status en kB, o -1.
  long kb(const std::string& campo) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string linea;
    while (std::getline(f, linea))
      if (linea.rfind(campo + ":", 0) == 0) return std::stol(linea.substr(campo.size() + 1));
    return -1;
  }
  // Segundos de CPU (usuario y sistema) que lleva, o -1.
  double cpu_s() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string todo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto cierre = todo.rfind(')');
    if (cierre == std::string::npos) return -1;
    // Después del nombre: estado (3), … utime (14), stime (15).
    std::vector<std::string> campos;
    std::string campo;
    for (char c : todo.substr(cierre + 2)) {
      if (c == ' ') {
        campos.push_back(campo);
        campo.clear();
      } else {
        campo += c;
      }
    }
    if (campos.size() < 13) return -1;
    double ticks = std::stod(campos[11]) + std::stod(campos[12]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // SIGINT y cuánto tarda en terminar; -1 si no terminó en 10 s (y se lo mata).
  double ctrl_c() {
    if (!vivo()) return -1;
    auto t0 = Reloj::now();
    ::kill(pid_, SIGINT);
    while (ms_desde(t0) < 10000) {
      int estado = 0;
      if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
        terminado_ = true;
        estado_ = estado;
        return ms_desde(t0);
      }
      std::this_thread::sleep_for(1ms);
    }
    return -1;
  }
  // Cómo terminó: "0", "estado N" o "señal N".
  std::string fin() const {
    if (!terminado_) return "sigue";
    if (WIFSIGNALED(estado_)) return "señal " + std::to_string(WTERMSIG(estado_));
    int e = WEXITSTATUS(estado_);
    return e == 0 ? "0" : "estado " + std::to_string(e);
  }

 private:
  pid_t pid_ = -1;
  int salida_ = -1;
  bool terminado_ = false;
  int estado_ = 0;
};

int puerto_libre() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir);
  socklen_t largo = sizeof dir;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo);
  ::close(s);
  return ntohs(dir.sin_port);
}

// Un C-ECHO normal: asociación, eco y liberación. Milisegundos, o -1 si no se completó en 10 s.
// Con `lento`, el equipo espera 50 ms entre conectarse y mandar su pedido (lo que se mide incluye
// esa espera).
double eco(int puerto, bool lento = false) {
  auto t0 = Reloj::now();
  crudo::Pedido p;
  p.llamante = "ECO";
  if (!lento) {
    crudo::Asociacion a(puerto, p, 10s);
    if (!a.aceptada() || !a.eco(10s) || !a.liberar(10s)) return -1;
    return ms_desde(t0);
  }
  int fd = crudo::conectar(puerto);
  std::this_thread::sleep_for(50ms);
  bool bien = crudo::mandar(fd, crudo::pedido_de_asociacion(p));
  auto r = bien ? crudo::leer_pdu(fd, 10s) : std::nullopt;
  bien =
      r && r->tipo == 0x02 && crudo::mandar(fd, crudo::pdata(1, crudo::comando_eco(1), true, true));
  r = bien ? crudo::leer_pdu(fd, 10s) : std::nullopt;
  bien = r && r->tipo == 0x04 && crudo::mandar(fd, crudo::liberacion());
  r = bien ? crudo::leer_pdu(fd, 10s) : std::nullopt;
  crudo::cerrar(fd);
  return r && r->tipo == 0x06 ? ms_desde(t0) : -1;
}

// Un conjunto de datos deflate de `ceros_b` ceros (para el lector, millones de elementos vacíos),
// que cabe en unos pocos kilobytes.
std::string bomba_deflate(std::uint32_t ceros_b) {
  std::string inflado(ceros_b, '\0');
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  std::string r(libdeflate_deflate_compress_bound(c, inflado.size()), '\0');
  r.resize(libdeflate_deflate_compress(c, inflado.data(), inflado.size(), r.data(), r.size()));
  libdeflate_free_compressor(c);
  if (r.size() % 2) r += '\0';
  return r;
}

// Secuencias anidadas `niveles` veces, de largo indefinido, cerradas como corresponde.
std::string anidado(int niveles) {
  std::string r;
  for (int i = 0; i < niveles; ++i) {
    r += crudo::cabecera_explicita(0x0008, 0x1115, "SQ", 0xFFFFFFFF);
    r += crudo::cabecera_explicita(0xFFFE, 0xE000, nullptr, 0xFFFFFFFF);
  }
  for (int i = 0; i < niveles; ++i) {
    r += crudo::cabecera_explicita(0xFFFE, 0xE00D, nullptr, 0);
    r += crudo::cabecera_explicita(0xFFFE, 0xE0DD, nullptr, 0);
  }
  return r;
}

// Una entrada hostil en curso mientras vive.
class Entrada {
 public:
  virtual ~Entrada() = default;
  // Cuánto esperar después de empezar antes de medir: que la entrada ya esté haciendo efecto.
  virtual std::chrono::milliseconds antes_de_medir() const { return 500ms; }
  // Cuántas conexiones o asociaciones atacan a la vez (para la CPU de cada una).
  virtual int atacantes() const { return 1; }
  // Algo más que decir de lo que vio la entrada.
  virtual std::string nota() const { return {}; }
};

// n asociaciones que mandan ecos sin parar y nunca leen las respuestas.
class Sordas : public Entrada {
 public:
  Sordas(int puerto, int n) {
    for (int k = 0; k < n; ++k) {
      crudo::Pedido p;
      p.llamante = "SORDA" + std::to_string(k);
      auto a = std::make_unique<crudo::Asociacion>(puerto, p, 10s, true);
      int fd = a->fd();
      hilos_.emplace_back([this, fd] {
        const std::string eco = crudo::pdata(1, crudo::comando_eco(1), true, true);
        while (!fin_ && crudo::mandar(fd, eco)) ++ecos_;
      });
      asociaciones_.push_back(std::move(a));
    }
  }
  ~Sordas() override {
    fin_ = true;
    for (auto& a : asociaciones_) crudo::cortar(a->fd());
    for (auto& h : hilos_) h.join();
  }
  std::chrono::milliseconds antes_de_medir() const override { return ESCRITURA_S + 2s; }
  int atacantes() const override { return static_cast<int>(asociaciones_.size()); }
  std::string nota() const override { return std::to_string(ecos_) + " ecos sin leer"; }

 private:
  std::atomic<bool> fin_{false};
  std::atomic<long> ecos_{0};
  std::vector<std::unique_ptr<crudo::Asociacion>> asociaciones_;
  std::vector<std::thread> hilos_;
};

// n asociaciones que nunca están calladas ni mandan imágenes: un eco, o dos bytes de un conjunto
// de datos, cada `paso`.
class SinImagenes : public Entrada {
 public:
  SinImagenes(int puerto, int n, bool goteo, std::chrono::milliseconds paso) {
    for (int k = 0; k < n; ++k) {
      crudo::Pedido p;
      p.llamante = (goteo ? "GOTEO" : "ECOS") + std::to_string(k);
      p.contextos = {{1, crudo::VERIFICACION, {crudo::IMPLICITA}},
                     {3, crudo::CT, {crudo::EXPLICITA}}};
      asociaciones_.push_back(std::make_unique<crudo::Asociacion>(puerto, p));
    }
    hilo_ = std::thread([this, goteo, paso] {
      if (goteo)
        for (auto& a : asociaciones_)
          (void)crudo::mandar(
              a->fd(), crudo::pdata(3, crudo::comando_guardar(1, crudo::CT, "1.2"), true, true));
      while (!fin_) {
        for (auto& a : asociaciones_) {
          if (goteo)
            (void)crudo::mandar(a->fd(), crudo::pdata(3, std::string(2, '\0'), false, false));
          else
            (void)a->eco(1s);
        }
        for (auto t = Reloj::now(); !fin_ && Reloj::now() - t < paso;)
          std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~SinImagenes() override {
    fin_ = true;
    hilo_.join();
  }
  std::chrono::milliseconds antes_de_medir() const override { return SIN_IMAGENES_S + 1s; }
  int atacantes() const override { return static_cast<int>(asociaciones_.size()); }

 private:
  std::atomic<bool> fin_{false};
  std::vector<std::unique_ptr<crudo::Asociacion>> asociaciones_;
  std::thread hilo_;
};

// n asociaciones a la vez que mandan un comando sin fin (trozos de 16 KB sin el último) hasta que
// se las corta, y vuelven a empezar.
class ComandoSinFin : public Entrada {
 public:
  ComandoSinFin(int puerto, int n) {
    for (int k = 0; k < n; ++k)
      hilos_.emplace_back([this, puerto] {
        const std::string trozo = crudo::pdata(1, std::string(16384, '\x01'), true, false);
        while (!fin_) {
          crudo::Asociacion a(puerto);
          if (!a.aceptada()) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          long mandados = 0;
          while (!fin_ && crudo::mandar(a.fd(), trozo)) ++mandados;
          if (mandados > maximo_) maximo_ = mandados;
        }
      });
  }
  ~ComandoSinFin() override {
    fin_ = true;
    for (auto& h : hilos_) h.join();
  }
  int atacantes() const override { return static_cast<int>(hilos_.size()); }
  std::string nota() const override {
    return "hasta el corte, a lo sumo " + std::to_string(maximo_ * 16) +
           " KB mandados por asociación (con lo que guardan los búferes de TCP)";
  }

 private:
  std::atomic<bool> fin_{false};
  std::atomic<long> maximo_{0};
  std::vector<std::thread> hilos_;
};

// Conexiones vacías, `por_segundo`, que quedan abiertas hasta que el receptor las cierra (a lo
// sumo 3.000 a la vez).
class Lluvia : public Entrada {
 public:
  Lluvia(int puerto, int por_segundo) {
    hilo_ = std::thread([this, puerto, por_segundo] {
      std::vector<int> fds;
      auto siguiente = Reloj::now();
      const auto paso = std::chrono::microseconds(10'000'000 / por_segundo);
      while (!fin_) {
        for (int k = 0; k < 10; ++k) {
          int fd = crudo::conectar(puerto);
          if (fd >= 0) fds.push_back(fd);
          ++abiertas_;
        }
        std::vector<int> quedan;
        for (int fd : fds) {
          char c;
          auto k = ::recv(fd, &c, 1, MSG_DONTWAIT);
          if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            crudo::cerrar(fd);
          else
            quedan.push_back(fd);
        }
        fds.swap(quedan);
        while (fds.size() > 3000) {
          crudo::cerrar(fds.front());
          fds.erase(fds.begin());
        }
        siguiente += paso;
        std::this_thread::sleep_until(siguiente);
      }
      for (int fd : fds) crudo::cerrar(fd);
    });
    t0_ = Reloj::now();
  }
  ~Lluvia() override {
    fin_ = true;
    hilo_.join();
  }
  int atacantes() const override { return 1; }
  std::string nota() const override {
    return std::to_string(
               static_cast<long>(static_cast<double>(abiertas_) / ms_desde(t0_) * 1000)) +
           " conexiones/s; el eco espera 50 ms antes del pedido";
  }

 private:
  std::atomic<bool> fin_{false};
  std::atomic<long> abiertas_{0};
  Reloj::time_point t0_;
  std::thread hilo_;
};

// Tandas de n equipos que se conectan a la vez y mandan su pedido 20 ms después; se cuenta a
// cuántos no se les contestó nada.
class Tandas : public Entrada {
 public:
  Tandas(int puerto, int n) : n_(n) {
    hilo_ = std::thread([this, puerto] {
      while (!fin_) {
        std::vector<int> fds;
        for (int k = 0; k < n_; ++k) fds.push_back(crudo::conectar(puerto));
        std::this_thread::sleep_for(20ms);
        const std::string pedido = crudo::pedido_de_asociacion({});
        for (int fd : fds) (void)crudo::mandar(fd, pedido);
        for (int fd : fds) {
          if (fin_) {
            crudo::cerrar(fd);
            continue;
          }
          auto r = crudo::leer_pdu(fd, 10s);
          ++pedidos_;
          if (!r || (r->tipo != 0x02 && r->tipo != 0x03)) ++sin_respuesta_;
          if (r && r->tipo == 0x02) {
            (void)crudo::mandar(fd, crudo::liberacion());
            (void)crudo::leer_pdu(fd, 10s);
          }
          crudo::cerrar(fd);
        }
      }
    });
  }
  ~Tandas() override {
    fin_ = true;
    hilo_.join();
  }
  // Que pasen unas cuantas tandas.
  std::chrono::milliseconds antes_de_medir() const override { return 5s; }
  int atacantes() const override { return n_; }
  std::string nota() const override {
    return std::to_string(sin_respuesta_) + " de " + std::to_string(pedidos_) + " sin respuesta";
  }

 private:
  int n_;
  std::atomic<bool> fin_{false};
  std::atomic<long> pedidos_{0}, sin_respuesta_{0};
  std::thread hilo_;
};

// Asociaciones seguidas, de a cuatro a la vez, que proponen cada una 127 contextos con clases que
// no se aceptan, de UID nuevos: la memoria de los rechazos ya avisados.
class Rechazos : public Entrada {
 public:
  Rechazos(int puerto, int total) : total_(total) {
    for (int h = 0; h < 4; ++h)
      hilos_.emplace_back([this, puerto] {
        while (!fin_) {
          long k = hechas_++;
          if (k >= total_) break;
          crudo::Pedido p;
          p.llamante = "RAFAGA";
          p.contextos = {{1, crudo::VERIFICACION, {crudo::IMPLICITA}}};
          for (int c = 0; c < 127; ++c)
            p.contextos.push_back(
                {static_cast<std::uint8_t>(3 + 2 * c),
                 "1.2.826.0.1.3680043.10.9." + std::to_string(k) + "." + std::to_string(c),
                 {crudo::IMPLICITA}});
          crudo::Asociacion a(puerto, p);
          if (a.aceptada()) (void)a.liberar();
        }
      });
  }
  ~Rechazos() override {
    fin_ = true;
    for (auto& h : hilos_) h.join();
  }
  // Hasta que terminan todas, o 120 s.
  std::chrono::milliseconds antes_de_medir() const override {
    auto t0 = Reloj::now();
    while (hechas_ < total_ + 4 && Reloj::now() - t0 < 120s) std::this_thread::sleep_for(100ms);
    return 0ms;
  }
  int atacantes() const override { return 4; }
  std::string nota() const override {
    return std::to_string(std::min<long>(hechas_, total_)) + " asociaciones";
  }

 private:
  long total_;
  std::atomic<bool> fin_{false};
  std::atomic<long> hechas_{0};
  std::vector<std::thread> hilos_;
};

// n conexiones TCP que mandan `comienzo` (o nada) y se quedan calladas.
class Calladas : public Entrada {
 public:
  Calladas(int puerto, int n, const std::string& comienzo = {}) {
    for (int k = 0; k < n; ++k) {
      fds_.push_back(crudo::conectar(puerto));
      if (!comienzo.empty()) (void)crudo::mandar(fds_.back(), comienzo);
    }
  }
  ~Calladas() override {
    for (int fd : fds_) crudo::cerrar(fd);
  }

 private:
  std::vector<int> fds_;
};

// n conexiones que mandan su pedido de asociación de a un byte cada `paso`.
class Goteo : public Entrada {
 public:
  Goteo(int puerto, int n, std::chrono::milliseconds paso) {
    for (int k = 0; k < n; ++k) fds_.push_back(crudo::conectar(puerto));
    hilo_ = std::thread([this, paso] {
      std::string pedido = crudo::pedido_de_asociacion({});
      for (std::size_t b = 0; b < pedido.size() && !fin_; ++b) {
        for (int fd : fds_) (void)crudo::mandar(fd, pedido.substr(b, 1));
        for (auto t = Reloj::now(); !fin_ && Reloj::now() - t < paso;)
          std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Goteo() override {
    fin_ = true;
    hilo_.join();
    for (int fd : fds_) crudo::cerrar(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

// n asociaciones aceptadas que después no mandan nada; se mide pasado `callada`.
class AsociacionesCalladas : public Entrada {
 public:
  AsociacionesCalladas(int puerto, int n, std::chrono::milliseconds callada) : callada_(callada) {
    for (int k = 0; k < n; ++k) {
      crudo::Pedido p;
      p.llamante = "CALLADA" + std::to_string(k);
      asociaciones_.push_back(std::make_unique<crudo::Asociacion>(puerto, p));
    }
  }
  std::chrono::milliseconds antes_de_medir() const override { return callada_; }

 private:
  std::chrono::milliseconds callada_;
  std::vector<std::unique_ptr<crudo::Asociacion>> asociaciones_;
};

// Conexiones que mandan una y otra vez lo mismo (HTTP, TLS, asociaciones que se cortan por un
// comando que no existe) mientras vive.
class Repetida : public Entrada {
 public:
  // `n` a la vez.
  Repetida(int puerto, std::function<void(int)> una, int n = 1) {
    for (int k = 0; k < n; ++k)
      hilos_.emplace_back([this, puerto, una] {
        while (!fin_) una(puerto);
      });
  }
  ~Repetida() override {
    fin_ = true;
    for (auto& h : hilos_) h.join();
  }
  int atacantes() const override { return static_cast<int>(hilos_.size()); }

 private:
  std::atomic<bool> fin_{false};
  std::vector<std::thread> hilos_;
};

// Una instancia que llega entera en el contexto 1 y se queda esperando la respuesta.
class Instancia : public Entrada {
 public:
  Instancia(int puerto, const char* sintaxis, const std::string& datos) {
    crudo::Pedido p;
    p.llamante = "HOSTIL";
    p.contextos = {{1, crudo::CT, {sintaxis}}};
    a_ = std::make_unique<crudo::Asociacion>(puerto, p);
    hilo_ =
        std::thread([this, datos] { (void)a_->mandar_instancia(1, crudo::CT, "1.2.3.4", datos); });
  }
  ~Instancia() override {
    if (hilo_.joinable()) hilo_.join();
  }

 private:
  std::unique_ptr<crudo::Asociacion> a_;
  std::thread hilo_;
};

// n asociaciones con una instancia grande a mitad de camino: lo que ocupa cada una.
class InstanciasAMedias : public Entrada {
 public:
  InstanciasAMedias(int puerto, int n) {
    std::string mitad(4 * 1024 * 1024, '\x11');
    for (int k = 0; k < n; ++k) {
      crudo::Pedido p;
      p.llamante = "MEDIA" + std::to_string(k);
      p.contextos = {{1, crudo::CT, {crudo::EXPLICITA}}};
      auto a = std::make_unique<crudo::Asociacion>(puerto, p);
      // Comando y 4 MB de un OB de 64 MB: la instancia no termina.
      std::string datos = crudo::cabecera_explicita(0x7FE0, 0x0010, "OB", 64u << 20) + mitad;
      (void)crudo::mandar(
          a->fd(), crudo::pdata(1, crudo::comando_guardar(1, crudo::CT, "1.2.3"), true, true));
      for (std::size_t i = 0; i < datos.size(); i += 16384)
        (void)crudo::mandar(a->fd(), crudo::pdata(1, datos.substr(i, 16384), false, false));
      asociaciones_.push_back(std::move(a));
    }
  }

 private:
  std::vector<std::unique_ptr<crudo::Asociacion>> asociaciones_;
};

struct Caso {
  std::string nombre;
  std::function<std::unique_ptr<Entrada>(int puerto)> empezar;
  bool eco_lento = false;  // el eco espera 50 ms antes de mandar su pedido
};

std::vector<Caso> casos() {
  auto http = [](int puerto) {
    int fd = crudo::conectar(puerto);
    (void)crudo::mandar(fd, "GET / HTTP/1.1\r\nHost: tomodia\r\n\r\n");
    (void)crudo::cerro_el_otro(fd, 2s);
    crudo::cerrar(fd);
  };
  auto tls = [](int puerto) {
    int fd = crudo::conectar(puerto);
    (void)crudo::mandar(fd, std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) +
                                std::string(160, '\x2a'));
    (void)crudo::cerro_el_otro(fd, 2s);
    crudo::cerrar(fd);
  };
  auto cortada = [](int puerto) {
    crudo::Asociacion a(puerto);
    if (!a.aceptada()) return;
    (void)crudo::mandar(a.fd(), crudo::pdata(1, crudo::comando_desconocido(1), true, true));
    (void)crudo::cerro_el_otro(a.fd(), 2s);
  };
  auto enorme = [](int puerto) {
    int fd = crudo::conectar(puerto);
    // Un pedido que dice medir 16 MB.
    (void)crudo::mandar(fd, std::string("\x01\x00\x01\x00\x00\x00", 6) + std::string(1000, 'x'));
    (void)crudo::cerro_el_otro(fd, 2s);
    crudo::cerrar(fd);
  };
  return {
      {"45 conexiones sin pedido", [](int p) { return std::make_unique<Calladas>(p, 45); }},
      // Un pedido de casi 1 MB (lo más que se acepta) a medio mandar: lo que ocupa cada conexión
      // que espera.
      {"40 pedidos de 1 MB a medias",
       [](int p) {
         std::string comienzo("\x01\x00\x00\x0f\x42\x40", 6);  // 1.000.000 bytes
         return std::make_unique<Calladas>(p, 40, comienzo + std::string(900000, 'x'));
       }},
      {"45 pedidos de a un byte cada 2 s",
       [](int p) { return std::make_unique<Goteo>(p, 45, 2s); }},
      {"20 asociaciones calladas 61 s",
       [](int p) { return std::make_unique<AsociacionesCalladas>(p, 20, 61s); }},
      {"20 a la vez, asociaciones cortadas",
       [=](int p) { return std::make_unique<Repetida>(p, cortada, 20); }},
      {"peticiones HTTP sin parar", [=](int p) { return std::make_unique<Repetida>(p, http); }},
      {"saludos TLS sin parar", [=](int p) { return std::make_unique<Repetida>(p, tls); }},
      {"pedidos de 16 MB sin parar", [=](int p) { return std::make_unique<Repetida>(p, enorme); }},
      {"bomba deflate (16 MB de ceros)",
       [](int p) {
         return std::make_unique<Instancia>(p, crudo::DEFLATE, bomba_deflate(16u << 20));
       }},
      {"100.000 secuencias anidadas",
       [](int p) { return std::make_unique<Instancia>(p, crudo::EXPLICITA, anidado(100000)); }},
      // 19: el eco necesita el lugar que queda.
      {"19 instancias de 64 MB a mitad",
       [](int p) { return std::make_unique<InstanciasAMedias>(p, 19); }},
      {"20 asociaciones, ecos sin leer", [](int p) { return std::make_unique<Sordas>(p, 20); }},
      // Un eco cada 50 s y un byte cada 5 s, con el plazo de 300 s acortado a SIN_IMAGENES_S.
      {"20 asociaciones, un eco cada 2 s",
       [](int p) { return std::make_unique<SinImagenes>(p, 20, false, 2s); }},
      {"20 asociaciones, 2 bytes de datos/s",
       [](int p) { return std::make_unique<SinImagenes>(p, 20, true, 1s); }},
      {"5 a la vez, comando sin fin", [](int p) { return std::make_unique<ComandoSinFin>(p, 5); }},
      {"2.000 conexiones vacías por segundo",
       [](int p) { return std::make_unique<Lluvia>(p, 2000); }, true},
      {"tandas de 200 equipos a la vez", [](int p) { return std::make_unique<Tandas>(p, 200); }},
      {"15.000 asociaciones, 127 rechazos",
       [](int p) { return std::make_unique<Rechazos>(p, 15000); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: receptor-hostil <receptor-oyente> <carpeta> [entrada]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string solo = argc > 3 ? argv[3] : "";
  std::printf("%-38s %10s %6s %5s %10s %8s %16s %9s %10s %6s  %s\n", "entrada", "eco máx ms",
              "ecos", "vivo", "Ctrl+C ms", "salida", "RSS antes/en kB", "pico kB", "CPU %/atac",
              "fuera", "nota");
  int caidas = 0, colgados = 0, ecos_lentos = 0;
  for (const auto& c : casos()) {
    if (!solo.empty() && c.nombre.find(solo) == std::string::npos) continue;
    const fs::path raiz = argv[2];
    fs::path cola = raiz / "cola", fuera = raiz / "fuera";
    fs::remove_all(cola);
    fs::remove_all(fuera);
    fs::create_directories(cola);
    fs::create_directories(fuera);
    int puerto = puerto_libre();
    Receptor r(argv[1], puerto, cola, fuera);
    long rss_antes = r.kb("VmRSS");
    double cpu0 = r.cpu_s();
    auto t0 = Reloj::now();
    auto entrada = c.empezar(puerto);
    std::this_thread::sleep_for(entrada->antes_de_medir());
    double peor = 0;
    int bien = 0;
    for (int k = 0; k < 5; ++k) {
      double ms = eco(puerto, c.eco_lento);
      if (ms >= 0) ++bien;
      peor = std::max(peor, ms < 0 ? 10000.0 : ms);
      std::this_thread::sleep_for(100ms);
    }
    long rss = r.kb("VmRSS"), pico = r.kb("VmHWM");
    double cpu = (r.cpu_s() - cpu0) / (ms_desde(t0) / 1000) * 100 / entrada->atacantes();
    std::string nota = entrada->nota();
    bool vivo = r.vivo();
    double corte = r.ctrl_c();
    entrada.reset();
    std::string fin = r.fin();
    // Todo lo que no está dentro de la cola.
    long afuera = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(raiz, ec), hasta; !ec && it != hasta;
         it.increment(ec)) {
      if (it->path() == cola) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec)) ++afuera;
    }
    if (!vivo || (fin != "0" && fin != "sigue")) ++caidas;
    if (bien < 5 || corte < 0) ++colgados;
    if (peor > 1000) ++ecos_lentos;
    std::printf("%-38s %10.1f %4d/5 %5s %10.1f %8s %8ld/%-7ld %9ld %10.2f %6ld  %s\n",
                c.nombre.c_str(), peor, bien, vivo ? "sí" : "no", corte, fin.c_str(), rss_antes,
                rss, pico, cpu, afuera, nota.c_str());
    std::fflush(stdout);
  }
  std::printf("\ncaídas %d · cuelgues %d · ecos de más de 1 s %d\n", caidas, colgados, ecos_lentos);
  return 0;
}
