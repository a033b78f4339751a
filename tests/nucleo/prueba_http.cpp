// El cliente HTTPS: confianza en certificados, fallas de red y descargas por partes.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/interrupcion.hpp"

using namespace zure;
using namespace prueba;
using nlohmann::json;

// Drives the HTTPS client against a local test service that the whole suite shares, because
// servicio_ is created once and deleted after the last test. Before each test the service is
// reset, and afterwards the extra CA is cleared, so trust set in one test does not reach the next.
// Tests set the trusted CA, send a request and check either the response or the type and text of
// the ErrorDeRed thrown. Those that need another certificate or another CA start a second service
// of their own.
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servicio_ = new ServicioDePrueba(); }
  static void TearDownTestSuite() { delete servicio_; }
  void SetUp() override {
    servicio_->reiniciar();
    // The flag outlives a test, so it is lowered on both sides: one left raised elsewhere cannot
    // affect this test, nor can this one affect what runs later.
    interrupcion() = false;
  }
  void TearDown() override {
    http::poner_ca_extra({});
    interrupcion() = false;
  }

  // Needs servicio_ to exist, so it can be called only once the suite is set up. The request is
  // returned by value, and a test can change it, as with p.ca, without touching later ones.
  static http::Peticion manifiesto() {
    http::Peticion p;
    p.url = servicio_->base() + "/ultima.json";
    return p;
  }

  static ServicioDePrueba* servicio_;
};

ServicioDePrueba* Http::servicio_ = nullptr;

TEST_F(Http, LaCaExtraSeSumaYNadaApagaLaVerificacion) {
  CarpetaTemporal t;
  // The file exists and has text but no certificate in it, which separates this case from the path
  // that does not exist.
  escribir(t / "vacia.pem", "esto no es un certificado\n");
  ServicioDePrueba otro;
  struct Caso {
    const char* nombre;
    fs::path global;
    fs::path propia;
    std::string tipo;  // vacío: contesta
    std::string texto;
  } casos[] = {
      {"sin CA extra", {}, {}, "certificado no válido", "una autoridad que este PC no conoce"},
      {"CA extra global", servicio_->ca(), {}, "", ""},
      {"CA solo de la petición", {}, servicio_->ca(), "", ""},
      {"las dos, la de otro y la buena", otro.ca(), servicio_->ca(), "", ""},
      {"la CA de otro servicio",
       otro.ca(),
       {},
       "certificado no válido",
       "una autoridad que este PC no conoce"},
      {"archivo que no existe", t / "no-existe.pem", {}, "certificado no válido", "no-existe.pem"},
      {"archivo sin certificados",
       t / "vacia.pem",
       {},
       "certificado no válido",
       "no trae ningún certificado"},
  };
  for (const auto& c : casos) {
    // Set again on each pass, even when empty, so the CA of the previous row does not carry over.
    // In the row with both, the global CA is the wrong one and only p.ca can validate the server.
    http::poner_ca_extra(c.global);
    auto p = manifiesto();
    p.ca = c.propia;
    try {
      auto r = http::pedir(p);
      // Reaching this line with a tipo in the row means that a bad CA was accepted. In the
      // opposite failure, an unexpected error, the comparison of tipo with the empty string fails,
      // since searching for an empty texto always succeeds.
      EXPECT_TRUE(c.tipo.empty()) << c.nombre << ": contestó " << r.status;
      EXPECT_EQ(r.status, 200) << c.nombre;
    } catch (const http::ErrorDeRed& e) {
      EXPECT_EQ(e.tipo(), c.tipo) << c.nombre << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.texto), std::string::npos)
          << c.nombre << ": " << e.what();
    }
  }
}

