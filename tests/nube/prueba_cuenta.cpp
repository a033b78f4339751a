// Latido, cuenta y desvinculación contra el servicio local.

#include <gtest/gtest.h>

#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/nube/nube.hpp"
#include "tomodia_zure/version.hpp"

using namespace zure;
using namespace prueba;
using nlohmann::json;

// Fixture for the tests that run the client functions against servicio_. It adds only an address
// where no service answers, so each test can compare an HTTP refusal with a connection that never
// opens.
class Cuenta : public ConServicio {
 protected:
  // The port comes from puerto_libre and nothing here listens on it, so a call fails while
  // connecting and gets no HTTP status.
  std::string cerrado() const {
    return "https://127.0.0.1:" + std::to_string(puerto_libre()) + "/api/v1";
  }
};

TEST_F(Cuenta, LatidoSinRegistrarNada) {
  // Captures from the start because the last check covers the whole test: latir must log nothing,
  // even after a 404, a refused key or a failed connection.
  CapturaDeLog registro;
  const auto& k = servicio_->clave();
  const auto api = servicio_->api_url();

  // An empty key returns false before any request goes out. This has to run first, since the next
  // check needs the service's request list to be still empty.
  EXPECT_FALSE(latir("", api, "dicom", 3));
  EXPECT_TRUE(servicio_->estado()["peticiones"].empty());

  // El servicio contesta 204.
  EXPECT_TRUE(latir(k, api, "carpeta", 2, "planmeca", "ProMax 3D"));
  auto latidos = servicio_->estado()["latidos"];
  ASSERT_EQ(latidos.size(), 1u);
  // The body is compared as exact text, so field order, spacing and the unquoted 2 all count.
  EXPECT_EQ(latidos[0]["cuerpo"], R"({"modo":"carpeta","en_cola":2,"version":")" +
                                      std::string(zure::VERSION) +
                                      R"(","marca":"planmeca","modelo":"ProMax 3D"})");
  auto p = servicio_->peticiones("POST", "/api/v1/zure/latido");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["user_agent"], "Tomodia-Vavo/" + std::string(zure::VERSION));
  EXPECT_TRUE(p[0]["authorization"]);

  servicio_->falla("POST", "/api/v1/zure/latido", {{"tipo", "status"}, {"status", 404}});
  EXPECT_FALSE(latir(k, api, "dicom", 0));
  servicio_->falla("POST", "/api/v1/zure/latido", {{"tipo", "no_json"}});
  EXPECT_TRUE(latir(k, api, "dicom", 0));  // solo cuenta el status
  EXPECT_FALSE(latir("otra", api, "dicom", 0));
  EXPECT_FALSE(latir(k, cerrado(), "dicom", 0));
  EXPECT_TRUE(registro.lineas().empty());
}

TEST_F(Cuenta, ConsultaDeLaCuenta) {
  CapturaDeLog registro;
  const auto& k = servicio_->clave();
  const auto api = servicio_->api_url();

  auto c = consultar_cuenta(k, api);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["email"], "clinica@tomodia.test");
  EXPECT_EQ((*c)["prueba"], true);
  EXPECT_TRUE((*c)["almacenamiento"]["limite"].is_number_integer());

  // Without a key there is no result and no request: the count stays at 1, from the call above.
  EXPECT_FALSE(consultar_cuenta("", api));
  EXPECT_EQ(servicio_->peticiones("GET", "/api/v1/zure/cuenta").size(), 1u);

  // 401 and 403 both yield revocada, while a 500, a non-JSON body or a cut connection yields
  // nullopt. A passing failure must not look like a revoked key.
  struct Caso {
    const char* nombre;
    json falla;
    std::optional<json> esperado;
    std::string linea;
  } casos[] = {
      {"403",
       {{"tipo", "status"}, {"status", 403}},
       json{{"revocada", true}},
       "cuenta: el servidor respondió 403"},
      {"401",
       {{"tipo", "status"}, {"status", 401}},
       json{{"revocada", true}},
       "cuenta: el servidor respondió 401"},
      {"500",
       {{"tipo", "status"}, {"status", 500}},
       std::nullopt,
       "cuenta: el servidor respondió 500"},
      {"portal", {{"tipo", "no_json"}}, std::nullopt, "cuenta: respuesta no es JSON"},
      {"sin respuesta",
       {{"tipo", "cortar"}},
       std::nullopt,
       "cuenta: conexión cortada: se cortó la conexión con 127.0.0.1:"},
  };
  for (const auto& caso : casos) {
    // A fresh capture per case lets the test require exactly one line from that call.
    CapturaDeLog una;
    servicio_->falla("GET", "/api/v1/zure/cuenta", caso.falla);
    EXPECT_EQ(consultar_cuenta(k, api), caso.esperado) << caso.nombre;
    auto lineas = una.lineas();
    ASSERT_EQ(lineas.size(), 1u) << caso.nombre;
    EXPECT_EQ(lineas[0].nivel, "debug");
    // rfind with position 0 is a prefix test. The cut connection case needs it because its
    // expected text stops just before the port, which can change between runs.
    EXPECT_EQ(lineas[0].texto.rfind(caso.linea, 0), 0u) << lineas[0].texto;
  }
  EXPECT_FALSE(consultar_cuenta(k, cerrado()));
  // The key must not appear in any captured line.
  for (const auto& l : registro.textos()) EXPECT_EQ(l.find(k), std::string::npos) << l;
}

