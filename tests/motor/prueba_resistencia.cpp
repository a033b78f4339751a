// Resistencia: varios emisores mandan 30 estudios mientras el servicio falla al azar y el programa
// muere con SIGKILL en momentos al azar y vuelve a arrancar. Al final, cada instancia que el
// receptor confirmó está en el servicio, byte a byte dentro del archivo de su estudio, o sigue en
// la cola; ninguna instancia está en el servicio con dos contenidos distintos; ningún archivo a
// medio hacer se reutilizó. Termina sola: el caos dura un tiempo fijo y después hay calma.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "comun/dicom_prueba.hpp"
#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"

using namespace prueba;
using nlohmann::json;

namespace {

constexpr int ESTUDIOS = 30;
constexpr int CORTES = 3;
constexpr int EMISORES = 3;
constexpr auto CAOS = std::chrono::seconds(75);
// La calma alcanza para la espera de toda la cola tras tres 402 seguidos (30 + 60 + 120 s) y una
// vuelta más; termina antes en cuanto la cola se vacía.
constexpr auto CALMA = std::chrono::seconds(330);

// Los conjuntos de datos de los .dcm de una carpeta, por nombre de archivo.
std::map<std::string, std::string> datos_por_nombre(const fs::path& carpeta) {
  std::map<std::string, std::string> r;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(carpeta, ec), fin; !ec && it != fin; it.increment(ec))
    if (it->path().extension() == ".dcm")
      r[it->path().filename().string()] = datos_sin_meta(it->path());
  return r;
}

}  // namespace

