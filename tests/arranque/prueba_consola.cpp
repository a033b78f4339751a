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
  // Positions are in bytes, and the 3 is the UTF-8 size of the border. For "  │  AE Title
  // CLINICA_SUR" the border is at 2 and the value at 19, so the 14 bytes from 5 on are measured,
  // giving column 14.
  return ancho_visible(fila.substr(borde + std::string("│").size(), p - borde - 3));
}

class ColoresDePrueba : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so colors never stay on for the tests that
  // follow.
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
    // The probe must run only when filtering leaves no usable address.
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

// La dirección que se escribe en el equipo es la primera: la de la interfaz con la ruta por
// omisión, nunca la de Hyper-V, WSL o una VPN, que siguen en la lista, al final.
TEST(IpsLocales, PrimeroLaDeLaRutaPorOmisionYAlFinalLasVirtuales) {
  using plataforma::DireccionLocal;
  const std::vector<DireccionLocal> pc = {
      {"172.22.240.1", "vEthernet (WSL) (Hyper-V Virtual Ethernet Adapter)", true},
      {"10.8.0.6", "OpenVPN (TAP-Windows Adapter V9)", true},
      {"192.168.56.1", "Ethernet 2 (VirtualBox Host-Only Ethernet Adapter)", true},
      {"169.254.12.3", "Ethernet 3 (Realtek USB GbE)", false},
      {"192.168.1.20", "Wi-Fi (Intel Wi-Fi 6 AX201)", false},
      {"192.168.0.15", "Ethernet (Intel I219-LM)", false},
      {"127.0.0.1", "Loopback", false},
      {"8.8.4.4", "raro", false},
      {"192.168.0.15", "Ethernet (repetida)", false},
  };
  struct Caso {
    const char* nombre;
    std::optional<std::string> de_salida;
    std::vector<std::string> esperado;
  };
  const Caso casos[] = {
      {"la ruta por omisión por el cable",
       "192.168.0.15",
       {"192.168.0.15", "192.168.1.20", "169.254.12.3", "172.22.240.1", "10.8.0.6",
        "192.168.56.1"}},
      {"por el Wi-Fi",
       "192.168.1.20",
       {"192.168.1.20", "192.168.0.15", "169.254.12.3", "172.22.240.1", "10.8.0.6",
        "192.168.56.1"}},
      {"una VPN con toda la salida: igual al final",
       "10.8.0.6",
       {"192.168.1.20", "192.168.0.15", "169.254.12.3", "172.22.240.1", "10.8.0.6",
        "192.168.56.1"}},
      {"sin ruta por omisión",
       std::nullopt,
       {"192.168.1.20", "192.168.0.15", "169.254.12.3", "172.22.240.1", "10.8.0.6",
        "192.168.56.1"}},
  };
  for (const auto& c : casos)
    EXPECT_EQ(plataforma::_ordenar_direcciones(pc, c.de_salida), c.esperado) << c.nombre;

  for (const char* v : {"vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter",
                        "TAP-Windows Adapter V9", "WireGuard Tunnel", "Tailscale", "docker0",
                        "virbr0", "wg0", "tun0", "VMware Virtual Ethernet Adapter for VMnet8",
                        "Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter"})
    EXPECT_TRUE(plataforma::_es_adaptador_virtual(v)) << v;
  for (const char* f :
       {"Ethernet", "Intel(R) Ethernet Connection I219-LM", "Wi-Fi",
        "Realtek PCIe GbE Family Controller", "eth0", "enp3s0", "wlan0", "Fortune Gigabit"})
    EXPECT_FALSE(plataforma::_es_adaptador_virtual(f)) << f;
}

// Los colores en una consola de Windows: solo si la consola va a interpretar las secuencias; si
// no, texto sin colores (en una consola vieja los códigos saldrían como basura).
TEST(ConsolaDeWindows, ColoresSoloSiLaConsolaInterpretaLasSecuencias) {
  using namespace plataforma;
  // El modo que se pide agrega, nunca quita (el ajuste de línea que ya estaba sigue).
  EXPECT_EQ(_modo_con_secuencias(0), SALIDA_PROCESADA | SECUENCIAS_VT);
  EXPECT_EQ(_modo_con_secuencias(AJUSTE_DE_LINEA | 0x8),
            AJUSTE_DE_LINEA | 0x8 | SALIDA_PROCESADA | SECUENCIAS_VT);
  struct Caso {
    const char* nombre;
    std::optional<std::uint32_t> antes;
    bool aceptado;
    std::optional<std::uint32_t> despues;
    bool colores;
  };
  const std::uint32_t comun = SALIDA_PROCESADA | AJUSTE_DE_LINEA;
  const Caso casos[] = {
      {"no es una consola (tubería o archivo)", std::nullopt, false, std::nullopt, false},
      {"ya las interpretaba", comun | SECUENCIAS_VT, false, std::nullopt, true},
      {"Windows 10: acepta el modo", comun, true, comun | SECUENCIAS_VT, true},
      {"Windows 7 u 8: rechaza el modo", comun, false, comun, false},
      {"acepta pero no lo guarda", comun, true, comun, false},
      {"acepta y no se puede volver a mirar", comun, true, std::nullopt, false},
  };
  for (const auto& c : casos)
    EXPECT_EQ(_colores_en_consola(c.antes, c.aceptado, c.despues), c.colores) << c.nombre;
}
