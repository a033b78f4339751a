// Una publicación de scripts/publicar.sh, servida por el servicio local, es lo que la
// actualización del programa lee y baja: manifiesto, instalador y digesto concuerdan.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "sistema/actualizacion.hpp"
#include "tomodia_zure/http.hpp"

using namespace zure::sistema;
using namespace prueba;
using nlohmann::json;

namespace {

// Each test gets its own temporary folder: SetUp leaves a program and its version file there,
// publicar runs the script over them, and the test then reads what ended up in pub.
class Publicacion : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does.
    if (correr({"sh", "-c", "command -v makensis"}).estado != 0)
      GTEST_SKIP() << "falta makensis (bash scripts/preparar.sh)";
    // Cualquier archivo sirve de programa: el instalador solo lo lleva.
    std::string exe = "MZ";
    // The product stays below 396 million, within a 32-bit int, and the remainder goes from 0 to
    // 250: 0, 138, 25 and so on, the same bytes on every run.
    for (int i = 0; i < 50000; ++i) exe += static_cast<char>(i * 7919 % 251);
    escribir(t / "programa" / "tomodia-vavo.exe", exe);
    escribir(t / "programa" / "version.txt", "7.1.2\n");
  }
  // The extra CA outlives the test that sets it, so it is cleared here, also after a failed
  // ASSERT.
  void TearDown() override { zure::http::poner_ca_extra({}); }

  Resultado publicar(const std::string& url_base) {
    return correr({"bash", TOMODIA_SCRIPTS "/publicar.sh", "--exe",
                   (t / "programa" / "tomodia-vavo.exe").string(), "--salida", (t / "pub").string(),
                   "--url-base", url_base});
  }

  CarpetaTemporal t;
};

}  // namespace

TEST_F(Publicacion, ElServicioLaSirveYLaActualizacionLaBajaVerificada) {
  const Resultado r = publicar("https://descargas.example/vavo/");
  ASSERT_EQ(r.estado, 0) << r.salida << r.error;
  const std::string instalador = "TomodiaVavo-7.1.2-instalar.exe";
  const json m = json::parse(leer(t / "pub" / "ultima.json"));
  EXPECT_EQ(m["version"], "7.1.2");
  EXPECT_EQ(m["url"], "https://descargas.example/vavo/" + instalador);
  const std::string sha = m["sha256"];
  // Digest, two spaces, name: the line format that sha256sum -c reads.
  EXPECT_EQ(leer(t / "pub" / (instalador + ".sha256")), sha + "  " + instalador + "\n");

  ServicioDePrueba::Opciones op;
  op.argumentos = {"--publicacion", (t / "pub").string()};
  ServicioDePrueba servicio(op);
  zure::http::poner_ca_extra(servicio.ca());
  // Same version, no offer; 7.1.1 is older than the published 7.1.2 and gets one.
  EXPECT_FALSE(buscar_actualizacion("7.1.2", servicio.base() + "/ultima.json"));
  const auto oferta = buscar_actualizacion("7.1.1", servicio.base() + "/ultima.json");
  ASSERT_TRUE(oferta);
  EXPECT_EQ(oferta->version, "7.1.2");
  EXPECT_EQ(oferta->sha256, sha);
  // descargar_instalador calcula el digesto mientras escribe: que quede es que coincide.
  const auto bajado = descargar_instalador(*oferta, t / "descargas");
  ASSERT_TRUE(bajado);
  EXPECT_TRUE(leer(*bajado) == leer(t / "pub" / instalador));
}

TEST_F(Publicacion, UnDigestoQueNoCoincideNoDejaInstalador) {
  ASSERT_EQ(publicar("https://descargas.example/vavo").estado, 0);
  json m = json::parse(leer(t / "pub" / "ultima.json"));
  // Right length and valid hexadecimal, so the offer is still made and the mismatch shows up in
  // the download.
  m["sha256"] = std::string(64, 'a');
  escribir(t / "pub" / "ultima.json", m.dump());

  ServicioDePrueba::Opciones op;
  op.argumentos = {"--publicacion", (t / "pub").string()};
  ServicioDePrueba servicio(op);
  zure::http::poner_ca_extra(servicio.ca());
  const auto oferta = buscar_actualizacion("7.1.1", servicio.base() + "/ultima.json");
  ASSERT_TRUE(oferta);
  EXPECT_FALSE(descargar_instalador(*oferta, t / "descargas"));
  // is_empty throws if the folder is missing, so the download must have created it and left no
  // partial file.
  EXPECT_TRUE(fs::is_empty(t / "descargas"));
}

TEST_F(Publicacion, SoloAUnaDireccionHttps) {
  const Resultado r = publicar("http://descargas.example/vavo");
  EXPECT_EQ(r.estado, 2);
  EXPECT_FALSE(fs::exists(t / "pub" / "ultima.json"));
}
