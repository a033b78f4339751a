/*
 * Checks how the program deals with the operating system: firewall rules, automatic start, image
 * files, the browser and the single running copy. The firewall decision, the command texts and the
 * file search are tested as functions of their arguments, so they give the same answer on any
 * platform. The real firewall query runs on Windows alone, while the fixed fallbacks, the browser
 * and the instance lock are tested elsewhere. Those last two need real processes: a fake xdg-open
 * placed in PATH and a helper that holds the lock until it is killed.
 */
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

TEST(Firewall, ParametrosDeCmdParaUnaRutaConBlancosYElPuerto104) {
  // The delete goes first so that repeating the command does not pile up rules with the same name.
  // A single & runs the next command even if the previous one failed, so the rules are also added
  // the first time, when there is nothing to delete.
  EXPECT_EQ(_parametros_firewall(R"(C:\Program Files\Tomodia Vavo\tomodia-vavo.exe)", 104),
            R"(/c netsh advfirewall firewall delete rule name="Tomodia Vavo" >nul 2>&1 & )"
            R"(netsh advfirewall firewall add rule name="Tomodia Vavo" dir=in action=allow )"
            R"(program="C:\Program Files\Tomodia Vavo\tomodia-vavo.exe" enable=yes profile=any & )"
            R"(netsh advfirewall firewall add rule name="Tomodia Vavo" dir=in action=allow )"
            R"(protocol=TCP localport=104 enable=yes profile=any)");
}

// Lo que Windows crea de verdad: las dos reglas del botón, las que deja el aviso «Permitir acceso»
// (del programa, TCP y UDP, en el perfil elegido) y las de «Cancelar» (de bloqueo), las de una
// política, el cortafuegos apagado. El bloqueo gana al permiso; abierto solo si lo está en cada
// red activa.
TEST(Firewall, DecisionSobreLasReglasDeWindows) {
  const std::string exe = R"(C:\Program Files\Tomodia Vavo\tomodia-vavo.exe)";
  // Tied to the program and not to a port: any protocol, with the port list empty. Its profile
  // value has to match both the private and the public network in the cases below.
  const ReglaDeFirewall del_programa{"Tomodia Vavo",       true, true, true, 0x7fffffff, exe,
                                     PROTOCOLO_CUALQUIERA, ""};
  // The reverse of the previous one: the empty program stands for any program, and TCP 11112 is
  // the port that the loop asks about.
  const ReglaDeFirewall del_puerto{"Tomodia Vavo", true, true,          true,
                                   0x7fffffff,     "",   PROTOCOLO_TCP, "11112"};
  // Same executable as exe, but with other capitals and a forward slash, so it matches only if
  // paths are normalised before comparing. The asterisk stands for any port.
  const ReglaDeFirewall permitir_privada{"tomodia-vavo.exe",
                                         true,
                                         true,
                                         true,
                                         PERFIL_PRIVADO,
                                         R"(c:\program files\tomodia vavo/TOMODIA-VAVO.EXE)",
                                         PROTOCOLO_TCP,
                                         "*"};
  // A blocking rule for the same program on both profiles; it differs from the permits in its
  // third flag.
  const ReglaDeFirewall cancelar{
      "tomodia-vavo.exe", true, true, false, PERFIL_PUBLICO | PERFIL_PRIVADO, exe,
      PROTOCOLO_TCP,      "*"};
  // After the profile come three flags: firewall on, block all incoming connections, and allow
  // incoming connections by default.
  const PerfilDeFirewall privada{PERFIL_PRIVADO, true, false, false};
  const PerfilDeFirewall publica{PERFIL_PUBLICO, true, false, false};

  // Takes the rule by value, so each case alters its own copy and the base rules stay intact for
  // the others.
  auto con = [](ReglaDeFirewall r, auto&& cambiar) {
    cambiar(r);
    return r;
  };
  // An abierto without a value means that it cannot be known, which is not the same as closed.
  // en_el_motivo is a fragment that the reason must contain, not the whole text.
  struct Caso {
    const char* nombre;
    PoliticaDeFirewall politica;
    std::optional<bool> abierto;
    const char* en_el_motivo;
  };
  // The cases fix the precedence within a network: firewall off wins over a block, blocking
  // everything wins over a permit, and a blocking rule wins over permitting ones. With several
  // networks all must be open, and with none there is no answer. For ports, 11112 falls within
  // 11000-12000 in "RPC,104,11000-12000", where the word RPC must not spoil the reading, but it is
  // neither 104 nor within 2000-3000.
  const std::vector<Caso> casos = {
      {"sin reglas",
       {{privada}, {}},
       false,
       "ninguna regla permite el puerto 11112 en la red privada"},
      {"las dos reglas del botón",
       {{privada}, {del_programa, del_puerto}},
       true,
       "lo permite la regla «Tomodia Vavo»"},
      {"solo la del puerto", {{privada}, {del_puerto}}, true, "Tomodia Vavo"},
      {"la del puerto, para otro puerto",
       {{privada}, {con(del_puerto, [](auto& r) { r.puertos_locales = "104, 2000-3000"; })}},
       false,
       "ninguna regla"},
      {"en un rango y en una lista",
       {{privada}, {con(del_puerto, [](auto& r) { r.puertos_locales = "RPC,104,11000-12000"; })}},
       true,
       "Tomodia Vavo"},
      {"la del puerto, pero UDP",
       {{privada}, {con(del_puerto, [](auto& r) { r.protocolo = 17; })}},
       false,
       "ninguna regla"},
      {"deshabilitada",
       {{privada}, {con(del_programa, [](auto& r) { r.habilitada = false; })}},
       false,
       "ninguna regla"},
      {"de salida",
       {{privada}, {con(del_programa, [](auto& r) { r.entrada = false; })}},
       false,
       "ninguna regla"},
      {"de otro programa",
       {{privada}, {con(del_programa, [](auto& r) { r.programa = R"(C:\Otro\otro.exe)"; })}},
       false,
       "ninguna regla"},
      {"la de «Permitir acceso» en la red privada (mayúsculas y barras distintas)",
       {{privada}, {permitir_privada}},
       true,
       "tomodia-vavo.exe"},
      {"la de «Permitir acceso» en la privada, con la red pública activa",
       {{publica}, {permitir_privada}},
       false,
       "red pública"},
      {"«Cancelar» gana a las reglas del botón",
       {{privada}, {del_programa, del_puerto, cancelar}},
       false,
       "la regla «tomodia-vavo.exe» lo bloquea en la red privada"},
      {"un bloqueo deshabilitado no cuenta",
       {{privada}, {del_programa, con(cancelar, [](auto& r) { r.habilitada = false; })}},
       true,
       "Tomodia Vavo"},
      {"un bloqueo del puerto para todos los programas",
       {{privada},
        {del_programa, con(del_puerto,
                           [](auto& r) {
                             // The base rule has no program, so turning it into a block affects
                             // exe too and beats the program's own permit.
                             r.permite = false;
                             r.nombre = "Política";
                           })}},
       false,
       "«Política»"},
      {"cortafuegos apagado, aunque haya un bloqueo",
       {{{PERFIL_PRIVADO, false, false, false}}, {cancelar}},
       true,
       "apagado en la red privada"},
      {"«bloquear todas las conexiones entrantes»",
       {{{PERFIL_PRIVADO, true, true, false}}, {del_programa}},
       false,
       "bloquea todas las conexiones entrantes"},
      {"entrada permitida por omisión",
       {{{PERFIL_DOMINIO, true, false, true}}, {}},
       true,
       "red dominio"},
      {"dos redes: abierto en una, bloqueado en la otra",
       {{privada, publica}, {permitir_privada}},
       false,
       "red pública"},
      {"dos redes, abiertas las dos", {{privada, publica}, {del_programa}}, true, "Tomodia Vavo"},
      {"sin redes activas", {{}, {del_programa}}, std::nullopt, "no dice en qué red"},
  };
  // EXPECT lets the loop go on after a failure, and the case name in the message tells which one
  // failed.
  for (const auto& c : casos) {
    const Cortafuegos r = _decidir_firewall(c.politica, exe, 11112);
    EXPECT_EQ(r.abierto, c.abierto) << c.nombre;
    EXPECT_NE(r.motivo.find(c.en_el_motivo), std::string::npos) << c.nombre << ": " << r.motivo;
  }
}

