// La entrada por carpeta frente a lo que una carpeta vigilada puede traer a propósito: cada caso
// se arma en una carpeta nueva y sus pasadas corren en un proceso hijo, para contar caídas
// (el hijo muere por una señal) y trabas (no termina en el límite). Imprime por caso lo que
// tardan la primera pasada y las siguientes, lo que tarda en volver una pasada después de
// Ctrl+C, lo escrito, el pico residente (lo que creció y el total), el pico de descriptores
// abiertos, y si la carpeta vigilada quedó igual (bytes, tamaños y las horas de modificación, de
// cambio y de acceso) y si algo se escribió fuera de la cola.
//
//   medir_carpeta_hostil [caso…]        sin casos: todos (ver la tabla de casos abajo)
//   LIMITE_S=600 medir_carpeta_hostil   límite por caso antes de contarlo trabado (300 s)
//   SIN_PRIVILEGIOS=1 …                 como root: el hijo corre como el usuario 65534, que no es
//                                       dueño de la carpeta vigilada (O_NOATIME no se le concede)
//
// «después» es la más lenta de las pasadas siguientes (una en cada caso; 498 en el de las FIFO).
// Solo para bench/: no es parte del programa ni de las pruebas.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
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
#include "comun/tmpfs.hpp"
#include "comun/zip_a_mano.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/carpeta/lectura.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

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

