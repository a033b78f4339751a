// Varios emisores a la vez contra el oyente de verdad, y los plazos de espera.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "comun/dicom_prueba.hpp"
#include "comun/enchufe.hpp"
#include "comun/utilidades.hpp"
#include "receptor/crudo.hpp"
#include "receptor/red.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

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
  auto oyente = arrancar_oyente("TOMODIA", puerto, spool.ruta(), 0);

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
  ASSERT_TRUE(prueba::enchufe::esperar(callada, std::chrono::seconds(10)));
  char c;
  EXPECT_EQ(prueba::enchufe::recibir(callada, &c, 1), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  cerrar(callada);
  // El aviso nombra al último equipo que se conectó: aquí, OTRO.
  ASSERT_TRUE(esperar_hasta([&] { return log.contiene(" cortó la conexión"); }));
  EXPECT_TRUE(EST.recibiendo().empty());
  oyente->apagar();
  EXPECT_TRUE(archivos_bajo(spool.ruta()).empty());
}

namespace {

// El manejador de la cola, pero la primera instancia se queda adentro, como un análisis que no
// termina, hasta que la prueba la suelta (o pasan 30 s).
class ManejadorOcupado : public ManejadorQueDelega {
 public:
  using ManejadorQueDelega::ManejadorQueDelega;
  std::uint16_t al_recibir(ArchivoRecibido& a, const std::optional<DatosDeInstancia>& d,
                           const Remitente& de) override {
    {
      std::unique_lock l(m_);
      adentro_ = true;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(30), [this] { return suelto_; });
      adentro_ = false;
    }
    return ManejadorQueDelega::al_recibir(a, d, de);
  }
  bool adentro() {
    std::lock_guard g(m_);
    return adentro_;
  }
  void soltar() {
    std::lock_guard g(m_);
    suelto_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool adentro_ = false, suelto_ = false;
};

}  // namespace

// Mientras una asociación está ocupada con su instancia, el oyente acepta y atiende a otro
// equipo, y apagar no la espera.
TEST(Concurrente, UnaAsociacionOcupadaNoDetieneALasDemasNiAlApagado) {
  EST.volver_al_inicio();
  CarpetaTemporal fuentes("fuentes"), spool("spool");
  ParametrosOyente p = parametros(spool);
  auto ocupado = std::make_shared<ManejadorOcupado>(manejador_de_la_cola(spool.ruta()));
  std::weak_ptr<Manejador> vivo = ocupado;
  auto oyente = abrir_oyente(p, ocupado);

  // La instancia llega enseguida después de la asociación, como la manda un equipo.
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  auto datos = datos_sin_meta(crear_dicom(fuentes / "a.dcm", i));
  crudo::Pedido pedido;
  pedido.contextos = {{1, crudo::CT, {crudo::EXPLICITA}}};
  crudo::Asociacion emisor(p.puerto, pedido);
  ASSERT_TRUE(emisor.aceptada());
  ASSERT_TRUE(emisor.mandar_instancia(1, crudo::CT, i.instancia, datos));
  ASSERT_TRUE(esperar_hasta([&] { return ocupado->adentro(); }));

  auto t0 = std::chrono::steady_clock::now();
  crudo::Asociacion otro(p.puerto);
  EXPECT_TRUE(otro.aceptada());
  EXPECT_TRUE(otro.eco());
  auto eco = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ocupado->adentro());

  t0 = std::chrono::steady_clock::now();
  oyente->apagar();
  auto apagado = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ocupado->adentro()) << "apagar esperó a la asociación ocupada";
  std::printf(
      "eco con otra asociación ocupada: %lld ms; apagar: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(eco).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(apagado).count()));

  // La asociación suelta termina sola, y con ella lo último que quedaba del oyente.
  ocupado->soltar();
  ocupado.reset();
  oyente.reset();
  EXPECT_TRUE(esperar_hasta([&] { return vivo.expired(); }));
}

