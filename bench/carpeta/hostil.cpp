// La entrada por carpeta frente a lo que una carpeta vigilada puede traer a propósito: cada caso
// se arma en una carpeta nueva y sus pasadas corren en un proceso hijo, para contar caídas
// (el hijo muere por una señal) y trabas (no termina en el límite). Imprime por caso lo que
// tardan la primera pasada y las siguientes, lo que tarda en volver una pasada después de
// Ctrl+C, lo escrito, el pico residente, y si la carpeta vigilada quedó igual y si algo se
// escribió fuera de la cola.
//
//   medir_carpeta_hostil [caso…]        sin casos: todos (ver la tabla de casos abajo)
//   LIMITE_S=600 medir_carpeta_hostil   límite por caso antes de contarlo trabado (300 s)
//
// «después» es la más lenta de las pasadas siguientes (una en cada caso; 498 en el de las FIFO).
// Solo para bench/: no es parte del programa ni de las pruebas.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "comun/dicom_prueba.hpp"
#include "comun/zip_a_mano.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t DOS_GIB = 2ULL << 30;

// ---- DICOM byte a byte, con las piezas de las pruebas ----

const std::string RAIZ_UID = "1.2.826.0.1.3680043.9.7133.88." + std::to_string(::getpid());

prueba::Instancia instancia(const std::string& n) {
  prueba::Instancia i;
  i.estudio = RAIZ_UID + "." + n;
  i.instancia = RAIZ_UID + "." + n + ".1";
  return i;
}

// Un DICOM en Explicit VR Little Endian, con `medio` entre la instancia y el estudio.
std::string dicom(const std::string& n, const std::string& medio = "") {
  auto i = instancia(n);
  return prueba::archivo_ps10(i, prueba::SINTAXIS_EXPLICITA, prueba::conjunto_con(i, medio));
}