TEST_F(Cuenta, Desvincular) {
  const auto& k = servicio_->clave();
  const auto api = servicio_->api_url();
  // 401 and 403 count as unlinked, with no motivo, because the key is already refused. A 204 does
  // not, although it is a 2xx status.
  struct Caso {
    const char* nombre;
    json falla;
    Desvinculo esperado;
  } casos[] = {
      {"401", {{"tipo", "status"}, {"status", 401}}, {true, ""}},
      {"403", {{"tipo", "status"}, {"status", 403}}, {true, ""}},
      {"204", {{"tipo", "respuesta"}, {"status", 204}}, {false, "el servidor respondió 204"}},
      {"500", {{"tipo", "status"}, {"status", 500}}, {false, "el servidor respondió 500"}},
      {"sin respuesta", {{"tipo", "cortar"}}, {false, "conexión cortada"}},
  };
  for (const auto& c : casos) {
    servicio_->falla("DELETE", "/api/v1/zure/cuenta", c.falla);
    auto d = desvincular(k, api);
    EXPECT_EQ(d.revocada, c.esperado.revocada) << c.nombre;
    EXPECT_EQ(d.motivo, c.esperado.motivo) << c.nombre;
  }
  // A connection that never opens gives a different motivo from one cut midway, "conexión
  // cortada".
  auto sin_red = desvincular(k, cerrado());
  EXPECT_FALSE(sin_red.revocada);
  EXPECT_EQ(sin_red.motivo, "sin conexión");
  // With no key there is nothing to revoke, so the result is success, whereas latir returns false
  // for an empty key.
  auto vacia = desvincular("", api);
  EXPECT_TRUE(vacia.revocada);
  EXPECT_EQ(vacia.motivo, "");

  // De verdad: después la credencial ya no sirve.
  auto d = desvincular(k, api);
  // This goes last because it spends the key. As a 401 also gives revocada, the two calls that
  // follow confirm that the key is refused.
  EXPECT_TRUE(d.revocada);
  EXPECT_EQ(d.motivo, "");
  EXPECT_EQ(consultar_cuenta(k, api), (json{{"revocada", true}}));
  EXPECT_FALSE(latir(k, api, "dicom", 0));
}

// El servicio local reiniciado con la misma carpeta y el mismo puerto sigue donde quedó: la misma
// CA (el programa que confía en ella sigue confiando), los mismos exámenes con su numeración, las
// credenciales que dio y las que revocó. Así un programa que sigue andando no se rompe.
TEST(ServicioLocal, ReiniciadoConLaMismaCarpetaSigueDondeQuedo) {
  // Declared outside the inner block so the folder outlives the first service.
  CarpetaTemporal datos("servicio-fijo");
  ServicioDePrueba::Opciones op;
  // One key creates exams and the other gets revoked, so the revocation doesn't block the
  // remaining requests.
  op.claves = {"tmd_test_uno", "tmd_test_dos"};
  op.carpeta = datos.ruta();
  op.puerto = puerto_libre();
  // Only uid varies between calls. The checks inside use EXPECT because ASSERT can't be used in a
  // lambda that returns a value. The declared size, 10, matches the ten bytes uploaded at the end.
  auto crear = [](const ServicioDePrueba& s, const std::string& uid) {
    json examen = {{"name", "CBCT"},         {"exam_type", "cbct"},  {"patient_name", "X"},
                   {"patient_id", "1"},      {"upload_mode", "zip"}, {"zip_size_bytes", 10},
                   {"source_study_uid", uid}};
    auto r = s.pedir("POST", "/api/v1/exams", examen.dump(),
                     {"Authorization: Bearer tmd_test_uno", "Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.cuerpo;
    return json::parse(r.cuerpo, nullptr, false);
  };
  std::string ca;
  json primero;
  {
    // The inner block destroys this service before the second one starts with the same port and
    // folder.
    ServicioDePrueba s(op);
    ca = leer(s.ca());
    primero = crear(s, "1.2.3");
    EXPECT_EQ(primero["id"], "ex-000001");
    EXPECT_EQ(s.pedir("DELETE", "/api/v1/zure/cuenta", std::nullopt,
                      {"Authorization: Bearer tmd_test_dos"})
                  .status,
              200);
  }
  ServicioDePrueba s(op);
  EXPECT_EQ(leer(s.ca()), ca);
  // El mismo estudio es el mismo examen, a medio subir, con la misma URL firmada; uno nuevo sigue
  // la numeración.
  auto otra_vez = crear(s, "1.2.3");
  EXPECT_EQ(otra_vez["id"], "ex-000001");
  EXPECT_EQ(otra_vez["duplicate"], true);
  EXPECT_EQ(crear(s, "4.5.6")["id"], "ex-000002");
  // pedir takes a path, so the base is cut off the URL. That URL was issued before the restart and
  // works only if the base is unchanged.
  auto r = s.pedir("PUT", primero["upload_url"].get<std::string>().substr(s.base().size()),
                   std::string("0123456789"), {"Content-Type: application/zip"});
  EXPECT_EQ(r.status, 200) << r.cuerpo;
  auto revocada = s.pedir("POST", "/api/v1/zure/latido", "{}",
                          {"Authorization: Bearer tmd_test_dos", "Content-Type: application/json"});
  // op.claves still lists this key on the second start, so the 401 shows that the stored
  // revocation wins over the configured list.
  EXPECT_EQ(revocada.status, 401);
  EXPECT_NE(revocada.cuerpo.find("revocada"), std::string::npos) << revocada.cuerpo;
}
