// Equipos que retienen un lugar o la puerta sin mandar imágenes: no leen lo que se les contesta,
// mandan solo ecos o datos de a gotas, un comando que no termina nunca, o miles de conexiones
// vacías. El oyente los corta o los deja esperar, y sigue atendiendo a los equipos de verdad.
// Con plazos cortos, para que corran en segundos.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include "comun/dicom_prueba.hpp"
#include "comun/enchufe.hpp"
#include "comun/utilidades.hpp"
#include "receptor/crudo.hpp"
#include "receptor/red.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/receptor/receptor.hpp"

using namespace zure;
using namespace prueba;
using namespace std::chrono_literals;

namespace {

class Abusos : public ::testing::Test {
 protected:
  Abusos() {
    EST.volver_al_inicio();
    p.ae_title = "TOMODIA";
    p.puerto = puerto_libre();
    p.spool = spool.ruta();
  }
  ~Abusos() override {
    if (oyente) oyente->apagar();
  }
  void abrir() { oyente = abrir_oyente(p, manejador_de_la_cola(spool.ruta())); }

  // Las advertencias que nombran a `par`.
  std::vector<std::string> avisos_de(const std::string& par) const {
    std::vector<std::string> r;
    for (const auto& l : log.lineas())
      if (l.nivel == "warning" && l.texto.find(par) != std::string::npos)
        r.push_back(sin_colores(l.texto));
    return r;
  }

  // Un C-STORE de `datos` en PDV de `trozo` bytes, con `pausa` entre uno y otro.
  static bool mandar_despacio(crudo::Asociacion& a, const std::string& instancia,
                              const std::string& datos, std::size_t trozo,
                              std::chrono::milliseconds pausa, const std::atomic<bool>& fin) {
    if (!crudo::mandar(
            a.fd(), crudo::pdata(1, crudo::comando_guardar(7, crudo::CT, instancia), true, true)))
      return false;
    for (std::size_t i = 0; i < datos.size() && !fin; i += trozo) {
      bool ultimo = i + trozo >= datos.size();
      if (!crudo::mandar(a.fd(), crudo::pdata(1, datos.substr(i, trozo), false, ultimo)))
        return false;
      std::this_thread::sleep_for(pausa);
    }
    return true;
  }

  static crudo::Pedido pedido_de(const std::string& ae) {
    crudo::Pedido r;
    r.llamante = ae;
    r.contextos = {{1, crudo::CT, {crudo::EXPLICITA}},
                   {3, crudo::VERIFICACION, {crudo::IMPLICITA}}};
    return r;
  }

  CarpetaTemporal fuentes{"fuentes"};
  CarpetaTemporal spool{"spool"};
  CapturaDeLog log;
  ParametrosOyente p;
  std::unique_ptr<Oyente> oyente;
};

// El eco del contexto 3 (la verificación en pedido_de).
bool eco3(crudo::Asociacion& a, std::uint16_t mensaje) {
  if (!crudo::mandar(a.fd(), crudo::pdata(3, crudo::comando_eco(mensaje), true, true)))
    return false;
  auto r = crudo::leer_pdu(a.fd(), 10s);
  return r && r->tipo == 0x04;
}

}  // namespace

// Miles de ecos cuyas respuestas nunca se leen: la respuesta que no avanza en su plazo corta la
// asociación, con un aviso que nombra al equipo, y su lugar queda libre.
TEST_F(Abusos, QuienNoLeeLasRespuestasPierdeSuAsociacion) {
  p.max_asociaciones = 1;
  p.escritura = 1s;
  abrir();

  crudo::Asociacion sordo(p.puerto, pedido_de("SORDO"), 10s, true);
  ASSERT_TRUE(sordo.aceptada());
  const std::string par = crudo::extremo_local(sordo.fd());
  std::atomic<int> mandados{0};
  std::atomic<bool> corto{false};
  std::thread ecos([&] {
    const std::string eco = crudo::pdata(3, crudo::comando_eco(1), true, true);
    // Termina cuando el oyente corta: el envío falla.
    while (crudo::mandar(sordo.fd(), eco) && mandados < 2000000) ++mandados;
    corto = true;
  });
  EXPECT_TRUE(esperar_hasta([&] { return corto.load(); }, 30s))
      << mandados << " ecos mandados y la asociación sigue";
  crudo::cortar(sordo.fd());  // si el oyente no cortó: destraba el envío para terminar
  ecos.join();
  auto avisos = avisos_de(par);
  ASSERT_EQ(avisos.size(), 1u) << mandados;
  EXPECT_NE(avisos[0].find("⚠ SORDO (" + par + ") no leía las respuestas: se cortó su asociación"),
            std::string::npos)
      << avisos[0];
  EXPECT_FALSE(log.contiene("cortó la conexión"));

  // El único lugar quedó libre.
  crudo::Asociacion otro(p.puerto, pedido_de("OTRO"));
  ASSERT_TRUE(otro.aceptada());
  EXPECT_TRUE(eco3(otro, 1));
}