#ifdef _WIN32
// La pregunta de verdad a Windows (bajo Wine, su COM del cortafuegos): contesta sin colgarse y
// siempre con un motivo, también cuando no se sabe.
TEST(Firewall, WindowsContestaConUnMotivo) {
  // The capture must exist before the query, since the line it looks for is logged during that
  // call.
  prueba::CapturaDeLog log;
  const Cortafuegos r = comprobar_firewall(11112);
  // Leaves the reason in the test report, because the result depends on the machine and no
  // particular value is required.
  RecordProperty("motivo", r.motivo);
  EXPECT_FALSE(r.motivo.empty());
  EXPECT_EQ(firewall_abierto(11112), r.abierto);
  EXPECT_TRUE(log.contiene("firewall, puerto 11112: ")) << ::testing::PrintToString(log.textos());
}
#endif

TEST(Arranque, ComandoEsUnaRutaEntreComillasYLaOpcionOculto) {
  // Without the quotes, the blanks in the path would split the command and --oculto would not be
  // its first argument.
  EXPECT_EQ(_comando_arranque_para(R"(C:\Program Files\Tomodia Vavo\tomodia-vavo.exe)"),
            R"("C:\Program Files\Tomodia Vavo\tomodia-vavo.exe" --oculto)");

  const std::string programa = _programa();
  ASSERT_FALSE(programa.empty());
  EXPECT_TRUE(fs::path(programa).is_absolute());
  // The path must be that of the running executable, here the test itself, with the platform's
  // suffix.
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

  // Order decides: tomodia.png is in both folders and the first one wins, while tomodia.ico is
  // found by moving on to the second. The empty entry at the front must not end the search.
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

// Actions answer false because nothing was done; the firewall questions answer without a value,
// because false would claim that the port is closed.
TEST(FueraDeWindows, RespaldosFijos) {
  EXPECT_FALSE(autoarranque_activo());
  EXPECT_FALSE(activar_autoarranque(true));
  EXPECT_FALSE(activar_autoarranque(false));
  EXPECT_EQ(firewall_abierto(104), std::nullopt);
  EXPECT_EQ(comprobar_firewall(104).abierto, std::nullopt);
  EXPECT_FALSE(abrir_firewall(104));
  EXPECT_FALSE(abrir_archivo("/etc/hostname"));
}

// La dirección de la página de confirmación viene de la red: solo una dirección web llega al
// navegador, y llega como un solo argumento, sin que un shell la interprete.
TEST(Navegador, SoloDireccionesWebYComoUnSoloArgumento) {
  // Capitals in the scheme, a port and shell symbols are all accepted: the address is not filtered
  // for a shell because it does not go through one.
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
  // Without execute permission the script would not be run as xdg-open.
  fs::permissions(t / "xdg-open", fs::perms::owner_all);
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (t.ruta().string() + ":" + path).c_str(), 1);
  const std::string url = "https://a/$(touch%20" + (t / "mal").string() + ");`id`";
  EXPECT_TRUE(abrir_en_navegador(url));
  EXPECT_FALSE(abrir_en_navegador("file:///etc/passwd"));
  EXPECT_TRUE(prueba::esperar_hasta([&] { return fs::exists(t / "recibido"); }));
  // The script writes one line per argument and appends, so exactly one line means one call with
  // one argument, and the symbols arrive unexpanded.
  EXPECT_EQ(prueba::leer(t / "recibido"), url + "\n");
  EXPECT_FALSE(fs::exists(t / "mal"));
  // Sin xdg-open no se abrió nada, y se dice.
  ::setenv("PATH", t.ruta().string().c_str(), 1);
  // PATH now holds just the temporary folder, so once the script is removed there is no xdg-open
  // left to find.
  fs::remove(t / "xdg-open");
  EXPECT_FALSE(abrir_en_navegador("https://app.tomodia.com/"));
  ::setenv("PATH", path.c_str(), 1);
}

