// Corre el receptor sobre una carpeta hasta SIGINT o SIGTERM, para medirlo desde afuera.
//   receptor-oyente <puerto> <carpeta> [AE]
// Variables: RECEPTOR_ESCRITURA_S, RECEPTOR_SIN_IMAGENES_S (plazos más cortos, en segundos).
// Imprime "listo" cuando escucha; al terminar, "hilos-pico" y "rss-pico-kb" (Linux).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

namespace {

std::atomic<bool> fin{false};

void al_senal(int) {
  fin = true;
}

// Un campo de /proc/self/status ("Threads", "VmHWM", "VmRSS"), o -1.
long campo_de_estado(const std::string& nombre) {
  std::ifstream f("/proc/self/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind(nombre + ":", 0) == 0) return std::stol(linea.substr(nombre.size() + 1));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: receptor-oyente <puerto> <carpeta> [AE]\n";
    return 2;
  }
  if (std::getenv("RECEPTOR_REGISTRO")) {
    auto destino = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    destino->set_pattern("%v");
    zure::agregar_destino(destino);
  }
  std::signal(SIGINT, al_senal);
  std::signal(SIGTERM, al_senal);
  // Con RECEPTOR_ESCRITURA_S o RECEPTOR_SIN_IMAGENES_S, esos plazos en vez de los de siempre:
  // hostil.sh mide en segundos lo que de verdad lleva minutos.
  const char* escritura = std::getenv("RECEPTOR_ESCRITURA_S");
  const char* sin_imagenes = std::getenv("RECEPTOR_SIN_IMAGENES_S");
  std::unique_ptr<zure::Oyente> oyente;
  if (escritura || sin_imagenes) {
    zure::ParametrosOyente p;
    p.ae_title = argc > 3 ? argv[3] : "TOMODIA";
    p.puerto = std::stoi(argv[1]);
    p.spool = argv[2];
    p.piso_libre = zure::LIBRE_MINIMO_BYTES;
    if (escritura) p.escritura = std::chrono::seconds(std::stoi(escritura));
    if (sin_imagenes) p.sin_imagenes = std::chrono::seconds(std::stoi(sin_imagenes));
    oyente = zure::abrir_oyente(p, zure::manejador_de_la_cola(p.spool));
  } else {
    oyente = zure::arrancar_oyente(argc > 3 ? argv[3] : "TOMODIA", std::stoi(argv[1]), argv[2]);
  }
  std::cout << "listo" << std::endl;
  long hilos_pico = 0;
  while (!fin) {
    hilos_pico = std::max(hilos_pico, campo_de_estado("Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto t0 = std::chrono::steady_clock::now();
  oyente->apagar();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "apagado-ms " << ms.count() << "\nhilos-pico " << hilos_pico << "\nhilos-final "
            << campo_de_estado("Threads") << "\nrss-pico-kb " << campo_de_estado("VmHWM")
            << "\nrss-final-kb " << campo_de_estado("VmRSS") << std::endl;
  return 0;
}