// Un conjunto de comando que no termina nunca se corta al pasar el tope; uno de verdad partido en
// varios PDV, y en varias PDU, pasa.
TEST_F(Abusos, UnComandoSinFinSeCortaAlPasarElTope) {
  abrir();
  crudo::Asociacion a(p.puerto, pedido_de("PARTIDO"));
  ASSERT_TRUE(a.aceptada());
  for (std::uint16_t m = 1; m <= 3; ++m) {
    const std::string eco = crudo::comando_eco(m);
    std::string pdvs;
    for (std::size_t i = 0; i < eco.size(); i += 10) {
      std::string pdu = crudo::pdata(3, eco.substr(i, 10), true, i + 10 >= eco.size());
      pdvs += m == 2 ? pdu : pdu.substr(6);  // el 2, una PDU por trozo; los otros, todos en una
    }
    std::string envio = pdvs;
    if (m != 2) {
      envio = crudo::pdata(3, "", true, false).substr(0, 2);  // tipo y reservado
      auto largo = static_cast<std::uint32_t>(pdvs.size());
      for (int k = 3; k >= 0; --k) envio += static_cast<char>(largo >> (8 * k) & 0xFF);
      envio += pdvs;
    }
    ASSERT_TRUE(crudo::mandar(a.fd(), envio));
    auto r = crudo::leer_pdu(a.fd(), 10s);
    ASSERT_TRUE(r && r->tipo == 0x04) << "eco " << m;
  }

  crudo::Asociacion sin_fin(p.puerto, pedido_de("SINFIN"));
  ASSERT_TRUE(sin_fin.aceptada());
  const std::string par = crudo::extremo_local(sin_fin.fd());
  const std::string trozo = crudo::pdata(3, std::string(16 * 1024, '\x01'), true, false);
  bool mandado = true;
  for (int k = 0; k < 64 && mandado; ++k) mandado = crudo::mandar(sin_fin.fd(), trozo);
  EXPECT_TRUE(crudo::cerro_el_otro(sin_fin.fd(), 10s));
  ASSERT_TRUE(esperar_hasta([&] { return !avisos_de(par).empty(); }));
  EXPECT_NE(avisos_de(par)[0].find("SINFIN (" + par + ") mandó un comando DICOM de más de 64 KB"),
            std::string::npos)
      << avisos_de(par)[0];
  EXPECT_TRUE(eco3(a, 4));
}