// Conexiones que no piden asociación o la piden de a un byte no tapan la puerta: el oyente
// atiende a otro equipo mientras tanto y las cierra al vencerse el plazo del pedido.
TEST(Concurrente, ConexionesSinPedidoNoTapanLaPuerta) {
  EST.volver_al_inicio();
  CarpetaTemporal spool("spool");
  CapturaDeLog log;
  ParametrosOyente p = parametros(spool);
  p.pedido = std::chrono::seconds(2);
  p.max_pendientes = 40;
  auto oyente = abrir_oyente(p, manejador_de_la_cola(spool.ruta()));

  std::vector<int> calladas, goteo;
  for (int k = 0; k < 45; ++k) calladas.push_back(conectar(p.puerto));
  for (int k = 0; k < 5; ++k) goteo.push_back(conectar(p.puerto));
  const std::string pedido = crudo::pedido_de_asociacion({});
  std::atomic<bool> fin{false};
  std::thread goteando([&] {
    for (std::size_t b = 0; b < pedido.size() && !fin; ++b) {
      for (int fd : goteo) (void)crudo::mandar(fd, pedido.substr(b, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  crudo::Asociacion otro(p.puerto, {}, std::chrono::seconds(10));
  EXPECT_TRUE(otro.aceptada());
  EXPECT_TRUE(otro.eco());

  for (int fd : calladas) EXPECT_TRUE(crudo::cerro_el_otro(fd, std::chrono::seconds(10)));
  for (int fd : goteo) EXPECT_TRUE(crudo::cerro_el_otro(fd, std::chrono::seconds(10)));
  fin = true;
  goteando.join();
  for (int fd : calladas) cerrar(fd);
  for (int fd : goteo) cerrar(fd);
  EXPECT_EQ(EST.contactos(), 51);
  EXPECT_FALSE(log.contiene("se rechazó"));
  // Más de las que pueden esperar a la vez: las más viejas se cierran enseguida.
  EXPECT_GE(log.cuantas("esperaban demasiadas conexiones"), 10u);
  EXPECT_GE(log.cuantas("no terminó de pedir una asociación a tiempo"), 5u);
  oyente->apagar();
}

// Con todos los lugares ocupados, la asociación callada hace más tiempo le cede el suyo a la
// que llega; una asociación activa nunca.
TEST(Concurrente, LaAsociacionMasCalladaCedeSuLugar) {
  EST.volver_al_inicio();
  CarpetaTemporal spool("spool");
  CapturaDeLog log;
  ParametrosOyente p = parametros(spool);
  p.max_asociaciones = 2;
  p.callada = std::chrono::seconds(2);
  auto oyente = abrir_oyente(p, manejador_de_la_cola(spool.ruta()));

  crudo::Pedido pedido;
  pedido.llamante = "CALLADA";
  crudo::Asociacion callada(p.puerto, pedido);
  ASSERT_TRUE(callada.aceptada());
  pedido.llamante = "ACTIVA";
  crudo::Asociacion activa(p.puerto, pedido);
  ASSERT_TRUE(activa.aceptada());
  for (int k = 0; k < 12; ++k) {
    ASSERT_TRUE(activa.eco());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  pedido.llamante = "NUEVA";
  crudo::Asociacion nueva(p.puerto, pedido);
  EXPECT_TRUE(nueva.aceptada());
  EXPECT_TRUE(nueva.eco());
  EXPECT_TRUE(crudo::cerro_el_otro(callada.fd(), std::chrono::seconds(10)));
  EXPECT_TRUE(activa.eco());
  auto avisos = log.lineas();
  std::erase_if(avisos, [&](const auto& l) {
    return l.nivel != "warning" ||
           l.texto.find(crudo::extremo_local(callada.fd())) == std::string::npos;
  });
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_NE(avisos[0].texto.find("CALLADA"), std::string::npos) << avisos[0].texto;

  // Las dos que quedan hablaron hace poco: la siguiente se rechaza.
  pedido.llamante = "OTRA";
  crudo::Asociacion otra(p.puerto, pedido);
  EXPECT_FALSE(otra.aceptada());
  EXPECT_EQ(otra.respuesta().tipo, 0x03);
  EXPECT_TRUE(activa.eco());
  EXPECT_TRUE(nueva.eco());
  oyente->apagar();
}
