// Versiones nuevas: la lectura de versiones, el manifiesto y la descarga verificada del
// instalador, contra el servicio local por TLS real.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "sistema/actualizacion.hpp"
#include "tomodia_zure/http.hpp"

using namespace zure::sistema;
using namespace prueba;
using nlohmann::json;

namespace {

// Los archivos que hay en una carpeta, ocultos incluidos, con las subcarpetas.
std::vector<std::string> contenido(const fs::path& carpeta) {
  std::vector<std::string> r;
  std::error_code ec;
  // Both the constructor and increment report through ec, so a missing or unreadable folder yields
  // an empty or partial list instead of an exception. The checks for an empty folder below rely on
  // this, since one case uses a path that can't be created.
  for (fs::recursive_directory_iterator it(carpeta, ec), fin; !ec && it != fin; it.increment(ec))
    r.push_back(fs::relative(it->path(), carpeta).generic_string());
  // Directory iteration has no guaranteed order; sorting lets the result be compared with a
  // literal list.
  std::sort(r.begin(), r.end());
  return r;
}

std::string mayusculas(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

TEST(Versiones, NumerosYComparacion) {
  constexpr auto MAXIMO = std::numeric_limits<std::uint64_t>::max();
  // The expected lists fix the reading rules. Leading blanks and any run of v or V are dropped,
  // the text is split at dots, and the digits of each piece are joined: "1.2-beta3" gives 1 and
  // 23. A piece without digits counts as 0, so "1..2." has four numbers. A number too large for 64
  // bits stays at the maximum instead of wrapping round.
  const struct {
    const char* texto;
    std::vector<std::uint64_t> numeros;
  } lecturas[] = {
      {"0.8.0", {0, 8, 0}},
      {"1.2-beta3", {1, 23}},
      {"V2", {2}},
      {"", {0}},
      {"  vVv0.3.10\r\n", {0, 3, 10}},
      {"1..2.", {1, 0, 2, 0}},
      {"beta", {0}},
      {"1.99999999999999999999999", {1, MAXIMO}},
  };
  for (const auto& l : lecturas) EXPECT_EQ(_numeros(l.texto), l.numeros) << '"' << l.texto << '"';

  const struct {
    const char* ofrecida;
    const char* actual;
    bool mas_nueva;
  } comparaciones[] = {
      {"0.8.0", "0.8.0", false},  {"0.8.1", "0.8.0", true},     {"0.10.0", "0.8.0", true},
      {"0.8", "0.8.0", false},    {"0.8.0.0", "0.8.0", true},   {"0.3.10", "0.3.9", true},
      {"0.3.9", "0.3.10", false}, {"V1.2", "1.2", false},       {"1.2", "V1.2", false},
      {"0.7.9", "0.8.0", false},  {"1.0-rc2", "1.0-rc1", true},
  };
  for (const auto& c : comparaciones)
    EXPECT_EQ(_mas_nueva(c.ofrecida, c.actual), c.mas_nueva)
        << c.ofrecida << " frente a " << c.actual;
}

// One service and one installer are shared by the whole suite, as static pointers built before the
// first test and freed after the last. Each test starts by resetting the service and adding its CA
// to the HTTP layer.
class NuevaVersion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Más de dos piezas y un resto, con bytes que no se repiten: una pieza perdida, repetida o
    // fuera de orden cambia el digesto.
    archivos_ = new CarpetaTemporal("tomodia-instalador");
    instalador_ = new std::string();
    const std::size_t largo = 2 * PIEZA_INSTALADOR + 12345;
    instalador_->reserve(largo);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < largo; ++i) {
      // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and
      // platform. The top byte is taken because the low bits of such a generator repeat after very
      // short periods.
      x = x * 1103515245u + 12345u;
      instalador_->push_back(static_cast<char>(x >> 24));
    }
    escribir(*archivos_ / "instalador.exe", *instalador_);
    ServicioDePrueba::Opciones op;
    op.argumentos = {"--instalador", (*archivos_ / "instalador.exe").string(), "--version-ofrecida",
                     "0.9.0"};
    servicio_ = new ServicioDePrueba(op);
  }
  static void TearDownTestSuite() {
    // The service goes first because it was started with the path of a file inside the temporary
    // folder.
    delete servicio_;
    delete instalador_;
    delete archivos_;
  }
  void SetUp() override {
    servicio_->reiniciar();
    zure::http::poner_ca_extra(servicio_->ca());
  }
  // The extra CA is global to the process; clearing it keeps it from reaching tests outside this
  // fixture.
  void TearDown() override { zure::http::poner_ca_extra({}); }

  static std::string manifiesto() { return servicio_->base() + "/ultima.json"; }
  // La oferta tal como la da el servicio.
  static Actualizacion oferta() {
    // Version, address and digest come from the service itself, so the tests don't repeat its
    // digest calculation. Call it before setting a fault on the manifest, or the fault would
    // answer instead.
    auto m = json::parse(servicio_->pedir("GET", "/ultima.json").cuerpo);
    return {m["version"], m["url"], m["sha256"]};
  }

  static CarpetaTemporal* archivos_;
  static std::string* instalador_;
  static ServicioDePrueba* servicio_;
};

