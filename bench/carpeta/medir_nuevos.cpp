// Mide una pasada de la entrada por carpeta sobre archivos MÁS NUEVOS que la fecha de corte que
// ya se tomaron todos (sus estudios están en el registro de subidos): con la memoria de la
// corrida, como la usa el motor, y sin ella, como era antes; contra
// `find DIR -type f -printf '%T@ %s %p\n'` sobre el mismo árbol, en la misma corrida y en vueltas
// alternadas.
//
//   medir_nuevos [carpeta] [archivos] [repeticiones]     (carpeta "" = la del temporal)
//
// El árbol (estudio/imagen, 100 imágenes por estudio, DICOM chicos escritos a mano) se genera la
// primera vez y se reutiliza si ya tiene esa cantidad de archivos. Imprime la mediana de cada uno,
// las proporciones frente a find y cuántos contenidos abrió cada forma en sus pasadas.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/carpeta/lectura.hpp"
#include "tomodia_zure/carpeta/memoria_de_carpeta.hpp"
#include "tomodia_zure/cola/spool.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int POR_ESTUDIO = 100;

double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Un elemento en Explicit VR Little Endian con VR de largo corto; el valor se completa a largo par.
void elemento(std::string& b, std::uint16_t grupo, std::uint16_t numero, const char* vr,
              std::string valor, char relleno) {
  if (valor.size() % 2) valor += relleno;
  auto u16 = [&b](std::uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
  };
  u16(grupo);
  u16(numero);
  b += vr;
  u16(static_cast<std::uint16_t>(valor.size()));
  b += valor;
}

// Un DICOM chico: preámbulo, meta información y los UID que la pasada lee.
std::string dicom(const std::string& estudio, const std::string& instancia) {
  const std::string clase = "1.2.840.10008.5.1.4.1.1.2";
  std::string meta;
  elemento(meta, 0x0002, 0x0002, "UI", clase, '\0');
  elemento(meta, 0x0002, 0x0003, "UI", instancia, '\0');
  elemento(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1", '\0');
  std::string b(128, '\0');
  b += "DICM";
  std::string largo(4, '\0');
  for (int i = 0; i < 4; ++i) largo[i] = static_cast<char>((meta.size() >> (8 * i)) & 0xff);
  elemento(b, 0x0002, 0x0000, "UL", largo, '\0');
  b += meta;
  elemento(b, 0x0008, 0x0016, "UI", clase, '\0');
  elemento(b, 0x0008, 0x0018, "UI", instancia, '\0');
  elemento(b, 0x0010, 0x0010, "PN", "BENCH^PACIENTE", ' ');
  elemento(b, 0x0020, 0x000d, "UI", estudio, '\0');
  return b;
}

std::string uid_de_estudio(int e) {
  return "1.2.826.0.1.3680043.9.7133.77." + std::to_string(e + 1);
}

void generar(const fs::path& raiz, int archivos, double hora) {
  std::error_code ec;
  fs::remove_all(raiz, ec);
  for (int hechos = 0, e = 0; hechos < archivos; ++e) {
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "EST%05d", e);
    fs::path carpeta = raiz / nombre;
    fs::create_directories(carpeta);
    for (int i = 0; i < POR_ESTUDIO && hechos < archivos; ++i, ++hechos) {
      std::snprintf(nombre, sizeof nombre, "IM%04d.dcm", i);
      fs::path a = carpeta / nombre;
      std::ofstream(a, std::ios::binary)
          << dicom(uid_de_estudio(e), uid_de_estudio(e) + "." + std::to_string(i + 1));
      fs::last_write_time(a, zure::hora_de_archivo(hora));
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
  fs::path raiz = argc > 1 && *argv[1] != '\0' ? fs::path(argv[1])
                                               : fs::temp_directory_path() / "tomodia-bench-nuevos";
  int archivos = argc > 2 ? std::atoi(argv[2]) : 100000;
  int repeticiones = argc > 3 ? std::atoi(argv[3]) : 7;
  if (archivos <= 0 || repeticiones <= 0) {
    std::cerr << "uso: medir_nuevos [carpeta] [archivos] [repeticiones]\n";
    return 2;
  }
  raiz = fs::absolute(raiz);
  fs::path biblioteca = raiz / "biblioteca";
  fs::path spool = raiz / "cola";
  fs::create_directories(spool);

  const double ahora = zure::ahora_epoch();
  const double desde = ahora - 86400.0;  // la fecha de corte: ayer; los archivos son de hace 1 h
  if (contar_listo(biblioteca) != archivos) {
    std::cout << "Generando " << archivos << " archivos en " << biblioteca << " …" << std::endl;
    auto t0 = std::chrono::steady_clock::now();
    generar(biblioteca, archivos, ahora - 3600);
    std::cout << "  listo en " << segundos_desde(t0) << " s" << std::endl;
  }
  // Todo ya se tomó: los estudios están en el registro.
  std::set<std::string> subidos;
  for (int e = 0; e * POR_ESTUDIO < archivos; ++e)
    subidos.insert(zure::clave_de_estudio(uid_de_estudio(e)));

  const std::string orden = "find '" + biblioteca.string() + "' -type f -printf '%T@ %s %p\\n'";
  auto correr_find = [&] {
    if (std::system((orden + " >/dev/null").c_str()) != 0) {
      std::cerr << "find falló\n";
      std::exit(1);
    }
  };
  zure::MemoriaDeCarpeta memoria;
  // Calentar la caché de nodos; la primera pasada con memoria la llena (lee cada cabecera).
  correr_find();
  int copiados =
      zure::recoger_de_carpeta(biblioteca, spool, subidos, desde, zure::ESTABLES_S, {}, &memoria);

  std::vector<double> t_find, t_con, t_sin;
  std::uint64_t abiertos_con = 0, abiertos_sin = 0;
  for (int r = 0; r < repeticiones; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    correr_find();
    t_find.push_back(segundos_desde(t0));
    // El orden de las dos formas se alterna en cada vuelta.
    for (int k = 0; k < 2; ++k) {
      const bool con = (r + k) % 2 == 0;
      const auto a0 = zure::lectura::aperturas();
      t0 = std::chrono::steady_clock::now();
      copiados += zure::recoger_de_carpeta(biblioteca, spool, subidos, desde, zure::ESTABLES_S, {},
                                           con ? &memoria : nullptr);
      (con ? t_con : t_sin).push_back(segundos_desde(t0));
      (con ? abiertos_con : abiertos_sin) += zure::lectura::aperturas() - a0;
    }
  }

  const double mf = mediana(t_find), mc = mediana(t_con), ms = mediana(t_sin);
  std::printf(
      "archivos más nuevos que la fecha de corte, ya tomados: %d; repeticiones: %d; "
      "copiados: %d; recordados: %zu\n",
      archivos, repeticiones, copiados, memoria.cuantos());
  std::printf("find -printf:        mediana %.3f s\n", mf);
  std::printf(
      "pasada con memoria:  mediana %.3f s  (%.2fx find; tope 1.5)  contenidos abiertos: "
      "%llu\n",
      mc, mc / mf, static_cast<unsigned long long>(abiertos_con));
  std::printf("pasada sin memoria:  mediana %.3f s  (%.2fx find)  contenidos abiertos: %llu\n", ms,
              ms / mf, static_cast<unsigned long long>(abiertos_sin));
  if (copiados != 0) {
    std::cerr << "se copiaron archivos que ya estaban tomados\n";
    return 1;
  }
  return 0;
}