// Con todos los lugares ocupados, cede el suyo quien no manda imágenes aunque no esté callado:
// solo ecos, o un conjunto de datos de a gotas. Un equipo que manda una instancia grande, aunque
// tarde más que el plazo, nunca.
TEST_F(Abusos, QuienNoMandaImagenesCedeSuLugar) {
  p.max_asociaciones = 3;
  p.sin_imagenes = 2s;
  abrir();
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  i.filas = i.columnas = 1024;  // 2 MB, en 2,5 s
  const std::string grande = datos_sin_meta(crear_dicom(fuentes / "grande.dcm", i));

  crudo::Asociacion ecos(p.puerto, pedido_de("ECOS")), goteo(p.puerto, pedido_de("GOTEO")),
      equipo(p.puerto, pedido_de("EQUIPO"));
  ASSERT_TRUE(ecos.aceptada() && goteo.aceptada() && equipo.aceptada());
  const std::string par_ecos = crudo::extremo_local(ecos.fd());
  const std::string par_goteo = crudo::extremo_local(goteo.fd());
  std::atomic<bool> fin{false}, sin_ecos{false}, sin_goteo{false};
  std::jthread t_ecos([&] {
    for (std::uint16_t m = 1; !fin && eco3(ecos, m); ++m) std::this_thread::sleep_for(100ms);
    sin_ecos = true;
  });
  std::jthread t_goteo([&] {
    mandar_despacio(goteo, uid_nuevo(), std::string(4096, '\0'), 2, 100ms, fin);
    sin_goteo = true;
  });
  std::jthread t_equipo([&] {
    mandar_despacio(equipo, i.instancia, grande, 16 * 1024, 2500ms / (grande.size() / 16384), fin);
  });
  // Declarada después de los hilos: se destruye antes y los deja terminar aunque la prueba falle.
  struct Parar {
    std::atomic<bool>& fin;
    ~Parar() { fin = true; }
  } parar{fin};
  std::this_thread::sleep_for(2200ms);

  crudo::Asociacion nueva1(p.puerto, pedido_de("NUEVA1")), nueva2(p.puerto, pedido_de("NUEVA2"));
  EXPECT_TRUE(nueva1.aceptada());
  EXPECT_TRUE(nueva2.aceptada());
  // Cortadas por el oyente: sus envíos y sus ecos fallan.
  EXPECT_TRUE(esperar_hasta([&] { return sin_ecos && sin_goteo; }));
  for (const auto& par : {par_ecos, par_goteo}) {
    auto avisos = avisos_de(par);
    ASSERT_EQ(avisos.size(), 1u) << par;
    EXPECT_NE(avisos[0].find(" s sin mandar imágenes y no quedaba lugar"), std::string::npos)
        << avisos[0];
  }
  // Las que quedan mandan imágenes o acaban de llegar: la siguiente se rechaza.
  crudo::Asociacion otra(p.puerto, pedido_de("OTRA"));
  EXPECT_FALSE(otra.aceptada());
  if (t_equipo.joinable()) t_equipo.join();
  EXPECT_EQ(equipo.respuesta_de_guardar(), ESTADO_EXITO);
  EXPECT_TRUE(fs::exists(spool / i.estudio / (i.instancia + ".dcm")));
}

// Pedidos de casi 1 MB a medio mandar: entre todos no guardan más que un tope; se cierran los que
// más guardan, y un equipo normal sigue entrando.
TEST_F(Abusos, LosPedidosAMediasTienenUnTopeEntreTodos) {
  p.pedido = 60s;
  abrir();
  // Dice medir 1.000.000 de bytes y manda 900.000.
  std::string comienzo(900006, 'x');
  const unsigned char cabecera[] = {0x01, 0x00, 0x00, 0x0f, 0x42, 0x40};
  for (std::size_t k = 0; k < sizeof cabecera; ++k) comienzo[k] = static_cast<char>(cabecera[k]);
  std::vector<int> fds;
  for (int k = 0; k < 40; ++k) {
    fds.push_back(crudo::conectar(p.puerto));
    ASSERT_TRUE(crudo::mandar(fds.back(), comienzo));
  }
  crudo::Asociacion otro(p.puerto, pedido_de("OTRO"));
  EXPECT_TRUE(otro.aceptada());
  EXPECT_TRUE(eco3(otro, 1));
  // 16 MB entre todos: quedan abiertas a lo sumo 18, cuando el oyente ya leyó todo lo que llegó.
  std::vector<bool> cerrada(fds.size(), false);
  int abiertas = static_cast<int>(fds.size());
  auto hasta = std::chrono::steady_clock::now() + 10s;
  while (abiertas > 18 && std::chrono::steady_clock::now() < hasta) {
    for (std::size_t k = 0; k < fds.size(); ++k)
      if (!cerrada[k] && crudo::cerro_el_otro(fds[k], 10ms)) {
        cerrada[k] = true;
        --abiertas;
      }
  }
  for (int fd : fds) crudo::cerrar(fd);
  EXPECT_LE(abiertas, 18);
  EXPECT_GE(abiertas, 10);
}