CarpetaTemporal* NuevaVersion::archivos_ = nullptr;
std::string* NuevaVersion::instalador_ = nullptr;
ServicioDePrueba* NuevaVersion::servicio_ = nullptr;

TEST_F(NuevaVersion, ManifiestoSoloOfreceUnaVersionMasNuevaYCompleta) {
  const auto bueno = oferta();
  const std::string url = bueno.url;
  // A manifest needs a usable version and url, but not a digest: the last two cases are offered
  // with an empty sha256, which the download test below then refuses. A numeric version 1 becomes
  // the text "1", and "v1.0" keeps its prefix in the result.
  const struct Caso {
    const char* nombre;
    std::optional<json> falla;  // nullopt: el manifiesto del servicio
    const char* version_actual;
    std::optional<Actualizacion> esperada;
  } casos[] = {
      {"manifiesto del servicio", std::nullopt, "0.8.0", bueno},
      {"la misma versión", std::nullopt, "0.9.0", std::nullopt},
      {"corre una más nueva", std::nullopt, "0.10.0", std::nullopt},
      {"404", json{{"tipo", "status"}, {"status", 404}}, "0.8.0", std::nullopt},
      {"500 con un manifiesto en el cuerpo",
       json{{"tipo", "status"},
            {"status", 500},
            {"cuerpo", json{{"version", "9.0"}, {"url", url}}.dump()}},
       "0.8.0", std::nullopt},
      {"una lista JSON",
       json{{"tipo", "respuesta"},
            {"cuerpo", json::array({{{"version", "9.0"}, {"url", url}}}).dump()}},
       "0.8.0", std::nullopt},
      {"página de un portal cautivo", json{{"tipo", "no_json"}}, "0.8.0", std::nullopt},
      {"conexión cortada", json{{"tipo", "cortar"}}, "0.8.0", std::nullopt},
      {"sin url", json{{"tipo", "respuesta"}, {"cuerpo", R"({"version":"9.0","sha256":"ab"})"}},
       "0.8.0", std::nullopt},
      {"url vacía", json{{"tipo", "respuesta"}, {"cuerpo", R"({"version":"9.0","url":""})"}},
       "0.8.0", std::nullopt},
      {"versión vacía",
       json{{"tipo", "respuesta"}, {"cuerpo", json{{"version", ""}, {"url", url}}.dump()}}, "0.8.0",
       std::nullopt},
      {"versión nula",
       json{{"tipo", "respuesta"}, {"cuerpo", json{{"version", nullptr}, {"url", url}}.dump()}},
       "0.0", std::nullopt},
      {"versión falsa",
       json{{"tipo", "respuesta"}, {"cuerpo", json{{"version", false}, {"url", url}}.dump()}},
       "0.0", std::nullopt},
      {"versión numérica",
       json{{"tipo", "respuesta"}, {"cuerpo", json{{"version", 1}, {"url", url}}.dump()}}, "0.8.0",
       Actualizacion{"1", url, ""}},
      {"sin sha256 y con campos de más",
       json{{"tipo", "respuesta"},
            {"cuerpo", json{{"version", "v1.0"}, {"url", url}, {"notas", "mejoras"}}.dump()}},
       "0.8.0", Actualizacion{"v1.0", url, ""}},
  };
  CapturaDeLog log;
  for (const Caso& c : casos) {
    if (c.falla) servicio_->falla("GET", "/ultima.json", *c.falla);
    const auto r = buscar_actualizacion(c.version_actual, manifiesto());
    // Has to be an ASSERT: the block below dereferences the expected value whenever there is a
    // result, so both must agree on being present.
    ASSERT_EQ(r.has_value(), c.esperada.has_value()) << c.nombre;
    if (r) {
      EXPECT_EQ(r->version, c.esperada->version) << c.nombre;
      EXPECT_EQ(r->url, c.esperada->url) << c.nombre;
      EXPECT_EQ(r->sha256, c.esperada->sha256) << c.nombre;
    }
  }
  EXPECT_TRUE(log.lineas().empty()) << "la comprobación no registra nada";
  EXPECT_FALSE(buscar_actualizacion(
      "0.8.0", "https://127.0.0.1:" + std::to_string(puerto_libre()) + "/ultima.json"))
      << "sin servicio";
}