// Todo archivo común de la carpeta vigilada pasa a ser de hace un minuto (estable). Los árboles
// hondos tienen rutas que el sistema no acepta enteras: se baja carpeta por carpeta.
void envejecer_en(int fd) {
  const timespec horas[2] = {{static_cast<time_t>(zure::ahora_epoch() - 60), 0},
                             {static_cast<time_t>(zure::ahora_epoch() - 60), 0}};
  int copia = ::dup(fd);
  DIR* d = ::fdopendir(copia);
  if (d == nullptr) return;
  std::vector<std::pair<std::string, unsigned char>> entradas;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      entradas.emplace_back(e->d_name, e->d_type);
  ::closedir(d);
  for (const auto& [nombre, tipo] : entradas) {
    if (tipo == DT_REG) ::utimensat(fd, nombre.c_str(), horas, AT_SYMLINK_NOFOLLOW);
    if (tipo != DT_DIR) continue;
    int hijo = ::openat(fd, nombre.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (hijo < 0) continue;
    envejecer_en(hijo);
    ::close(hijo);
  }
}

void envejecer(const fs::path& raiz) {
  int fd = ::open(raiz.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  envejecer_en(fd);
  ::close(fd);
}

// ---- La foto de la carpeta vigilada ----

struct Entrada {
  mode_t modo;
  std::uint64_t tamano, inodo, contenido;
  long long mod_s, mod_ns, cambio_s, cambio_ns, acceso_s, acceso_ns;
  bool operator==(const Entrada&) const = default;
};

// Se lee con el mismo módulo que la pasada (como root, con O_NOATIME): leer para la foto no mueve
// la hora de acceso que la foto siguiente compara.
std::uint64_t fnv(const fs::path& p) {
  zure::lectura::ArchivoDeLectura f;
  std::uint64_t h = 14695981039346656037ULL;
  if (!f.abrir(p)) return 0;
  char trozo[65536];
  while (auto n = f.leer(trozo, sizeof trozo)) {
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      h ^= static_cast<unsigned char>(trozo[i]);
      h *= 1099511628211ULL;
    }
  }
  return h;
}

void fotografiar(const fs::path& raiz, const fs::path& ruta, bool con_cambio,
                 std::map<std::string, Entrada>& r) {
  struct stat st;
  if (::lstat(ruta.c_str(), &st) != 0) return;
  Entrada x{st.st_mode,
            static_cast<std::uint64_t>(st.st_size),
            con_cambio ? st.st_ino : 0,
            S_ISREG(st.st_mode) ? fnv(ruta) : 0,
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            con_cambio ? st.st_ctim.tv_sec : 0,
            con_cambio ? st.st_ctim.tv_nsec : 0,
            con_cambio ? st.st_atim.tv_sec : 0,
            con_cambio ? st.st_atim.tv_nsec : 0};
  if (ruta != raiz) r[ruta.lexically_relative(raiz).string()] = x;
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<zure::lectura::EntradaDeCarpeta> entradas;
  {
    // Cerrada antes de bajar: un árbol de miles de niveles no deja miles abiertas.
    zure::lectura::CarpetaAbierta abierta;
    if (!abierta.abrir(ruta) || !abierta.listar(entradas)) return;
  }
  for (const auto& e : entradas) fotografiar(raiz, ruta / e.nombre, con_cambio, r);
}

std::map<std::string, Entrada> foto(const fs::path& raiz, bool con_cambio) {
  std::map<std::string, Entrada> r;
  fotografiar(raiz, raiz, con_cambio, r);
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
  // La cola va en un tmpfs apenas más grande que su piso de 2 GB (hace falta root).
  bool cola_chica = false;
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
      {"no-dicom-100k", "100.000 archivos que no son DICOM: el log no rota",
       [](const Trabajo& t) {
         for (int k = 0; k < 100; ++k)
           for (int i = 0; i < 1000; ++i)
             escribir(t.origen / ("c" + std::to_string(k)) / ("f" + std::to_string(i) + ".bin"),
                      "no es DICOM");
       }},
      {"profundo", "un árbol de 5.000 niveles con un DICOM al fondo y otro a 64",
       [](const Trabajo& t) {
         int fd = ::open(t.origen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         for (int k = 1; k <= 5000 && fd >= 0; ++k) {
           if (k == 65) {
             const std::string b = dicom("8");
             int f = ::openat(fd, "IM64.dcm", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             if (f >= 0 && ::write(f, b.data(), b.size()) < 0) std::perror("write");
             ::close(f);
           }
           ::mkdirat(fd, "d", 0755);
           int otro = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           ::close(fd);
           fd = otro;
         }
         const std::string b = dicom("8.5");
         int f = ::openat(fd, "IM.dcm", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         if (f >= 0 && ::write(f, b.data(), b.size()) < 0) std::perror("write");
         ::close(f);
         ::close(fd);
       }},
      {"enlaces", "enlaces a un DICOM y a una carpeta fuera de la carpeta vigilada, y un ciclo",
       [](const Trabajo& t) {
         escribir(t.raiz / "secreto" / "IM.dcm", dicom("9"));
         fs::create_symlink(t.raiz / "secreto" / "IM.dcm", t.origen / "afuera.dcm");
         fs::create_symlink(t.raiz / "secreto", t.origen / "carpeta-afuera");
         fs::create_directories(t.origen / "a");
         fs::create_symlink(t.origen, t.origen / "a" / "ciclo");
         escribir(t.origen / "a" / "IM.dcm", dicom("10"));
       }},
      {"zip-en-zip", "un ZIP con otro ZIP adentro (y un DICOM)",
       [](const Trabajo& t) {
         const std::string interno =
             prueba::zip_a_mano(t.raiz / "interno.zip", {{"IM1", dicom("11")}});
         fs::remove(t.raiz / "interno.zip");
         prueba::zip_a_mano(t.origen / "export.zip",
                            {{"interno.zip", interno}, {"IM2", dicom("12")}});
       }},
      {"ilegibles", "un archivo y una carpeta sin permiso de lectura (para otro usuario)",
       [](const Trabajo& t) {
         escribir(t.origen / "ilegible.dcm", dicom("13"));
         escribir(t.origen / "cerrada" / "IM.dcm", dicom("14"));
         escribir(t.origen / "legible.dcm", dicom("15"));
         fs::permissions(t.origen / "ilegible.dcm", fs::perms::owner_read | fs::perms::owner_write);
         fs::permissions(t.origen / "cerrada", fs::perms::owner_all);
       }},
      {"nombres", "nombres de archivo con saltos de línea y escapes de terminal",
       [](const Trabajo& t) {
         escribir(t.origen / "x\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO", "no DICOM");
         escribir(t.origen / "\x1b[2J\x1b[31mROJO.dcm", "no DICOM");
       }},
      {"grande", "un DICOM de 64 MiB con la cola en un disco que quedaría debajo del piso",
       [](const Trabajo& t) {
         escribir(t.origen / "grande.dcm", dicom("16") + std::string(64u << 20, '\0'));
         escribir(t.origen / "chico.dcm", dicom("17"));
       },
       false, true},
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
// Descriptores abiertos por el proceso en este momento.
int descriptores() {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), fin; !ec && it != fin; it.increment(ec)) ++n;
  return n;
}

void pasadas(const Trabajo& t, int n, int fd) {
  if (::chdir(t.actual.c_str()) != 0) std::_Exit(3);
  if (std::getenv("SIN_PRIVILEGIOS") && ::geteuid() == 0 &&
      (::setgid(65534) != 0 || ::setuid(65534) != 0))
    std::_Exit(5);
  // El pico de descriptores, mirado cada 2 ms mientras corren las pasadas.
  std::atomic<bool> midiendo{true};
  std::atomic<int> pico_fd{descriptores()};
  std::thread muestreo([&] {
    while (midiendo.load()) {
      pico_fd.store(std::max(pico_fd.load(), descriptores()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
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
  midiendo.store(false);
  muestreo.join();
  out << "siguientes=" << mas_lenta << "\n";
  out << "fd=" << pico_fd.load() << "\n";
  out << "escritos_mb=" << static_cast<double>(escritos() - antes) / 1048576 << "\n"
      << "copiados=" << copiados << "\n"
      << "avisos=" << contador->lineas[spdlog::level::warn] << "\n"
      << "info=" << contador->lineas[spdlog::level::info] << "\n"
      << "debug=" << contador->lineas[spdlog::level::debug] << "\n";
  zure::quitar_destino(contador);

  // Ctrl+C a los 0,3 s de una pasada de otra corrida (todo se vuelve a mirar).
  zure::EST.volver_al_inicio();
  {
    // Lo de adentro: la cola misma puede ser un punto de montaje o no ser del hijo.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(t.cola, ec)) fs::remove_all(e.path(), ec);
  }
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
  out << "rss_mb=" << static_cast<double>(estado_kb("VmHWM")) / 1024 << "\n";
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
  fs::create_directories(t.cola);
  bool montada = false;
  if (c.cola_chica) {
    montada = prueba::montar_tmpfs(t.cola, "1915m").empty();
    if (!montada) std::fprintf(stderr, "%s: %s\n", c.nombre, "sin tmpfs (hace falta root)");
  }
  c.armar(t);
  envejecer(t.origen);
  if (std::getenv("SIN_PRIVILEGIOS") && ::geteuid() == 0) {
    // El hijo, como 65534, escribe solo en la cola y en su carpeta actual.
    fs::permissions(t.raiz, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const auto& p : {t.cola, t.actual})
      if (::chown(p.c_str(), 65534, 65534) != 0) std::perror("chown");
  }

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
  const auto despues = foto(t.origen, !c.fifo);
  r.igual = despues == antes;
  // Lo que cambió, los primeros cinco de cada caso, por la salida de errores.
  int dichos = 0;
  if (!r.igual)
    for (const auto& [n, e] : despues) {
      auto it = antes.find(n);
      if ((it == antes.end() || !(it->second == e)) && ++dichos <= 5) {
        std::string que;
        if (it == antes.end()) {
          que = "apareció";
        } else {
          const Entrada& a = it->second;
          if (a.contenido != e.contenido || a.tamano != e.tamano) que += " contenido";
          if (a.mod_s != e.mod_s || a.mod_ns != e.mod_ns) que += " modificación";
          if (a.cambio_s != e.cambio_s || a.cambio_ns != e.cambio_ns) que += " cambio";
          if (a.acceso_s != e.acceso_s || a.acceso_ns != e.acceso_ns) que += " acceso";
          if (S_ISLNK(e.modo)) que += " (de un enlace)";
        }
        std::fprintf(stderr, "  %s: %s:%s\n", c.nombre, zure::texto_ajeno(n).c_str(), que.c_str());
      }
    }
  if (dichos > 5) std::fprintf(stderr, "  %s: … y %d más\n", c.nombre, dichos - 5);
  if (!r.igual)
    for (const auto& [n, e] : antes)
      if (!despues.contains(n))
        std::fprintf(stderr, "  %s: ya no está %s\n", c.nombre, zure::texto_ajeno(n).c_str());
  if (montada) {
    // Lo que quedó en la cola chica no cuenta como escrito fuera; se desmonta antes de borrar.
    prueba::desmontar_tmpfs(t.cola);
  }
  // Fuera de la cola solo pueden estar la carpeta vigilada, la FIFO de afuera y la carpeta
  // actual del hijo, vacía.
  for (const auto& e : fs::directory_iterator(t.raiz)) {
    auto n = e.path().filename().string();
    if (n == "vigilada" || n == "cola" || n == "secreto" || n.rfind("fifo-", 0) == 0) continue;
    if (n == "actual" && fs::is_empty(e.path())) continue;
    ++r.afuera;
  }
  // rm entiende rutas más largas que las que el sistema acepta enteras; fs::remove_all no.
  std::system(
      ("chmod -R u+rwX '" + t.raiz.string() + "' 2>/dev/null; rm -rf '" + t.raiz.string() + "'")
          .c_str());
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
  std::printf("%-13s %9s %9s %9s %8s %8s %7s %7s %5s %12s %-6s %-6s %-7s %s\n", "caso", "pasada 1",
              "pasada 2", "después", "Ctrl+C", "escrito", "RSS +", "RSS", "fd", "líneas", "caída",
              "traba", "carpeta", "fuera");
  std::printf("%-13s %9s %9s %9s %8s %8s %7s %7s %5s %12s %-6s %-6s %-7s %s\n", "", "s", "s", "s",
              "s", "MB", "MB", "MB", "pico", "adv/info/dep", "", "", "igual", "de la cola");
  for (const auto& c : casos()) {
    if (!pedidos.empty() && !pedidos.contains(c.nombre)) continue;
    auto r = correr(c, limite_s);
    caidas += r.caida;
    trabas += r.trabada;
    cambiadas += !r.igual;
    afuera += r.afuera;
    auto avisos = r.medido.contains("avisos")
                      ? r.medido["avisos"] + "/" + r.medido["info"] + "/" + r.medido["debug"]
                      : std::string("—");
    std::printf("%-13s %9s %9s %9s %8s %8s %7s %7s %5s %12s %-6s %-6s %-7s %d   %s%s\n", c.nombre,
                o_raya(r.medido, "pasada1").c_str(), o_raya(r.medido, "pasada2").c_str(),
                o_raya(r.medido, "siguientes").c_str(), o_raya(r.medido, "ctrl_c").c_str(),
                o_raya(r.medido, "escritos_mb", 1).c_str(),
                o_raya(r.medido, "rss_mas_mb", 1).c_str(), o_raya(r.medido, "rss_mb", 1).c_str(),
                o_raya(r.medido, "fd", 0).c_str(), avisos.c_str(), r.caida ? "sí" : "no",
                r.trabada ? "sí" : "no", r.igual ? "sí" : "NO", r.afuera, c.que,
                r.caida ? (" [" + r.senal + "]").c_str() : "");
    std::fflush(stdout);
  }
  std::printf("\ncaídas %d · trabas %d · carpetas cambiadas %d · escritos fuera de la cola %d\n",
              caidas, trabas, cambiadas, afuera);
  return 0;
}