void escribir(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void envejecer(const fs::path& raiz) {
  const auto hace_un_minuto = zure::hora_de_archivo(zure::ahora_epoch() - 60);
  for (const auto& e : fs::recursive_directory_iterator(raiz))
    if (e.is_regular_file()) fs::last_write_time(e.path(), hace_un_minuto);
}

// ---- La foto de la carpeta vigilada ----

struct Entrada {
  mode_t modo;
  std::uint64_t tamano, inodo, contenido;
  long long mod_s, mod_ns, cambio_s, cambio_ns;
  bool operator==(const Entrada&) const = default;
};

std::uint64_t fnv(const fs::path& p) {
  // Sin tocar la hora de acceso no hace falta: la foto compara modificación y cambio, no acceso.
  std::ifstream f(p, std::ios::binary);
  std::uint64_t h = 14695981039346656037ULL;
  char trozo[65536];
  while (f.read(trozo, sizeof trozo) || f.gcount() > 0) {
    for (std::streamsize i = 0; i < f.gcount(); ++i) {
      h ^= static_cast<unsigned char>(trozo[i]);
      h *= 1099511628211ULL;
    }
  }
  return h;
}

std::map<std::string, Entrada> foto(const fs::path& raiz, bool con_cambio) {
  std::map<std::string, Entrada> r;
  for (const auto& e : fs::recursive_directory_iterator(raiz)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    Entrada x{st.st_mode,
              static_cast<std::uint64_t>(st.st_size),
              st.st_ino,
              S_ISREG(st.st_mode) ? fnv(e.path()) : 0,
              st.st_mtim.tv_sec,
              st.st_mtim.tv_nsec,
              con_cambio ? st.st_ctim.tv_sec : 0,
              con_cambio ? st.st_ctim.tv_nsec : 0};
    if (!con_cambio) x.inodo = 0;
    r[e.path().lexically_relative(raiz).string()] = x;
  }
  return r;
}

// ---- Los casos ----

struct Trabajo {
  fs::path raiz, origen, cola, actual;
};

struct Caso {
  const char* nombre;
  const char* que;
  std::function<void(const Trabajo&)> armar;
  // Cada archivo de la carpeta se intercambia sin parar con una FIFO de afuera mientras corren
  // las pasadas (renameat2 con RENAME_EXCHANGE), y se corren muchas para dar con el momento.
  bool fifo = false;
};

int pasadas_del_caso(const Caso& c) {
  return c.fifo ? 500 : 3;
}

const std::vector<Caso>& casos() {
  static const std::vector<Caso> c = {
      {"fifo", "un DICOM y un ZIP cambiados sin parar por FIFO entre mirarlos y abrirlos",
       [](const Trabajo& t) {
         escribir(t.origen / "IM0001.dcm", dicom("1"));
         prueba::zip_a_mano(t.origen / "export.zip", {{"IM1", dicom("1.2")}});
       },
       true},
      {"zip-ceros", "ZIP de unos MB con una entrada de 2 GiB de ceros (no DICOM) y un DICOM",
       [](const Trabajo& t) {
         prueba::zip_a_mano(t.origen / "ceros.zip",
                            {{"ceros.bin", "", DOS_GIB}, {"IM1", dicom("2")}});
       }},
      {"zip64-miente", "ZIP64 que declara 1000 bytes y la entrada (un DICOM) infla 2 GiB",
       [](const Trabajo& t) {
         prueba::zip_a_mano(t.origen / "miente.zip", {{"IM1", dicom("3"), DOS_GIB, 1000, true}});
       }},
      {"anidado", "DICOM suelto con secuencias anidadas 100.000 niveles",
       [](const Trabajo& t) {
         escribir(t.origen / "anidado.dcm", dicom("4", prueba::secuencias_anidadas(100000)));
       }},
      {"anidado-zip", "el mismo, dentro de un ZIP",
       [](const Trabajo& t) {
         prueba::zip_a_mano(t.origen / "anidado.zip",
                            {{"IM1", dicom("5", prueba::secuencias_anidadas(100000))}});
       }},
      {"deflate", "DICOM suelto en Deflated Explicit VR LE: 64 MiB de ceros en unos 65 KB",
       [](const Trabajo& t) {
         std::uint32_t crc = 0;
         escribir(t.origen / "desinflar.dcm",
                  prueba::archivo_ps10(instancia("6"), prueba::SINTAXIS_DEFLATE,
                                       prueba::deflate_crudo("", 64ULL << 20, crc)));
       }},
      {"no-dicom", "2.000 archivos que no son DICOM (una exportación con su visor) y un DICOM",
       [](const Trabajo& t) {
         for (int i = 0; i < 2000; ++i)
           escribir(t.origen / "visor" / ("archivo" + std::to_string(i) + ".dll"),
                    std::string(4096, static_cast<char>('A' + i % 26)));
         escribir(t.origen / "IM0001.dcm", dicom("7"));
       }},
  };
  return c;
}

// ---- El hijo: las pasadas ----

double segundos(Reloj::time_point desde) {
  return std::chrono::duration<double>(Reloj::now() - desde).count();
}

// Campo de /proc/self/status, en kB.
long long estado_kb(const std::string& campo) {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind(campo + ":", 0) == 0) return std::atoll(l.c_str() + campo.size() + 1);
  return -1;
}

long long escritos() {
  std::ifstream io("/proc/self/io");
  std::string clave;
  long long v = 0;
  while (io >> clave >> v)
    if (clave == "wchar:") return v;
  return -1;
}

// Cuenta las líneas del registro por nivel: cuántos avisos dio cada caso.
class Contador : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::map<spdlog::level::level_enum, int> lineas;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override { ++lineas[m.level]; }
  void flush_() override {}
};

