// La cola de líneas de la ventana y su destino del registro: muchos hilos escriben por el registro
// mientras otro vacía la cola, como el hilo de la ventana cada 200 ms. Corre también bajo
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "tomodia_zure/cola_de_log.hpp"
#include "tomodia_zure/log.hpp"

using namespace zure;

namespace {

// Agrega el destino de la cola al registro mientras vive.
struct Enganche {
  std::shared_ptr<ColaDeLineas> cola = std::make_shared<ColaDeLineas>();
  std::shared_ptr<spdlog::sinks::sink> destino = destino_de_cola(cola);
  Enganche() { agregar_destino(destino); }
  ~Enganche() { quitar_destino(destino); }
};

}  // namespace

TEST(ColaDeLog, CadaLineaNoVaciaTalCual) {
  struct Caso {
    const char* nombre;
    std::string texto;
    std::vector<std::string> lineas;
  };
  const Caso casos[] = {
      {"tres líneas, una en blanco",
       "● estudio completo\n   \n  412 cortes\n",
       {"● estudio completo", "  412 cortes"}},
      {"colores y blancos del comienzo quedan",
       "\x1b[90m  reintento en 30s\x1b[0m\n",
       {"\x1b[90m  reintento en 30s\x1b[0m"}},
      {"blancos del final del texto se van", "a  \nb \t\r\n\n", {"a  ", "b"}},
      {"CR LF y CR también parten", "uno\r\ndos\rtres", {"uno", "dos", "tres"}},
      {"solo blancos", " \n\t\n", {}},
      {"vacío", "", {}},
  };
  for (const auto& c : casos) {
    auto cola = std::make_shared<ColaDeLineas>();
    ColaDeLog salida(cola);
    salida.write(c.texto);
    salida.flush();
    EXPECT_EQ(cola->tomar(), c.lineas) << c.nombre;
    EXPECT_TRUE(cola->tomar().empty()) << c.nombre;
  }
}

TEST(ColaDeLog, ElRegistroPasaTodoElNivelDeDepuracionSinHoraNiNivel) {
  Enganche e;
  log().debug("detalle de depuración");
  // Un salto de línea dentro de un mensaje no arma otra línea: nadie más que el programa escribe
  // líneas, ni siquiera un texto de afuera que se coló sin limpiar.
  log().info("  ✓ subido\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO");
  log().error("✗ falló\x1b[2J");
  EXPECT_EQ(e.cola->tomar(), (std::vector<std::string>{
                                 "detalle de depuración",
                                 "  ✓ subido\\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO",
                                 "✗ falló\\x1b[2J"}));
}

// Ocho hilos escriben registros de una línea por el registro, y de dos directo en el destino (el
// registro no deja pasar un salto de línea), mientras otro vacía la cola: no se pierde ni se
// repite ninguna línea, y las de cada hilo salen en su orden, con las dos líneas de un registro
// juntas.
TEST(ColaDeLog, MuchosHilosYUnConsumidor) {
  constexpr int HILOS = 8;
  constexpr int POR_HILO = 1500;
  Enganche e;
  std::atomic<bool> listos{false};
  std::vector<std::string> vistas;
  std::thread consumidor([&] {
    while (!listos.load()) {
      for (auto& l : e.cola->tomar()) vistas.push_back(std::move(l));
      std::this_thread::yield();
    }
    for (auto& l : e.cola->tomar()) vistas.push_back(std::move(l));
  });
  std::vector<std::thread> escritores;
  for (int h = 0; h < HILOS; ++h) {
    escritores.emplace_back([h, &e] {
      for (int i = 0; i < POR_HILO; ++i) {
        const std::string id = std::to_string(h) + ":" + std::to_string(i);
        if (i % 3 == 0) {
          const std::string dos = id + "\n  " + id + " detalle\n";
          e.destino->log(spdlog::details::log_msg("zure", spdlog::level::info, dos));
        } else {
          log().debug(id);
        }
      }
    });
  }
  for (auto& t : escritores) t.join();
  listos = true;
  consumidor.join();

  std::map<int, int> siguiente;
  std::size_t esperadas = 0;
  for (int h = 0; h < HILOS; ++h) esperadas += POR_HILO + (POR_HILO + 2) / 3;
  ASSERT_EQ(vistas.size(), esperadas);
  for (std::size_t k = 0; k < vistas.size(); ++k) {
    const std::string& l = vistas[k];
    ASSERT_NE(l.rfind("  ", 0), 0u) << "un detalle suelto en " << k << ": " << l;
    auto dos_puntos = l.find(':');
    int h = std::stoi(l.substr(0, dos_puntos));
    int i = std::stoi(l.substr(dos_puntos + 1));
    ASSERT_EQ(i, siguiente[h]) << l;
    ++siguiente[h];
    if (i % 3 == 0) {
      ASSERT_LT(k + 1, vistas.size());
      EXPECT_EQ(vistas[++k], "  " + l + " detalle");
    }
  }
}
