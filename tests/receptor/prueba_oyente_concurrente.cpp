// Varios emisores a la vez contra el oyente de verdad, y los plazos de espera.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "comun/dicom_prueba.hpp"
#include "comun/utilidades.hpp"
#include "receptor/red.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/receptor.hpp"

using namespace zure;
using namespace prueba;

namespace {

ParametrosOyente parametros(const CarpetaTemporal& spool) {
  ParametrosOyente p;
  p.ae_title = "TOMODIA";
  p.puerto = puerto_libre();
  p.spool = spool.ruta();
  return p;
}

// storescu de EQUIPO manda una instancia de 2 MB a través de un intermediario que la retiene a
// mitad: una asociación abierta y ocupada hasta que se destruye.
struct EnvioRetenido {
  EnvioRetenido(int puerto, const fs::path& carpeta)
      : retenida(puerto, 600000, Intermediario::Modo::retener),
        emisor({"storescu", "-aet", "EQUIPO", "127.0.0.1", std::to_string(retenida.puerto()),
                grande(carpeta).string()}) {}
  static fs::path grande(const fs::path& carpeta) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    i.filas = i.columnas = 1024;
    return crear_dicom(carpeta / "grande.dcm", i);
  }
  Intermediario retenida;
  Proceso emisor;
};

}  // namespace

TEST(Concurrente, DiezEmisoresALaVezConLaMismaInstanciaRepetida) {
  EST.volver_al_inicio();
  CarpetaTemporal fuentes("fuentes"), spool("spool");
  CapturaDeLog log;
  int puerto = puerto_libre();
  auto oyente = arrancar_oyente("TOMODIA", puerto, spool.ruta());

  auto e = crear_estudio(fuentes / "e", 31);
  auto archivos = dcm_de(e.carpeta);
  const fs::path repetida = archivos.back();  // la mandan todos
  std::vector<std::thread> emisores;
  std::vector<Resultado> resultados(10);
  for (int k = 0; k < 10; ++k) {
    std::vector<fs::path> suyos = {archivos.begin() + 3 * k, archivos.begin() + 3 * k + 3};
    suyos.push_back(repetida);
    emisores.emplace_back([&, k, suyos] {
      resultados[static_cast<std::size_t>(k)] =
          storescu(puerto, suyos, {}, "CBCT" + std::to_string(k));
    });
  }
  for (auto& t : emisores) t.join();
  for (const auto& r : resultados) EXPECT_EQ(r.estado, 0) << r.error;

  auto guardados = dcm_de(spool / e.uid);
  EXPECT_EQ(guardados.size(), 31u);
  EXPECT_EQ(EST.recibiendo().at(e.uid), 40);
  EXPECT_EQ(log.cuantas("◆ entrando"), 1u);
  auto uid_repetida = leer_cabecera(repetida)->valor("SOPInstanceUID");
  EXPECT_TRUE(datos_sin_meta(spool / e.uid / (uid_repetida + ".dcm")) == datos_sin_meta(repetida));
  EXPECT_EQ(EST.contactos(), 10);
  oyente->apagar();
  EXPECT_EQ(archivos_bajo(spool.ruta()).size(), 32u);  // y la ficha: ningún temporal
}

TEST(Concurrente, MasAllaDelLimiteSeRechaza) {
  EST.volver_al_inicio();
  CarpetaTemporal fuentes("fuentes"), spool("spool");
  CapturaDeLog log;
  ParametrosOyente p = parametros(spool);
  p.max_asociaciones = 1;
  auto oyente = abrir_oyente(p, manejador_de_la_cola(spool.ruta()));

  EnvioRetenido envio(p.puerto, fuentes.ruta());
  ASSERT_TRUE(esperar_hasta([&] { return envio.retenida.alcanzado(); }));

  EXPECT_NE(echoscu(p.puerto).estado, 0);
  EXPECT_TRUE(log.contiene("  ⚠ se rechazó una conexión entrante"));
  EXPECT_EQ(EST.ultimo_fallo_dicom(), "una conexión fue rechazada");
  oyente->apagar();
}

// Con plazos cortos: una conexión que no manda nada y una instancia que se queda a mitad se
// cortan al vencerse su plazo, sin dejar nada, y mientras tanto el oyente atiende a otros.
TEST(Concurrente, LoQueSeQuedaCalladoSeCortaAlVencerSuPlazo) {
  EST.volver_al_inicio();
  CarpetaTemporal fuentes("fuentes"), spool("spool");
  CapturaDeLog log;
  ParametrosOyente p = parametros(spool);
  p.acse = p.dimse = p.red = std::chrono::seconds(2);
  auto oyente = abrir_oyente(p, manejador_de_la_cola(spool.ruta()));

  EnvioRetenido envio(p.puerto, fuentes.ruta());
  ASSERT_TRUE(esperar_hasta([&] { return envio.retenida.alcanzado(); }));
  // Después de lanzar storescu: un proceso lanzado después heredaría el socket aceptado, y el
  // cierre del oyente no llegaría hasta que ese proceso termine.
  auto t0 = std::chrono::steady_clock::now();
  int callada = conectar(p.puerto);
  ASSERT_GE(callada, 0);
  EXPECT_EQ(echoscu(p.puerto, "OTRO").estado, 0);

  // El oyente cierra la conexión callada: del otro lado se lee el fin.
  pollfd espera{callada, POLLIN, 0};
  ASSERT_EQ(::poll(&espera, 1, 10000), 1);
  char c;
  EXPECT_EQ(::recv(callada, &c, 1, 0), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  cerrar(callada);
  // El aviso nombra al último equipo que se conectó: aquí, OTRO.
  ASSERT_TRUE(esperar_hasta([&] { return log.contiene(" cortó la conexión"); }));
  EXPECT_TRUE(EST.recibiendo().empty());
  oyente->apagar();
  EXPECT_TRUE(archivos_bajo(spool.ruta()).empty());
}