// Corre en el hijo; lo que mide sale por `fd` como "clave=valor" por línea.
void pasadas(const Trabajo& t, int n, int fd) {
  if (::chdir(t.actual.c_str()) != 0) std::_Exit(3);
  // Lo que el hijo heredó del padre al nacer no es suyo: se mide lo que crece desde acá.
  const long long rss_inicio = estado_kb("VmRSS");
  auto contador = std::make_shared<Contador>();
  zure::agregar_destino(contador);
  const std::set<std::string> subidos;
  std::ostringstream out;
  long long antes = escritos();
  int copiados = 0;
  double mas_lenta = 0;
  for (int i = 1; i <= n; ++i) {
    auto t0 = Reloj::now();
    copiados += zure::recoger_de_carpeta(t.origen, t.cola, subidos);
    double s = segundos(t0);
    if (i <= 2) out << "pasada" << i << "=" << s << "\n";
    if (i > 2) mas_lenta = std::max(mas_lenta, s);
  }
  out << "siguientes=" << mas_lenta << "\n";
  out << "escritos_mb=" << static_cast<double>(escritos() - antes) / 1048576 << "\n"
      << "copiados=" << copiados << "\n"
      << "avisos=" << contador->lineas[spdlog::level::warn] << "\n"
      << "info=" << contador->lineas[spdlog::level::info] << "\n";
  zure::quitar_destino(contador);

  // Ctrl+C a los 0,3 s de una pasada de otra corrida (todo se vuelve a mirar).
  zure::EST.volver_al_inicio();
  fs::remove_all(t.cola);
  std::atomic<bool> listo{false};
  Reloj::time_point cuando{};
  std::thread corte([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (listo.load()) return;
    cuando = Reloj::now();
    zure::interrupcion().store(true);
  });
  zure::recoger_de_carpeta(t.origen, t.cola, subidos);
  listo.store(true);
  auto fin = Reloj::now();
  corte.join();
  if (zure::interrupcion().load())
    out << "ctrl_c=" << std::chrono::duration<double>(fin - cuando).count() << "\n";
  zure::interrupcion().store(false);

  out << "rss_mas_mb=" << static_cast<double>(estado_kb("VmHWM") - rss_inicio) / 1024 << "\n";
  auto texto = out.str();
  if (::write(fd, texto.data(), texto.size()) < 0) std::_Exit(4);
}

struct Resultado {
  std::map<std::string, std::string> medido;
  bool caida = false, trabada = false, igual = true;
  int afuera = 0;
  std::string senal;
};

