#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "comun/utilidades.hpp"
#include "sistema/sistema.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure::sistema;
namespace fs = std::filesystem;

namespace {

// Una regla tal como la muestra `netsh advfirewall firewall show rule`, con sus finales CR LF.
std::string regla_de_netsh(const std::string& protocolo, const std::string& puerto_local,
                           const std::string& direcciones = "Any") {
  std::string t = "\r\nRule Name:                            Tomodia Vavo\r\n";
  t += "----------------------------------------------------------------------\r\n";
  t += "Enabled:                              Yes\r\n";
  t += "Direction:                            In\r\n";
  t += "Profiles:                             Domain,Private,Public\r\n";
  t += "Grouping:                             \r\n";
  t += "LocalIP:                              " + direcciones + "\r\n";
  t += "RemoteIP:                             " + direcciones + "\r\n";
  t += "Protocol:                             " + protocolo + "\r\n";
  if (!puerto_local.empty()) {
    t += "LocalPort:                            " + puerto_local + "\r\n";
    t += "RemotePort:                           " + direcciones + "\r\n";
  }
  t += "Edge traversal:                       No\r\n";
  t += "Action:                               Allow\r\n";
  return t;
}

}  // namespace

TEST(Firewall, ParametrosDeCmdParaUnaRutaConBlancosYElPuerto104) {
  EXPECT_EQ(_parametros_firewall(R"(C:\Program Files\Tomodia Vavo\tomodia-vavo.exe)", 104),
            R"(/c netsh advfirewall firewall delete rule name="Tomodia Vavo" >nul 2>&1 & )"
            R"(netsh advfirewall firewall add rule name="Tomodia Vavo" dir=in action=allow )"
            R"(program="C:\Program Files\Tomodia Vavo\tomodia-vavo.exe" enable=yes profile=any & )"
            R"(netsh advfirewall firewall add rule name="Tomodia Vavo" dir=in action=allow )"
            R"(protocol=TCP localport=104 enable=yes profile=any)");
}

TEST(Firewall, OrdenDeNetshConElNombreComoUnSoloArgumento) {
  const std::vector<std::string> esperados = {"advfirewall", "firewall", "show", "rule",
                                              "name=Tomodia Vavo"};
  EXPECT_EQ(_argumentos_netsh(), esperados);
  std::vector<std::string> con_programa = esperados;
  con_programa.insert(con_programa.begin(), "netsh");
  EXPECT_EQ(_linea_de_orden(con_programa),
            R"(netsh advfirewall firewall show rule "name=Tomodia Vavo")");
}

TEST(Firewall, LineaDeOrdenCitaComoWindows) {
  struct Caso {
    const char* nombre;
    std::string argumento;
    std::string citado;
  };
  const Caso casos[] = {
      {"vacío", "", R"("")"},
      {"barras sin blancos quedan igual", R"(C:\a\b)", R"(C:\a\b)"},
      {"barra final dentro de comillas se dobla", R"(C:\Archivos de programa\)",
       R"("C:\Archivos de programa\\")"},
      {"comilla con barras delante", R"(di \"hola")", R"("di \\\"hola\"")"},
  };
  for (const auto& c : casos) EXPECT_EQ(_linea_de_orden({c.argumento}), c.citado) << c.nombre;
}

TEST(Firewall, LecturaDeLaSalidaDeNetsh) {
  struct Caso {
    const char* nombre;
    int codigo;
    std::string salida;
    int puerto;
    bool abierto;
  };
  const Caso casos[] = {
      {"no hay regla de ese nombre", 1, "\r\nNo rules match the specified criteria.\r\n", 104,
       false},
      {"código distinto de cero aunque diga Any y el puerto", 1, regla_de_netsh("TCP", "104"), 104,
       false},
      {"regla del puerto", 0, regla_de_netsh("TCP", "104", "LocalSubnet"), 104, true},
      {"regla del programa: todo Any", 0, regla_de_netsh("Any", ""), 11112, true},
      {"104 dentro de un número más largo", 0, regla_de_netsh("TCP", "11040", "LocalSubnet"), 104,
       true},
      {"otro puerto y nada de Any", 0, regla_de_netsh("TCP", "11112", "LocalSubnet"), 104, false},
      {"salida vacía", 0, "", 104, false},
  };
  for (const auto& c : casos)
    EXPECT_EQ(_interpretar_netsh(c.codigo, c.salida, c.puerto), c.abierto) << c.nombre;
}

TEST(Arranque, ComandoEsUnaRutaEntreComillasYLaOpcionOculto) {
  EXPECT_EQ(_comando_arranque_para(R"(C:\Program Files\Tomodia Vavo\tomodia-vavo.exe)"),
            R"("C:\Program Files\Tomodia Vavo\tomodia-vavo.exe" --oculto)");

  const std::string programa = _programa();
  ASSERT_FALSE(programa.empty());
  EXPECT_TRUE(fs::path(programa).is_absolute());
  EXPECT_EQ(fs::path(programa).filename(),
            "prueba_sistema" + std::string(prueba::SUFIJO_EJECUTABLE));
  EXPECT_EQ(_comando_arranque(), "\"" + programa + "\" --oculto");
}