TEST(Instancia, UnaPorCarpetaBaseHastaQueElProcesoMuere) {
  prueba::CarpetaTemporal base("instancia");
  prueba::CarpetaTemporal otra_base("instancia-otra");
  const std::string ayudante = AYUDANTE_INSTANCIA;
  // Runs the helper without "quedarse": it answers and exits, so whatever it reserves is released
  // before the next attempt. The status is 0 whether the folder was free or not; the answer is in
  // the text, trimmed of its line break.
  auto intento = [&](const fs::path& carpeta) {
    prueba::OpcionesProceso op;
    op.limite = std::chrono::seconds(20);
    auto r = prueba::correr({ayudante, carpeta.string()}, op);
    EXPECT_EQ(r.estado, 0) << r.error;
    return zure::recortar(r.salida);
  };

  prueba::Proceso primera({ayudante, base.ruta().string(), "quedarse"});
  // Waiting for the text ensures that the lock is already held; otherwise the next attempt could
  // get there first and take it.
  ASSERT_TRUE(primera.esperar_texto("reservada")) << primera.salida() << primera.error();
  EXPECT_TRUE(fs::exists(base / ARCHIVO_BLOQUEO));

  EXPECT_EQ(intento(base.ruta()), "ocupada");
  // The lock belongs to the folder, so another base is free although the first copy is still
  // alive.
  EXPECT_EQ(intento(otra_base.ruta()), "reservada");

  // Muerta sin ocasión de limpiar nada: el sistema suelta el cerrojo igual.
  primera.senal(SIGKILL);
  // The signal does not wait for the death, and until the process is gone the folder may still be
  // taken.
  ASSERT_TRUE(primera.esperar().has_value());
  // What counts is the lock held by a live process, not whether the file exists.
  EXPECT_EQ(intento(base.ruta()), "reservada");
}

TEST(Instancia, SiNoPuedeMirarCorreIgual) {
  prueba::CarpetaTemporal t("instancia");
  // Una carpeta base que todavía no existe se crea.
  EXPECT_TRUE(reservar_instancia(t / "nueva" / "base"));
  EXPECT_TRUE(fs::exists(t / "nueva" / "base" / ARCHIVO_BLOQUEO));
  // Un archivo donde debería estar la carpeta: no se puede crear el cerrojo.
  prueba::escribir(t / "archivo", "x");
  // True means that the program may go on, not that it holds a lock: failing to create one must
  // not keep it from starting.
  EXPECT_TRUE(reservar_instancia(t / "archivo"));
}

#endif