TEST_F(NuevaVersion, SoloQuedaElInstaladorCuyoDigestoCoincide) {
  const auto bueno = oferta();
  // Upper or lower case in the digest makes no difference, but surrounding blanks are not trimmed,
  // and an empty digest is a refusal, not permission to skip the check.
  const struct {
    const char* nombre;
    std::string sha256;
    bool queda;
  } casos[] = {
      {"digesto en minúsculas", bueno.sha256, true},
      {"digesto en mayúsculas", mayusculas(bueno.sha256), true},
      {"digesto con blancos alrededor", " " + bueno.sha256 + "\n", false},
      {"sin digesto", "", false},
      {"digesto de otro archivo", std::string(64, 'a'), false},
  };
  for (const auto& c : casos) {
    CarpetaTemporal t;
    const fs::path carpeta = t / "base" / "descargas";  // con padres que faltan
    const fs::path esperado = carpeta / "Tomodia Vavo 0.9.0.exe";
    // Un instalador de una descarga anterior con ese nombre se reemplaza en todo caso.
    fs::create_directories(carpeta);
    escribir(esperado, "instalador viejo");

    auto info = bueno;
    info.sha256 = c.sha256;
    const auto r = descargar_instalador(info, carpeta);
    if (c.queda) {
      ASSERT_TRUE(r) << c.nombre;
      EXPECT_EQ(*r, esperado) << c.nombre;
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print the whole binary content, as
      // EXPECT_EQ would.
      EXPECT_TRUE(leer(*r) == *instalador_) << c.nombre << ": el archivo no es el instalador";
      EXPECT_EQ(contenido(carpeta), std::vector<std::string>{"Tomodia Vavo 0.9.0.exe"}) << c.nombre;
    } else {
      EXPECT_FALSE(r) << c.nombre;
      // The old installer written above must be gone as well, so a refused download leaves nothing
      // under that name.
      EXPECT_TRUE(contenido(carpeta).empty()) << c.nombre;
    }
  }
}

TEST_F(NuevaVersion, UnaDescargaFallidaNoDejaNadaQueSePuedaEjecutar) {
  const auto bueno = oferta();
  CarpetaTemporal t;
  escribir(t / "un archivo", "no es una carpeta");
  const struct {
    const char* nombre;
    std::optional<json> falla;
    std::string url;
    fs::path carpeta;
  } casos[] = {
      {"404", json{{"tipo", "status"}, {"status", 404}}, bueno.url, t / "d404"},
      // Después de la primera pieza ya escrita: el temporal existe y debe irse.
      {"cortada a mitad", json{{"tipo", "cortar"}, {"bytes", PIEZA_INSTALADOR + 100000}}, bueno.url,
       t / "dcorte"},
      {"sin servicio", std::nullopt,
       "https://127.0.0.1:" + std::to_string(puerto_libre()) + "/descargas/instalador.exe",
       t / "dsin"},
      {"la carpeta es un archivo", std::nullopt, bueno.url, t / "un archivo" / "descargas"},
  };
  for (const auto& c : casos) {
    if (c.falla) servicio_->falla("GET", "/descargas/", *c.falla);
    // Lo que quedó de un intento que se cortó con el programa se va con el siguiente.
    std::error_code ec;
    // In the last case a parent of the folder is a regular file, so creation fails and no leftover
    // is planted. The error code keeps the test going, and the download has to report the failure
    // by itself.
    fs::create_directories(c.carpeta, ec);
    if (!ec) escribir(c.carpeta / ".Tomodia Vavo 0.9.0.exe.999-0.tmp", "parcial viejo");

    auto info = bueno;
    info.url = c.url;
    EXPECT_FALSE(descargar_instalador(info, c.carpeta)) << c.nombre;
    EXPECT_TRUE(contenido(c.carpeta).empty())
        << c.nombre << ": " << ::testing::PrintToString(contenido(c.carpeta));
  }
  EXPECT_EQ(leer(t / "un archivo"), "no es una carpeta");
}

TEST_F(NuevaVersion, UnaVersionConSeparadoresNombraUnSoloArchivoEnLaCarpeta) {
  EXPECT_EQ(_nombre_instalador("0.9.0"), "Tomodia Vavo 0.9.0.exe");
  auto info = oferta();
  // Only the version changes; the url and digest remain valid, so each download must succeed and
  // what is tested is the file name built from the version.
  for (const std::string version :
       {"../../0.9.0", "1.0/../../x", R"(..\..\x)", "C:\\x", "/etc/x"}) {
    CarpetaTemporal t;
    const fs::path carpeta = t / "descargas";
    info.version = version;
    const auto r = descargar_instalador(info, carpeta);
    ASSERT_TRUE(r) << version;
    EXPECT_EQ(r->parent_path(), carpeta) << version;
    // The listing starts one level above the download folder, so a file written beside it would
    // show up too. Exactly one folder and one file are expected.
    EXPECT_EQ(contenido(t.ruta()),
              (std::vector<std::string>{"descargas", "descargas/" + r->filename().string()}))
        << version;
    EXPECT_EQ(r->extension(), ".exe") << version;
  }
}
