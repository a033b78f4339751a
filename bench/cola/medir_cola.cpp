// Medición de los dos recorridos que el motor hace en cada pasada (estudios_quietos y
// tamano_de_la_cola) frente a `find SPOOL -name '*.dcm' -printf '%T@ %s\n'` sobre el mismo árbol,
// en la misma corrida. Solo mira nombres, tamaños y horas: los archivos del árbol son dispersos.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

struct Opciones {
  int estudios = 100;
  int archivos = 500;
  int veces = 9;
  std::uintmax_t tamano = 400 * 1024;  // bytes de cada corte
  fs::path carpeta;
  bool conservar = false;
};

[[noreturn]] void uso() {
  std::fprintf(stderr,
               "uso: medir_cola [--estudios N] [--archivos N] [--veces N] [--carpeta DIR] "
               "[--conservar]\n");
  std::exit(2);
}

Opciones leer_opciones(int argc, char** argv) {
  Opciones o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) uso();
      return argv[++i];
    };
    if (a == "--estudios")
      o.estudios = std::stoi(valor());
    else if (a == "--archivos")
      o.archivos = std::stoi(valor());
    else if (a == "--veces")
      o.veces = std::stoi(valor());
    else if (a == "--carpeta")
      o.carpeta = valor();
    else if (a == "--conservar")
      o.conservar = true;
    else
      uso();
  }
  if (o.estudios < 1 || o.archivos < 1 || o.veces < 1) uso();
  return o;
}

// Una cola como la de una clínica con trabajo atrasado: todos los estudios quietos, con su ficha,
// cortes con nombres de UID de largo real y un archivo comprimido a medio subir.
void crear_arbol(const fs::path& spool, const Opciones& o) {
  const double hace_una_hora = zure::ahora_epoch() - 3600;
  for (int e = 0; e < o.estudios; ++e) {
    std::string clave = "1.2.826.0.1.3680043.8.498." + std::to_string(10000000 + e * 7919);
    fs::path carpeta = spool / clave;
    fs::create_directories(carpeta);
    zure::escribir_ficha(carpeta, "PACIENTE^PRUEBA " + std::to_string(e), zure::ORIGEN_DICOM);
    for (int a = 0; a < o.archivos; ++a) {
      fs::path corte = carpeta / (clave + "." + std::to_string(a + 1) + ".dcm");
      { std::ofstream(corte, std::ios::binary); }
      fs::resize_file(corte, o.tamano);  // disperso: el tamaño existe, los datos no
      fs::last_write_time(corte, zure::hora_de_archivo(hace_una_hora - a));
    }
  }
  { std::ofstream(spool / "1.2.826.0.1.3680043.8.498.10000000.zip", std::ios::binary); }
  fs::resize_file(spool / "1.2.826.0.1.3680043.8.498.10000000.zip", o.tamano * 10);
}

double milisegundos(Reloj::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Corre find con la salida a /dev/null y devuelve lo que tardó, arranque del proceso incluido.
double medir_find(const fs::path& raiz) {
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string r = raiz.string();
  std::vector<char*> args = {const_cast<char*>("find"),
                             r.data(),
                             const_cast<char*>("-name"),
                             const_cast<char*>("*.dcm"),
                             const_cast<char*>("-printf"),
                             const_cast<char*>("%T@ %s\n"),
                             nullptr};
  auto t0 = Reloj::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &acciones, nullptr, args.data(), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int estado = 0;
  waitpid(pid, &estado, 0);
  auto t1 = Reloj::now();
  posix_spawn_file_actions_destroy(&acciones);
  if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
    std::fprintf(stderr, "find terminó mal\n");
    std::exit(1);
  }
  return milisegundos(t1 - t0);
}

struct Pasada {
  double ms;
  std::size_t quietos;
  std::size_t cortes;
  std::uint64_t bytes;
};

Pasada contar(double ms, const std::vector<zure::EstudioQuieto>& quietos, std::uint64_t bytes) {
  std::size_t cortes = 0;
  for (const auto& q : quietos) cortes += q.archivos.size();
  return {ms, quietos.size(), cortes, bytes};
}

// Las dos llamadas por separado, como las nombra el motor.
Pasada medir_por_separado(const fs::path& spool) {
  auto t0 = Reloj::now();
  auto quietos = zure::estudios_quietos(spool, 180);
  auto bytes = zure::tamano_de_la_cola(spool);
  return contar(milisegundos(Reloj::now() - t0), quietos, bytes);
}

// Las dos en un solo recorrido.
Pasada medir_juntas(const fs::path& spool) {
  auto t0 = Reloj::now();
  auto r = zure::revisar_cola(spool, 180);
  return contar(milisegundos(Reloj::now() - t0), r.quietos, r.bytes);
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Opciones o = leer_opciones(argc, argv);
  bool temporal = o.carpeta.empty();
  if (temporal) {
    std::string plantilla = (fs::temp_directory_path() / "tomodia-medir-cola-XXXXXX").string();
    if (mkdtemp(plantilla.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    o.carpeta = plantilla;
  }
  const fs::path spool = o.carpeta / "estudios";
  const fs::path vacia = o.carpeta / "vacia";
  fs::create_directories(vacia);
  if (!fs::exists(spool)) {
    std::printf("creando %d estudios de %d cortes en %s…\n", o.estudios, o.archivos, spool.c_str());
    crear_arbol(spool, o);
  }

  // Una vuelta de cada uno para que todos encuentren el árbol en la caché del sistema.
  medir_find(spool);
  auto separado = medir_por_separado(spool);
  auto juntas = medir_juntas(spool);
  if (separado.quietos != juntas.quietos || separado.cortes != juntas.cortes ||
      separado.bytes != juntas.bytes) {
    std::fprintf(stderr, "revisar_cola no da lo mismo que las dos llamadas por separado\n");
    return 1;
  }
  // Vueltas intercaladas: una carga pasajera de la máquina pega a los tres por igual.
  std::vector<double> t_find, t_separado, t_juntas, t_arranque;
  for (int i = 0; i < o.veces; ++i) {
    t_arranque.push_back(medir_find(vacia));
    t_find.push_back(medir_find(spool));
    t_separado.push_back(medir_por_separado(spool).ms);
    t_juntas.push_back(medir_juntas(spool).ms);
  }
  double f = mediana(t_find), s = mediana(t_separado), j = mediana(t_juntas),
         a = mediana(t_arranque);
  std::printf("árbol: %zu estudios quietos, %zu cortes, %.1f MB en la cola\n", juntas.quietos,
              juntas.cortes, static_cast<double>(juntas.bytes) / 1e6);
  std::printf("medianas de %d vueltas:\n", o.veces);
  std::printf(
      "  find SPOOL -name '*.dcm' -printf '%%T@ %%s\\n'  %8.2f ms  (solo arrancar find: %.2f ms)\n",
      f, a);
  std::printf("  revisar_cola (quietos + tamaño juntos)        %8.2f ms  proporción %.2f\n", j,
              j / f);
  std::printf("  estudios_quietos y luego tamano_de_la_cola    %8.2f ms  proporción %.2f\n", s,
              s / f);
  std::printf("tope pedido para un escaneo más un recorrido de tamaño: 1.5 veces find\n");

  if (temporal && !o.conservar) fs::remove_all(o.carpeta);
  return 0;
}
