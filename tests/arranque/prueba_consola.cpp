#include <gtest/gtest.h>

#include "comun/utilidades.hpp"
#include "tomodia_zure/arranque/consola.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

using namespace zure;
using namespace prueba;

namespace {

// Columna (en caracteres visibles desde el borde izquierdo "│") donde empieza `valor`.
std::size_t columna_de(const std::string& fila, const std::string& valor) {
  auto borde = fila.find("│");
  auto p = fila.find(valor);
  if (borde == std::string::npos || p == std::string::npos) return std::string::npos;
  return ancho_visible(fila.substr(borde + std::string("│").size(), p - borde - 3));
}

class ColoresDePrueba : public ::testing::Test {
 protected:
  void TearDown() override { C::activo = false; }
};

}  // namespace

TEST_F(ColoresDePrueba, CabeceraConRecuadroParejoConYSinColores) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> ips;
    std::vector<std::pair<std::string, std::string>> filas_ip;  // etiqueta, valor
  };
  const Caso casos[] = {
      {"sin red", {}, {{"IP", "(no detectada — mira ipconfig)"}}},
      {"una", {"192.168.1.10"}, {{"IP", "192.168.1.10"}}},
      {"dos", {"192.168.1.10", "10.0.0.5"}, {{"IP", "192.168.1.10"}, {"", "10.0.0.5"}}},
  };
  for (const auto& c : casos) {
    C::activo = false;
    const std::string plano = texto_cabecera("CLINICA_SUR", 104, "recibir y subir", c.ips);
    C::activo = true;
    const std::string color = texto_cabecera("CLINICA_SUR", 104, "recibir y subir", c.ips);
    EXPECT_EQ(plano.find('\x1b'), std::string::npos) << c.nombre;
    EXPECT_NE(color.find("\x1b[92mCLINICA_SUR\x1b[0m"), std::string::npos) << c.nombre;
    EXPECT_NE(
        color.find("\x1b[90m  v" + std::string(zure::VERSION) + "   ·   recibir y subir\x1b[0m"),
        std::string::npos);
    EXPECT_EQ(sin_colores(color), plano) << c.nombre;

    for (const auto& texto : {plano, color}) {
      auto lineas = dividir_lineas(texto);
      // El logo: una línea en blanco, cuatro de letras y otra en blanco.
      ASSERT_GE(lineas.size(), 8u);
      EXPECT_EQ(sin_colores(lineas[0]), "");
      for (int i = 1; i <= 4; ++i) EXPECT_FALSE(recortar(sin_colores(lineas[i])).empty());
      EXPECT_EQ(sin_colores(lineas[5]), "");
      EXPECT_EQ(sin_colores(lineas[6]),
                "  v" + std::string(zure::VERSION) + "   ·   recibir y subir");
      EXPECT_EQ(lineas[7], "");

      std::vector<std::string> recuadro(lineas.begin() + 8, lineas.end() - 1);
      EXPECT_EQ(lineas.back(), "");
      ASSERT_EQ(recuadro.size(), 6 + c.filas_ip.size()) << c.nombre;
      for (const auto& fila : recuadro) EXPECT_EQ(ancho_visible(fila), 60u) << fila;
      EXPECT_EQ(recuadro[0].substr(0, 5), "  ╭");
      EXPECT_TRUE(termina_en(recuadro[0], "╮"));
      EXPECT_EQ(sin_colores(recuadro[1]),
                "  │  Configura esto en el equipo → destinos DICOM          │");
      EXPECT_TRUE(termina_en(recuadro[2], "┤"));
      EXPECT_TRUE(termina_en(recuadro.back(), "╯"));
      for (const auto& fila : std::vector<std::string>(recuadro.begin() + 3, recuadro.end() - 1))
        EXPECT_TRUE(termina_en(fila, "│")) << fila;

      EXPECT_EQ(sin_colores(recuadro[3]).find("  │  AE Title    CLINICA_SUR"), 0u);
      EXPECT_EQ(columna_de(recuadro[3], "CLINICA_SUR"), 14u);
      for (std::size_t i = 0; i < c.filas_ip.size(); ++i) {
        const auto& fila = recuadro[4 + i];
        const auto& [etiqueta, valor] = c.filas_ip[i];
        EXPECT_EQ(columna_de(fila, valor), 14u) << fila;
        EXPECT_EQ(recortar(sin_colores(fila).substr(5, 12)), etiqueta) << fila;
      }
      EXPECT_EQ(columna_de(recuadro[4 + c.filas_ip.size()], "104"), 14u);
      EXPECT_EQ(sin_colores(recuadro[4 + c.filas_ip.size()]).find("  │  Puerto      104"), 0u);
    }
  }
}

TEST(IpsLocales, FiltroDelResolvedorYRespaldoUdp) {
  struct Caso {
    const char* nombre;
    std::optional<std::vector<std::string>> resueltas;
    std::optional<std::string> sonda;
    std::vector<std::string> esperado;
    bool sonda_usada;
  };
  const Caso casos[] = {
      {"privadas en orden y sin repetir",
       std::vector<std::string>{"192.168.1.10", "127.0.1.1", "10.0.0.5", "192.168.1.10",
                                "172.31.255.255", "169.254.7.1", "198.18.0.1", "192.0.2.4"},
       "1.1.1.1",
       {"192.168.1.10", "10.0.0.5", "172.31.255.255", "169.254.7.1", "198.18.0.1", "192.0.2.4"},
       false},
      {"públicas, compartidas y basura no sirven",
       std::vector<std::string>{"8.8.8.8", "172.32.0.1", "100.64.0.1", "192.169.0.1", "basura",
                                "1.2.3", "256.1.1.1", "10.0.0.1 "},
       "192.168.0.7",
       {"192.168.0.7"},
       true},
      {"solo lazo local: la interfaz de salida, sea cual sea",
       std::vector<std::string>{"127.0.1.1"},
       "100.64.3.3",
       {"100.64.3.3"},
       true},
      {"resolución fallida", std::nullopt, "10.1.1.1", {"10.1.1.1"}, true},
      {"sin red", std::nullopt, std::nullopt, {}, true},
  };
  for (const auto& c : casos) {
    bool usada = false;
    auto r = plataforma::ips_locales_de(c.resueltas, [&] {
      usada = true;
      return c.sonda;
    });
    EXPECT_EQ(r, c.esperado) << c.nombre;
    EXPECT_EQ(usada, c.sonda_usada) << c.nombre;
  }
}
