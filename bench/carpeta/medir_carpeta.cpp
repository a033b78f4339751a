// Mide una pasada de la entrada por carpeta sobre una biblioteca grande de archivos viejos,
// contra `find DIR -type f -newermt FECHA` sobre el mismo árbol, en la misma corrida.
//
//   medir_carpeta [carpeta] [archivos] [repeticiones]     (carpeta "" = la del temporal)
//
// El árbol se genera la primera vez (paciente/estudio/serie/imagen, todo con fecha de hace dos
// años) y se reutiliza si ya tiene esa cantidad de archivos.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/carpeta/lectura.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"

namespace fs = std::filesystem;

namespace {

double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Campo de /proc/self/status o /proc/self/io (en kB o bytes, como venga).
long long campo(const char* archivo, const std::string& nombre) {
  std::ifstream f(archivo);
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind(nombre + ":", 0) == 0) return std::atoll(linea.c_str() + nombre.size() + 1);
  return -1;
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void generar(const fs::path& raiz, int archivos, double hora) {
  std::error_code ec;
  fs::remove_all(raiz, ec);
  const std::string contenido(512, 'x');
  const int por_serie = 100, series = 2, estudios = 5;
  int hechos = 0;
  for (int p = 0; hechos < archivos; ++p) {
    for (int e = 0; e < estudios && hechos < archivos; ++e) {
      for (int s = 0; s < series && hechos < archivos; ++s) {
        char nombre[64];
        std::snprintf(nombre, sizeof nombre, "PAC%05d/EST%d/SER%d", p, e, s);
        fs::path carpeta = raiz / nombre;
        fs::create_directories(carpeta);
        for (int i = 0; i < por_serie && hechos < archivos; ++i, ++hechos) {
          std::snprintf(nombre, sizeof nombre, "IM%04d.dcm", i);
          fs::path a = carpeta / nombre;
          std::ofstream(a, std::ios::binary) << contenido;
          fs::last_write_time(a, zure::hora_de_archivo(hora));
        }
      }
    }
  }
  std::ofstream(raiz / ".." / (raiz.filename().string() + ".listo")) << archivos;
}

int contar_listo(const fs::path& raiz) {
  std::ifstream f(raiz / ".." / (raiz.filename().string() + ".listo"));
  int n = -1;
  f >> n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path raiz = argc > 1 && *argv[1] != '\0'
                      ? fs::path(argv[1])
                      : fs::temp_directory_path() / "tomodia-bench-carpeta";
  int archivos = argc > 2 ? std::atoi(argv[2]) : 200000;
  int repeticiones = argc > 3 ? std::atoi(argv[3]) : 7;
  raiz = fs::absolute(raiz);
  fs::path biblioteca = raiz / "biblioteca";
  fs::path spool = raiz / "cola";
  fs::create_directories(raiz);

  const double ahora = zure::ahora_epoch();
  const double desde = ahora - 365 * 86400.0;  // la fecha de corte: hace un año
  if (contar_listo(biblioteca) != archivos) {
    std::cout << "Generando " << archivos << " archivos en " << biblioteca << " …" << std::endl;
    auto t0 = std::chrono::steady_clock::now();
    generar(biblioteca, archivos, ahora - 2 * 365 * 86400.0);
    std::cout << "  listo en " << segundos_desde(t0) << " s" << std::endl;
  }

  std::time_t corte = static_cast<std::time_t>(desde);
  char fecha[32];
  std::tm local = zure::plataforma::hora_local(corte);
  std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H:%M:%S", &local);
  std::string orden = "find '" + biblioteca.string() + "' -type f -newermt '" + fecha + "'";

  // Una vuelta de cada uno para calentar la caché de nodos.
  std::system((orden + " >/dev/null").c_str());
  std::set<std::string> subidos;
  const long long rss_antes = campo("/proc/self/status", "VmRSS");
  zure::recoger_de_carpeta(biblioteca, spool, subidos, desde);

  std::vector<double> t_find, t_pasada;
  std::vector<long long> rss;
  const auto aperturas0 = zure::lectura::aperturas();
  long long leidos = 0;
  int copiados = 0;
  for (int r = 0; r < repeticiones; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system((orden + " >/dev/null").c_str()) != 0) {
      std::cerr << "find falló\n";
      return 1;
    }
    t_find.push_back(segundos_desde(t0));
    // rchar suma también lo que leyeron los hijos ya esperados (find): se mide solo la pasada.
    // Leer /proc/self/io cuenta sus propios bytes en rchar: se mide cuánto y se descuenta.
    const long long previa = campo("/proc/self/io", "rchar");
    const long long leidos0 = campo("/proc/self/io", "rchar");
    const long long calibracion = leidos0 - previa;
    t0 = std::chrono::steady_clock::now();
    copiados += zure::recoger_de_carpeta(biblioteca, spool, subidos, desde);
    t_pasada.push_back(segundos_desde(t0));
    leidos += campo("/proc/self/io", "rchar") - leidos0 - calibracion;
    rss.push_back(campo("/proc/self/status", "VmRSS"));
  }
  const auto aperturas = zure::lectura::aperturas() - aperturas0;

  double mf = mediana(t_find), mp = mediana(t_pasada);
  std::printf("archivos: %d, repeticiones: %d, copiados: %d\n", archivos, repeticiones, copiados);
  std::printf("find -newermt: mediana %.3f s\n", mf);
  std::printf("pasada:        mediana %.3f s\n", mp);
  std::printf("proporción pasada/find: %.2f (tope 1.5)\n", mp / mf);
  std::printf(
      "contenidos abiertos en %d pasadas: %llu; bytes leídos con read() en las pasadas: %lld\n",
      repeticiones, static_cast<unsigned long long>(aperturas), leidos);
  std::printf("memoria residente antes de la primera pasada: %lld kB; después de cada una (kB):",
              rss_antes);
  for (auto k : rss) std::printf(" %lld", k);
  std::printf("\npico de memoria residente: %lld kB\n", campo("/proc/self/status", "VmHWM"));
  return 0;
}