Resultado correr(const Caso& c, double limite_s) {
  Trabajo t;
  t.raiz = fs::temp_directory_path() /
           ("tomodia-hostil-" + std::string(c.nombre) + "-" + std::to_string(::getpid()));
  fs::remove_all(t.raiz);
  t.origen = t.raiz / "vigilada";
  t.cola = t.raiz / "cola";
  t.actual = t.raiz / "actual";
  fs::create_directories(t.origen);
  fs::create_directories(t.actual);
  c.armar(t);
  envejecer(t.origen);

  // La FIFO de afuera y quien la intercambia, en el padre: si el hijo se traba, el padre lo mata
  // y deja todo en su lugar.
  std::vector<std::pair<fs::path, fs::path>> pares;
  if (c.fifo) {
    for (const auto& e : fs::directory_iterator(t.origen)) {
      auto afuera = t.raiz / ("fifo-" + e.path().filename().string());
      if (::mkfifo(afuera.c_str(), 0600) != 0) std::perror("mkfifo");
      pares.emplace_back(e.path(), afuera);
    }
  }
  const auto antes = foto(t.origen, !c.fifo);

  int tubo[2];
  if (::pipe(tubo) != 0) std::abort();
  pid_t hijo = ::fork();
  if (hijo == 0) {
    ::close(tubo[0]);
    pasadas(t, pasadas_del_caso(c), tubo[1]);
    std::_Exit(0);
  }
  ::close(tubo[1]);
  std::atomic<bool> seguir{true};
  std::thread cambiador([&] {
    while (seguir.load() && !pares.empty())
      for (const auto& [dentro, afuera] : pares)
        ::renameat2(AT_FDCWD, dentro.c_str(), AT_FDCWD, afuera.c_str(), RENAME_EXCHANGE);
  });

  Resultado r;
  int estado = 0;
  rusage uso{};
  auto t0 = Reloj::now();
  for (;;) {
    pid_t p = ::wait4(hijo, &estado, WNOHANG, &uso);
    if (p == hijo) break;
    if (segundos(t0) > limite_s) {
      r.trabada = true;
      ::kill(hijo, SIGKILL);
      ::wait4(hijo, &estado, 0, &uso);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  seguir.store(false);
  cambiador.join();
  // Cada par vuelve a como estaba: el archivo adentro y la FIFO afuera.
  for (const auto& [dentro, afuera] : pares) {
    struct stat st;
    if (::lstat(dentro.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      ::renameat2(AT_FDCWD, dentro.c_str(), AT_FDCWD, afuera.c_str(), RENAME_EXCHANGE);
  }

  std::string texto;
  char trozo[4096];
  for (ssize_t n; (n = ::read(tubo[0], trozo, sizeof trozo)) > 0;) texto.append(trozo, n);
  ::close(tubo[0]);
  std::istringstream lineas(texto);
  for (std::string l; std::getline(lineas, l);)
    if (auto igual = l.find('='); igual != std::string::npos)
      r.medido[l.substr(0, igual)] = l.substr(igual + 1);

  if (!r.trabada && WIFSIGNALED(estado)) {
    r.caida = true;
    r.senal = strsignal(WTERMSIG(estado));
  } else if (!r.trabada && WEXITSTATUS(estado) != 0) {
    r.caida = true;
    r.senal = "salida " + std::to_string(WEXITSTATUS(estado));
  }
  r.igual = foto(t.origen, !c.fifo) == antes;
  // Fuera de la cola solo pueden estar la carpeta vigilada, la FIFO de afuera y la carpeta
  // actual del hijo, vacía.
  for (const auto& e : fs::directory_iterator(t.raiz)) {
    auto n = e.path().filename().string();
    if (n == "vigilada" || n == "cola" || n.rfind("fifo-", 0) == 0) continue;
    if (n == "actual" && fs::is_empty(e.path())) continue;
    ++r.afuera;
  }
  fs::remove_all(t.raiz);
  return r;
}

std::string o_raya(const std::map<std::string, std::string>& m, const std::string& clave,
                   int decimales = 2) {
  auto it = m.find(clave);
  if (it == m.end()) return "—";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimales, std::atof(it->second.c_str()));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> pedidos(argv + 1, argv + argc);
  const double limite_s = std::getenv("LIMITE_S") ? std::atof(std::getenv("LIMITE_S")) : 300;
  int caidas = 0, trabas = 0, cambiadas = 0, afuera = 0;
  std::printf("%-13s %9s %9s %9s %8s %8s %7s %7s %-6s %-6s %-7s %s\n", "caso", "pasada 1",
              "pasada 2", "después", "Ctrl+C", "escrito", "RSS +", "avisos", "caída", "traba",
              "carpeta", "fuera");
  std::printf("%-13s %9s %9s %9s %8s %8s %7s %7s %-6s %-6s %-7s %s\n", "", "s", "s", "s", "s", "MB",
              "MB", "aviso/info", "", "", "igual", "de la cola");
  for (const auto& c : casos()) {
    if (!pedidos.empty() && !pedidos.contains(c.nombre)) continue;
    auto r = correr(c, limite_s);
    caidas += r.caida;
    trabas += r.trabada;
    cambiadas += !r.igual;
    afuera += r.afuera;
    auto avisos = r.medido.contains("avisos") ? r.medido["avisos"] + "/" + r.medido["info"]
                                              : std::string("—");
    std::printf("%-13s %9s %9s %9s %8s %8s %7s %7s %-6s %-6s %-7s %d   %s%s\n", c.nombre,
                o_raya(r.medido, "pasada1").c_str(), o_raya(r.medido, "pasada2").c_str(),
                o_raya(r.medido, "siguientes").c_str(), o_raya(r.medido, "ctrl_c").c_str(),
                o_raya(r.medido, "escritos_mb", 1).c_str(),
                o_raya(r.medido, "rss_mas_mb", 1).c_str(), avisos.c_str(), r.caida ? "sí" : "no",
                r.trabada ? "sí" : "no", r.igual ? "sí" : "NO", r.afuera, c.que,
                r.caida ? (" [" + r.senal + "]").c_str() : "");
    std::fflush(stdout);
  }
  std::printf("\ncaídas %d · trabas %d · carpetas cambiadas %d · escritos fuera de la cola %d\n",
              caidas, trabas, cambiadas, afuera);
  return 0;
}