// Doscientos equipos se conectan a la vez y mandan su pedido un rato después: cada uno recibe
// una respuesta, aceptado o rechazado; ninguno se cierra sin contestar.
TEST_F(Abusos, DoscientosPedidosALaVezRecibenRespuesta) {
  abrir();
  constexpr int EQUIPOS = 200;
  std::vector<int> fds;
  for (int k = 0; k < EQUIPOS; ++k) fds.push_back(crudo::conectar(p.puerto));
  std::this_thread::sleep_for(100ms);
  for (int k = 0; k < EQUIPOS; ++k)
    crudo::mandar(fds[static_cast<std::size_t>(k)],
                  crudo::pedido_de_asociacion(pedido_de("EQUIPO" + std::to_string(k))));
  int aceptadas = 0, rechazadas = 0;
  for (int k = 0; k < EQUIPOS; ++k) {
    int fd = fds[static_cast<std::size_t>(k)];
    auto r = crudo::leer_pdu(fd, 20s);
    EXPECT_TRUE(r && (r->tipo == 0x02 || r->tipo == 0x03)) << "EQUIPO" << k << " sin respuesta";
    if (r && r->tipo == 0x02) {
      ++aceptadas;
      crudo::mandar(fd, crudo::liberacion());
      (void)crudo::leer_pdu(fd, 10s);
    }
    rechazadas += r && r->tipo == 0x03;
    crudo::cerrar(fd);
  }
  EXPECT_GE(aceptadas, MAX_ASOCIACIONES);
  std::printf("%d pedidos a la vez: %d aceptados, %d rechazados\n", EQUIPOS, aceptadas, rechazadas);
}

// Miles de conexiones vacías por segundo: un equipo que espera 50 ms antes de mandar su pedido
// sigue siendo atendido.
TEST_F(Abusos, BajoUnaLluviaDeConexionesVaciasUnEquipoLentoEsAtendido) {
#ifdef _WIN32
  GTEST_SKIP() << "la lluvia de conexiones se mide en Linux: bajo Wine cada conexión cuesta "
                  "demasiado para llegar a miles por segundo";
#else
  // Las conexiones de la lluvia que el oyente todavía no cerró, y las suyas.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2 * static_cast<rlim_t>(MAX_PENDIENTES) + 200)
    GTEST_SKIP() << "el sistema no deja abrir bastantes descriptores";
#endif
  abrir();
  std::atomic<bool> fin{false};
  std::atomic<long> abiertas{0};
  const auto empezo = std::chrono::steady_clock::now();
  std::thread lluvia([&] {
    std::vector<int> fds;
    auto siguiente = std::chrono::steady_clock::now();
    while (!fin) {
      // Unas 2.000 por segundo, de a 10.
      for (int k = 0; k < 10; ++k) {
        int fd = crudo::conectar(p.puerto);
        if (fd >= 0) fds.push_back(fd);
        ++abiertas;
      }
      // Se cierran las que cerró el oyente, y las más viejas si son muchas.
      std::vector<bool> listos;
      if (prueba::enchufe::esperar(fds, listos, 0ms) > 0) {
        std::vector<int> quedan;
        for (std::size_t j = 0; j < fds.size(); ++j) {
          if (listos[j])
            prueba::enchufe::cerrar(fds[j]);
          else
            quedan.push_back(fds[j]);
        }
        fds.swap(quedan);
      }
      while (fds.size() > 2 * static_cast<std::size_t>(MAX_PENDIENTES)) {
        prueba::enchufe::cerrar(fds.front());
        fds.erase(fds.begin());
      }
      siguiente += 5ms;
      std::this_thread::sleep_until(siguiente);
    }
    for (int fd : fds) prueba::enchufe::cerrar(fd);
  });
  std::this_thread::sleep_for(300ms);

  constexpr int INTENTOS = 10;
  int atendidos = 0;
  for (int k = 0; k < INTENTOS; ++k) {
    int fd = crudo::conectar(p.puerto);
    if (fd < 0) continue;
    std::this_thread::sleep_for(50ms);
    crudo::mandar(fd, crudo::pedido_de_asociacion(pedido_de("LENTO")));
    auto r = crudo::leer_pdu(fd, 10s);
    atendidos += r && r->tipo == 0x02;
    prueba::enchufe::cerrar(fd);
  }
  auto duro = std::chrono::duration<double>(std::chrono::steady_clock::now() - empezo).count();
  long por_segundo = static_cast<long>(static_cast<double>(abiertas) / duro);
  fin = true;
  lluvia.join();
  EXPECT_EQ(atendidos, INTENTOS) << "con unas " << por_segundo << " conexiones vacías por segundo";
  std::printf("lluvia: unas %ld conexiones vacías por segundo; atendidos %d de %d\n", por_segundo,
              atendidos, INTENTOS);
}