TEST(Resistencia, NadaConfirmadoSePierdeConFallasYCortes) {
  ServicioDePrueba svc;
  CarpetaTemporal home("resistencia"), origen("resistencia-origen");
  const auto base = base_de_usuario(home.ruta());
  const auto spool = base / "estudios";
  const int puerto = puerto_libre();
  {
    std::ostringstream ini;
    ini << "[cuenta]\napi_key = " << svc.clave() << "\napi_url = " << svc.api_url() << "\n"
        << "[dicom]\npuerto = " << puerto
        << "\nquieto_s = 1\n[modo]\nentrada = dicom\nactivo = si\n"
        << "[avanzado]\nca_extra = " << svc.ca().string() << "\n";
    escribir(base / "tomodia-zure.ini", ini.str());
  }

  const unsigned semilla = std::random_device{}();
  std::cout << "semilla " << semilla << "\n";
  std::mt19937 azar(semilla);

  std::vector<Estudio> estudios;
  for (int i = 0; i < ESTUDIOS; ++i)
    estudios.push_back(crear_estudio(origen / std::to_string(i), CORTES));
  std::vector<std::atomic<bool>> confirmado(ESTUDIOS);

  // Cada emisor manda sus estudios y vuelve a mandar el que falló, como haría un equipo.
  std::atomic<bool> fin_emisores{false};
  std::vector<std::jthread> emisores;
  OpcionesProceso op_emisor;
  op_emisor.limite = std::chrono::seconds(60);
  for (int e = 0; e < EMISORES; ++e) {
    emisores.emplace_back([&, e] {
      // Cada emisor reparte sus estudios a lo largo del caos, para que lleguen también mientras
      // el programa muere y vuelve.
      std::mt19937 pausa(semilla + static_cast<unsigned>(e));
      for (int i = e; i < ESTUDIOS; i += EMISORES) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pausa() % 6000));
        while (!fin_emisores) {
          auto r = correr({"storescu", "-aec", "TOMODIA", "+sd", "127.0.0.1",
                           std::to_string(puerto), estudios[i].carpeta.string()},
                          op_emisor);
          if (r.estado == 0) {
            confirmado[i] = true;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
      }
    });
  }

  OpcionesProceso op;
  poner_casa(op, home.ruta());
  const std::vector<std::string> orden{ejecutable_tomodia(), "--consola", "--subir-cola"};

  int arranques = 0, muertes = 0;
  bool hubo_402 = false;
  auto fin_caos = std::chrono::steady_clock::now() + CAOS;
  while (std::chrono::steady_clock::now() < fin_caos) {
    // Fallas al azar para este ciclo; cada una se gasta en una llamada.
    switch (azar() % 5) {
      case 0:
        svc.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 503}});
        break;
      case 1:
        svc.falla("PUT", "/almacen/", {{"tipo", "cortar"}, {"bytes", 1000 + azar() % 20000}});
        break;
      case 2:
        svc.falla("POST", "/api/v1/exams", {{"tipo", "demora"}, {"segundos", 2}});
        break;
      case 3:
        svc.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 500}});
        break;
      default:
        if (!hubo_402) {
          svc.falla("POST", "/api/v1/exams", {{"tipo", "status"}, {"status", 402}, {"veces", 3}});
          hubo_402 = true;
        }
    }
    Proceso p(orden, op);
    ++arranques;
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 + azar() % 10000));
    p.senal(SIGKILL);
    p.esperar(std::chrono::seconds(10));
    ++muertes;
  }

  // Calma: sin fallas nuevas y sin muertes, hasta que los emisores terminen y la cola se vacíe.
  Proceso final(orden, op);
  ++arranques;
  auto listo = [&] {
    for (const auto& c : confirmado)
      if (!c) return false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(spool, ec), f; !ec && it != f; it.increment(ec))
      if (it->path().extension() == ".dcm" &&
          it->path().parent_path().parent_path() == spool)  // lo descartado no cuenta
        return false;
    return true;
  };
  bool vacio = esperar_hasta(listo, CALMA, std::chrono::milliseconds(500));
  fin_emisores = true;
  emisores.clear();
  final.senal(SIGINT);
  final.esperar(std::chrono::seconds(15));

  // Lo que tiene el servicio, por estudio y por instancia.
  const auto estado = svc.estado();
  std::map<std::string, std::map<std::string, std::string>> en_servicio;  // uid → nombre → datos
  std::map<std::string, int> examenes_por_uid;
  int en_conflicto = 0;
  for (const auto& ex : estado["examenes"]) {
    if (!ex["procesado"].get<bool>()) continue;
    auto uid = ex["uid"].get<std::string>();
    ++examenes_por_uid[uid];
    CarpetaTemporal afuera("zip");
    auto r = correr({"unzip", "-qo", ex["zip"].get<std::string>(), "-d", afuera.ruta().string()});
    ASSERT_EQ(r.estado, 0) << "un archivo del servicio no se abre: " << r.error;
    for (auto& [nombre, datos] : datos_por_nombre(afuera.ruta())) {
      auto [it, nuevo] = en_servicio[uid].emplace(nombre, datos);
      if (!nuevo && it->second != datos) ++en_conflicto;
    }
  }
  auto en_cola = datos_por_nombre(spool);

  int confirmadas = 0, subidas = 0, en_la_cola = 0, perdidas = 0;
  for (int i = 0; i < ESTUDIOS; ++i) {
    if (!confirmado[i]) continue;
    for (auto& [_, datos] : datos_por_nombre(estudios[i].carpeta)) {
      ++confirmadas;
      bool arriba = false;
      for (const auto& [n, d] : en_servicio[estudios[i].uid]) arriba = arriba || d == datos;
      bool abajo = false;
      for (const auto& [n, d] : en_cola) abajo = abajo || d == datos;
      if (arriba)
        ++subidas;
      else if (abajo)
        ++en_la_cola;
      else
        ++perdidas;
    }
  }
  int duplicados = 0;
  for (const auto& [uid, n] : examenes_por_uid) duplicados += n - 1;

  // Ningún archivo a medio hacer llegó a procesarse: un ZIP roto se rechaza al procesar.
  int procesados_rechazados = 0;
  for (const auto& pet : estado["peticiones"]) {
    auto ruta = pet["ruta"].get<std::string>();
    if (ruta.find("/procesar") != std::string::npos && pet["status"].get<int>() == 422)
      ++procesados_rechazados;
  }
  std::error_code ec;
  int marcados = 0;
  for (fs::recursive_directory_iterator it(spool, ec), f; !ec && it != f; it.increment(ec))
    if (it->path().filename() == "RECHAZADO.txt") ++marcados;

  std::cout << "arranques " << arranques << ", muertes " << muertes << "\n"
            << "instancias confirmadas " << confirmadas << ", en el servicio " << subidas
            << ", todavía en la cola " << en_la_cola << ", perdidas " << perdidas << "\n"
            << "estudios confirmados "
            << std::count_if(confirmado.begin(), confirmado.end(), [](auto& c) { return c.load(); })
            << " de " << ESTUDIOS << ", exámenes repetidos en el servicio " << duplicados
            << ", instancias con dos contenidos " << en_conflicto << "\n";

  EXPECT_EQ(perdidas, 0);
  EXPECT_EQ(en_conflicto, 0);
  EXPECT_EQ(procesados_rechazados, 0);
  EXPECT_EQ(marcados, 0);
  EXPECT_GT(confirmadas, 0);
  EXPECT_TRUE(vacio) << "la cola no se vació en la calma:\n" << final.salida();
}