// Una CA extra que todavía no está (la escribe otro programa al arrancar) se vuelve a buscar en
// cada petición; una carpeta se nombra como tal.
TEST_F(Http, LaCaExtraQueFaltabaSirveCuandoAparece) {
  CarpetaTemporal t;
  // The missing file is reported at once, yet the path stays configured: after the copy below, the
  // next request succeeds without a second call to poner_ca_extra.
  auto estado = http::poner_ca_extra(t / "ca.pem");
  EXPECT_EQ(estado.falla, http::FallaDeCa::no_existe);
  EXPECT_EQ(estado.texto, "la CA de confianza " + (t / "ca.pem").string() + " no existe");
  EXPECT_THROW(http::pedir(manifiesto()), http::ErrorDeRed);
  fs::copy_file(servicio_->ca(), t / "ca.pem");
  EXPECT_EQ(http::pedir(manifiesto()).status, 200);

  EXPECT_EQ(http::poner_ca_extra(t.ruta()).falla, http::FallaDeCa::carpeta);
  // A file with nothing but whitespace counts as empty, even though its size is not zero.
  escribir(t / "vacia.pem", " \n");
  EXPECT_EQ(http::poner_ca_extra(t / "vacia.pem").falla, http::FallaDeCa::vacio);
  EXPECT_EQ(http::poner_ca_extra(servicio_->ca()).falla, http::FallaDeCa::ninguna);
}

// Cada certificado que se rechaza dice por qué, con el motivo de la biblioteca de TLS, contra
// servidores con certificados hechos en el momento.
TEST_F(Http, CadaCertificadoRechazadoDicePorQue) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> argumentos;
    std::string tipo;
    std::vector<std::string> textos;
  } casos[] = {
      {"vencido",
       {"--certificado", "vencido"},
       "certificado no válido",
       {"está vencido", "revisa la fecha y la hora de este PC",
        "(certificate has expired, curl 60)"}},
      {"todavía no válido",
       {"--certificado", "futuro"},
       "certificado no válido",
       {"todavía no es válido", "revisa la fecha y la hora de este PC",
        "(certificate is not yet valid, curl 60)"}},
      {"de otro nombre",
       {"--certificado", "otro-nombre"},
       "certificado no válido",
       {"es de otro servidor", "no corresponde a esa dirección", "target host name"}},
      {"autoridad desconocida",
       {},
       "certificado no válido",
       {"una autoridad que este PC no conoce", "un filtro de la red",
        "(unable to get local issuer certificate, curl 60)"}},
      {"solo TLS viejo",
       {"--tls-maximo", "1.1"},
       "falla de TLS",
       {"solo ofrece versiones viejas de TLS", "(tlsv1 alert protocol version, curl 35)"}},
  };
  for (const auto& c : casos) {
    ServicioDePrueba::Opciones op;
    op.argumentos = c.argumentos;
    // The certificate and the TLS version are chosen by launch arguments, so each row needs its
    // own server, which lives until the end of the pass.
    ServicioDePrueba malo(op);
    // La CA del propio servidor es de confianza, salvo en el caso de la autoridad desconocida.
    http::poner_ca_extra(c.argumentos.empty() ? servicio_->ca() : malo.ca());
    http::Peticion p;
    p.url = malo.base() + "/ultima.json";
    try {
      http::pedir(p);
      ADD_FAILURE() << c.nombre << ": contestó";
    } catch (const http::ErrorDeRed& e) {
      EXPECT_EQ(e.tipo(), c.tipo) << c.nombre << ": " << e.what();
      for (const auto& t : c.textos)
        EXPECT_NE(std::string(e.what()).find(t), std::string::npos) << c.nombre << ": " << e.what();
      // The message must also name the host and port, so that the user knows which server was
      // rejected.
      EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(malo.puerto())),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(Http, FallasDeRedConTextoClaro) {
  http::poner_ca_extra(servicio_->ca());
  // Both faults are for the same path and are used up in order: the first row of the table gets
  // the delay and the second the cut. Reordering the rows would swap the expected results. The
  // 5-second delay exceeds the 1-second limit set below.
  servicio_->falla("GET", "/ultima.json", {{"tipo", "demora"}, {"segundos", 5}});
  servicio_->falla("GET", "/ultima.json", {{"tipo", "cortar"}});
  struct Caso {
    const char* nombre;
    std::string url;
    std::string tipo, texto;
  } casos[] = {
      {"tiempo", servicio_->base() + "/ultima.json", "tiempo agotado", "no respondió a tiempo"},
      {"corte", servicio_->base() + "/ultima.json", "conexión cortada",
       "se cortó la conexión con 127.0.0.1:"},
      {"puerto cerrado", "https://127.0.0.1:" + std::to_string(puerto_libre()) + "/x",
       "sin conexión", "no se pudo conectar con 127.0.0.1:"},
      {"sin cifrar", "http://127.0.0.1:" + std::to_string(servicio_->puerto()) + "/x?clave=secreta",
       "dirección no válida", "http://127.0.0.1:"},
  };
  for (const auto& c : casos) {
    http::Peticion p;
    p.url = c.url;
    p.limite = std::chrono::seconds(1);
    try {
      http::pedir(p);
      ADD_FAILURE() << c.nombre << ": contestó";
    } catch (const http::ErrorDeRed& e) {
      EXPECT_EQ(e.tipo(), c.tipo) << c.nombre << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.texto), std::string::npos)
          << c.nombre << ": " << e.what();
      // The query string may carry a key, so it must not appear in the error text. Only the
      // unencrypted row has one.
      EXPECT_EQ(std::string(e.what()).find("secreta"), std::string::npos) << e.what();
    }
  }
}

