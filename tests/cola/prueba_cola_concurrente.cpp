// La cola y el estado del motor bajo hilos reales: los de asociación escriben cortes, el del motor
// escanea y mide, el de la ventana descarta; nada se pierde y nada lanza porque otro hilo movió o
// borró algo. Corren también bajo ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "comun/utilidades.hpp"
#include "tomodia_zure/cola/llegada.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/estado.hpp"

using namespace zure;
using prueba::CarpetaTemporal;
namespace fs = std::filesystem;

namespace {

// Junta los fallos de los hilos para informarlos desde el hilo de la prueba.
class Fallos {
 public:
  template <class F>
  void vigilar(const char* quien, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      anotar(std::string(quien) + ": " + e.what());
    }
  }
  void anotar(std::string texto) {
    std::lock_guard g(m_);
    textos_.push_back(std::move(texto));
  }
  std::vector<std::string> textos() const {
    std::lock_guard g(m_);
    return textos_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> textos_;
};

std::size_t cortes_en(const fs::path& raiz) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(raiz))
    if (e.is_regular_file() && e.path().extension() == ".dcm") ++n;
  return n;
}

}  // namespace

TEST(ColaConcurrente, DescartarMientrasLleganCortesYSeEscanea) {
  EST.volver_al_inicio();
  CarpetaTemporal tmp;
  const fs::path spool = tmp / "estudios";
  constexpr int ASOCIACIONES = 4, CORTES = 600, ESTUDIOS = 3;
  std::atomic<int> escritos{0}, asociaciones_vivas{ASOCIACIONES};
  Fallos fallos;

  // Como el receptor: crea la carpeta, anota la llegada (la primera escribe la ficha), y un
  // corte que no se pudo crear porque la carpeta se fue se vuelve a mandar.
  auto asociacion = [&](int n) {
    fallos.vigilar("asociación", [&] {
      for (int i = 0; i < CORTES; ++i) {
        std::string clave = "1.2." + std::to_string(i % ESTUDIOS);
        fs::path carpeta = spool / clave;
        for (int intento = 0;; ++intento) {
          ASSERT_LT(intento, 1000);
          std::error_code ec;
          fs::create_directories(carpeta, ec);
          anotar_llegada(carpeta, clave, "Ana", ORIGEN_DICOM);
          std::ofstream f(carpeta / ("a" + std::to_string(n) + "-" + std::to_string(i) + ".dcm"),
                          std::ios::binary);
          if (!f) continue;
          f << "corte " << i;
          f.close();
          if (f) break;
        }
        ++escritos;
      }
    });
    --asociaciones_vivas;
  };

  // Como el motor en cada pasada: revisar, publicar la cola con las fichas, limpiar.
  auto motor = [&] {
    fallos.vigilar("motor", [&] {
      while (asociaciones_vivas > 0) {
        auto r = revisar_cola(spool, 0);
        std::vector<EntradaCola> cola;
        for (const auto& q : r.quietos) {
          auto [paciente, origen] = leer_ficha(q.carpeta);
          cola.push_back({q.carpeta.filename().string(), static_cast<int>(q.archivos.size()),
                          paciente, origen, fs::exists(q.carpeta / RECHAZADO)});
        }
        EST.publicar_cola(std::move(cola));
        estudios_quietos(spool, 0);
        tamano_de_la_cola(spool);
        EST.poner_heredados(claves_en_la_cola(spool));
        limpiar_descartados(spool);
      }
    });
  };

  // Como la ventana: pinta desde copias y descarta de a uno, todo, y lo ajeno.
  int movidos = 0;
  auto ventana = [&] {
    fallos.vigilar("ventana", [&] {
      for (int vuelta = 0; asociaciones_vivas > 0; ++vuelta) {
        auto c = EST.copia();
        if (c.en_cola < 0 || c.en_cola > static_cast<int>(c.cola.size()))
          fallos.anotar("en_cola fuera de rango");
        if (vuelta % 3 == 0)
          movidos += descartar_cola(spool, "1.2." + std::to_string(vuelta % ESTUDIOS));
        if (vuelta % 3 == 1) movidos += descartar_cola(spool);
        if (vuelta % 3 == 2) movidos += descartar_ajenos(spool, ORIGEN_DICOM);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  };

  {
    std::vector<std::jthread> hilos;
    for (int n = 0; n < ASOCIACIONES; ++n) hilos.emplace_back(asociacion, n);
    hilos.emplace_back(motor);
    hilos.emplace_back(ventana);
  }

  EXPECT_EQ(fallos.textos(), std::vector<std::string>{});
  EXPECT_GT(movidos, 0);
  // Cada corte escrito está en la cola o en descartados/: mover nunca pierde nada.
  EXPECT_EQ(cortes_en(spool), static_cast<std::size_t>(escritos.load()));
  EXPECT_EQ(escritos.load(), ASOCIACIONES * CORTES);
}

TEST(ColaConcurrente, ElHistorialSeLeeEnteroMientrasSeReescribe) {
  CarpetaTemporal tmp;
  constexpr int ENTRADAS = 120;
  std::atomic<bool> fin{false};
  Fallos fallos;
  std::jthread lector([&] {
    bool visto = false;
    while (!fin) {
      auto r = leer_historial(tmp.ruta(), 40);
      if (r.empty()) {
        if (visto) fallos.anotar("el historial quedó vacío mientras se reescribía");
        continue;
      }
      visto = true;
      // Siempre un tramo completo de las últimas: nunca un archivo a medias.
      int ultima = std::stoi(r.front().cortes);
      if (r.size() != static_cast<std::size_t>(std::min(40, ultima + 1)))
        fallos.anotar("se leyeron " + std::to_string(r.size()) + " con la última " +
                      std::to_string(ultima));
      for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i].cortes != std::to_string(ultima - static_cast<int>(i)) || r[i].paciente != "Ana")
          fallos.anotar("entrada rota: " + r[i].cortes + " " + r[i].paciente);
    }
  });
  for (int i = 0; i < ENTRADAS; ++i) anotar_en_historial(tmp.ruta(), "Ana", i, "https://visor");
  fin = true;
  lector.join();
  EXPECT_EQ(fallos.textos(), std::vector<std::string>{});
  EXPECT_EQ(leer_historial(tmp.ruta(), 1).front().cortes, std::to_string(ENTRADAS - 1));
}

TEST(EstadoConcurrente, SumasDeUnPasoYColaPublicadaEntera) {
  EST.volver_al_inicio();
  constexpr int HILOS = 8, VECES = 500;
  std::atomic<int> primeros{0};
  std::atomic<bool> fin{false};
  Fallos fallos;
  {
    std::vector<std::jthread> hilos;
    for (int h = 0; h < HILOS; ++h)
      hilos.emplace_back([&] {
        for (int i = 0; i < VECES; ++i)
          if (EST.sumar_recibido("1.2." + std::to_string(i % 10)) == 1) ++primeros;
      });
    hilos.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        EST.publicar_cola(std::vector<EntradaCola>(static_cast<std::size_t>(n % 7)));
        EST.poner_actividad(Actividad{std::to_string(n), "fase " + std::to_string(n), n / 2000.0});
      }
      fin = true;
    });
    hilos.emplace_back([&] {
      while (!fin) {
        auto c = EST.copia();
        if (c.en_cola != static_cast<int>(c.cola.size())) fallos.anotar("cola a medias");
        if (c.actividad && c.actividad->fase != "fase " + c.actividad->estudio)
          fallos.anotar("actividad a medias");
      }
    });
  }
  EXPECT_EQ(fallos.textos(), std::vector<std::string>{});
  EXPECT_EQ(primeros.load(), 10);  // una sola primera instancia por estudio
  for (const auto& [clave, n] : EST.recibiendo()) EXPECT_EQ(n, HILOS * VECES / 10) << clave;
}