TEST(Recursos, PrimeraCarpetaQueTieneElArchivo) {
  prueba::CarpetaTemporal t("recursos");
  const fs::path compilacion = t / "compilacion";
  const fs::path programa = t / "programa";
  prueba::escribir(compilacion / "tomodia.png", "a");
  prueba::escribir(programa / "tomodia.png", "b");
  prueba::escribir(programa / "tomodia.ico", "c");
  fs::create_directories(compilacion / "otro.png");  // una carpeta con ese nombre no cuenta
  prueba::escribir(programa / "otro.png", "d");

  const std::vector<fs::path> carpetas = {"", compilacion, programa};
  EXPECT_EQ(_buscar_recurso("tomodia.png", carpetas), compilacion / "tomodia.png");
  EXPECT_EQ(_buscar_recurso("tomodia.ico", carpetas), programa / "tomodia.ico");
  EXPECT_EQ(_buscar_recurso("otro.png", carpetas), programa / "otro.png");
  EXPECT_EQ(_buscar_recurso("falta.png", carpetas), std::nullopt);
  EXPECT_EQ(_buscar_recurso("tomodia.png", {}), std::nullopt);
}

// Junto al ejecutable de las pruebas no hay imágenes: ninguna otra carpeta (la de la compilación,
// la actual) entra en la búsqueda.
TEST(Recursos, SoloJuntoAlEjecutable) {
  EXPECT_EQ(ruta_recurso("tomodia.png"), std::nullopt);
  EXPECT_EQ(ruta_recurso("no-existe.png"), std::nullopt);
}

#ifndef _WIN32

TEST(FueraDeWindows, RespaldosFijos) {
  EXPECT_FALSE(autoarranque_activo());
  EXPECT_FALSE(activar_autoarranque(true));
  EXPECT_FALSE(activar_autoarranque(false));
  EXPECT_EQ(firewall_abierto(104), std::nullopt);
  EXPECT_FALSE(abrir_firewall(104));
  EXPECT_FALSE(abrir_archivo("/etc/hostname"));
}

// La dirección de la página de confirmación viene de la red: solo una dirección web llega al
// navegador, y llega como un solo argumento, sin que un shell la interprete.
TEST(Navegador, SoloDireccionesWebYComoUnSoloArgumento) {
  for (const char* buena : {"https://app.tomodia.com/es/vincular?c=K7P4QX",
                            "HTTP://127.0.0.1:8443/x", "https://a/$(touch%20x);`id`|&"})
    EXPECT_TRUE(_es_direccion_web(buena)) << buena;
  for (const char* mala : {"", "https://", "https:///etc/passwd", "file:///etc/passwd",
                           "C:\\Windows\\calc.exe", "javascript:alert(1)", "https://a b",
                           "https://a\nb", "https://a\"b", "ftp://a", "\\\\servidor\\x.exe"})
    EXPECT_FALSE(_es_direccion_web(mala)) << mala;

  prueba::CarpetaTemporal t("navegador");
  // Un xdg-open de prueba que anota lo que recibe, uno por línea.
  prueba::escribir(t / "xdg-open",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                       (t / "recibido").string() + "\"\n");
  fs::permissions(t / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (t.ruta().string() + ":" + path).c_str(), 1);
  const std::string url = "https://a/$(touch%20" + (t / "mal").string() + ");`id`";
  EXPECT_TRUE(abrir_en_navegador(url));
  EXPECT_FALSE(abrir_en_navegador("file:///etc/passwd"));
  EXPECT_TRUE(prueba::esperar_hasta([&] { return fs::exists(t / "recibido"); }));
  EXPECT_EQ(prueba::leer(t / "recibido"), url + "\n");
  EXPECT_FALSE(fs::exists(t / "mal"));
  // Sin xdg-open no se abrió nada, y se dice.
  ::setenv("PATH", t.ruta().string().c_str(), 1);
  fs::remove(t / "xdg-open");
  EXPECT_FALSE(abrir_en_navegador("https://app.tomodia.com/"));
  ::setenv("PATH", path.c_str(), 1);
}

TEST(Instancia, UnaPorCarpetaBaseHastaQueElProcesoMuere) {
  prueba::CarpetaTemporal base("instancia");
  prueba::CarpetaTemporal otra_base("instancia-otra");
  const std::string ayudante = AYUDANTE_INSTANCIA;
  auto intento = [&](const fs::path& carpeta) {
    prueba::OpcionesProceso op;
    op.limite = std::chrono::seconds(20);
    auto r = prueba::correr({ayudante, carpeta.string()}, op);
    EXPECT_EQ(r.estado, 0) << r.error;
    return zure::recortar(r.salida);
  };

  prueba::Proceso primera({ayudante, base.ruta().string(), "quedarse"});
  ASSERT_TRUE(primera.esperar_texto("reservada")) << primera.salida() << primera.error();
  EXPECT_TRUE(fs::exists(base / ARCHIVO_BLOQUEO));

  EXPECT_EQ(intento(base.ruta()), "ocupada");
  EXPECT_EQ(intento(otra_base.ruta()), "reservada");

  // Muerta sin ocasión de limpiar nada: el sistema suelta el cerrojo igual.
  primera.senal(SIGKILL);
  ASSERT_TRUE(primera.esperar().has_value());
  EXPECT_EQ(intento(base.ruta()), "reservada");
}

TEST(Instancia, SiNoPuedeMirarCorreIgual) {
  prueba::CarpetaTemporal t("instancia");
  // Una carpeta base que todavía no existe se crea.
  EXPECT_TRUE(reservar_instancia(t / "nueva" / "base"));
  EXPECT_TRUE(fs::exists(t / "nueva" / "base" / ARCHIVO_BLOQUEO));
  // Un archivo donde debería estar la carpeta: no se puede crear el cerrojo.
  prueba::escribir(t / "archivo", "x");
  EXPECT_TRUE(reservar_instancia(t / "archivo"));
}

#endif