TEST_F(Http, DescargaPorPartesSoloConRespuestaBuena) {
  http::poner_ca_extra(servicio_->ca());
  auto m = json::parse(http::pedir(manifiesto()).cuerpo);
  // Appends each part to the caller's string as it arrives and returns the response, so a test can
  // compare what reached the destination with what stayed in cuerpo.
  auto descargar = [&](std::string& recibido) {
    http::Peticion p;
    p.url = m["url"].get<std::string>();
    p.limite = std::chrono::seconds(0);
    p.limite_espera = std::chrono::seconds(10);
    p.destino = [&](std::string_view parte) { recibido.append(parte); };
    return http::pedir(p);
  };

  std::string bien;
  auto r = descargar(bien);
  EXPECT_EQ(r.status, 200);
  // With a destino, the body of a good response goes only there, and cuerpo stays empty.
  EXPECT_TRUE(r.cuerpo.empty());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bien.data(), bien.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Each byte gives two lowercase digits, high half first: 0xAF gives index 10, "a", and then
  // index 15, "f".
  for (unsigned i = 0; i < n; ++i)
    hex += "0123456789abcdef"[d[i] >> 4], hex += "0123456789abcdef"[d[i] & 15];
  EXPECT_EQ(hex, m["sha256"]);

  servicio_->falla("GET", "/descargas/", {{"tipo", "status"}, {"status", 404}});
  std::string nada;
  r = descargar(nada);
  // An error status does not throw. Its body stays in cuerpo and never reaches destino, so an
  // error page cannot end up inside the downloaded file.
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(nada.empty());
  EXPECT_FALSE(r.cuerpo.empty());

  servicio_->falla("GET", "/descargas/", {{"tipo", "cortar"}, {"bytes", 100000}});
  std::string medio;
  EXPECT_THROW(descargar(medio), http::ErrorDeRed);
  // Parts delivered before the cut are not taken back, so after an exception the destination may
  // hold an incomplete file.
  EXPECT_LT(medio.size(), bien.size());

  // Lo que lanza el destino (un disco lleno) sale tal cual.
  http::Peticion p;
  p.url = m["url"].get<std::string>();
  p.destino = [](std::string_view) { throw std::runtime_error("disco lleno"); };
  // The inner catch checks the message and rethrows the same exception, since EXPECT_THROW by
  // itself checks only the type.
  EXPECT_THROW(
      {
        try {
          http::pedir(p);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disco lleno");
          throw;
        }
      },
      std::runtime_error);
}
