// El ejecutable de verdad, como proceso: opciones, estados de salida, textos y archivos.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <thread>

#include "comun/dicom_prueba.hpp"
#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

using namespace prueba;
using zure::dividir_lineas;
using zure::recortar;
using zure::termina_en;

namespace {

const char* const AYUDAS[] = {
    "Recibe y guarda en disco, sin subir. Para probar el equipo.",
    "Muestra qué mandó el equipo y sale.",
    "Fuerza el modo consola en vez de abrir la ventana.",
    "Sube también los estudios que ya estaban en la cola al arrancar. Sin esto se retienen y se "
    "avisa.",
    "Arranca directo en la bandeja, sin mostrar la ventana. Es como lo lanza Windows al iniciar "
    "sesión.",
};

// Con la ruta entera del .ini: quien lo lee tiene que saber cuál abrir.
std::string bloque_sin_clave(const fs::path& ini) {
  return "\n"
         "  Falta la API key en " +
         ini.string() +
         "\n"
         "  Se saca en Tomodia → Dashboard → Ajustes → API keys.\n"
         "\n"
         "  Para probar el equipo AHORA, sin cuenta ni subida:\n"
         "      tomodia-vavo --solo-recibir\n"
         "\n";
}

const std::string AVISO_DETENIDA =
    "\n"
    "  La sincronización está DETENIDA (activo = no en el .ini).\n"
    "  Se recibe y se guarda, pero no se sube nada.\n"
    "  Para activarla: activo = si, o el botón de la ventana.\n";

bool contiene(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

// Los .dcm directamente en la carpeta.
std::size_t contar_cortes(const fs::path& carpeta) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(carpeta, ec), fin; !ec && it != fin; it.increment(ec))
    if (it->path().extension() == ".dcm") ++n;
  return n;
}

class Ordenes : public ::testing::Test {
 public:
  fs::path casa() const { return t / "casa"; }
  fs::path base() const { return base_de_usuario(casa()); }
  fs::path ini() const { return base() / "tomodia-zure.ini"; }
  fs::path log() const { return base() / "tomodia-zure.log"; }

  // Corre el programa. La consola que llega a correr el motor sigue hasta Ctrl+C: se lo manda
  // en cuanto aparece `hasta` (por omisión, cuando lo pide), como haría quien la mira; o la
  // señal `senal`.
  Resultado tomodia(std::vector<std::string> args, OpcionesProceso op = {},
                    const std::string& exe = ejecutable_tomodia()) {
    args.insert(args.begin(), exe);
    poner_casa(op, casa());
    Proceso p(args, op);
    esperar_hasta([&] { return contiene(p.salida(), hasta) || !p.vivo(); },
                  std::chrono::seconds(30));
    if (p.vivo()) p.senal(senal);
    Resultado r;
    auto estado = p.esperar(std::chrono::seconds(30));
    r.vencido = !estado;
    r.estado = estado.value_or(-1);
    r.salida = p.salida();
    r.error = p.error();
    return r;
  }

  // Un puerto libre para cada prueba: en paralelo, o con otro programa en 11112, el puerto fijo
  // de la plantilla chocaría.
  std::string dicom(const std::string& ae = "") const {
    std::string d = "[dicom]\n";
    if (!ae.empty()) d += "ae_title = " + ae + "\n";
    return d + "puerto = " + std::to_string(puerto) + "\n";
  }
  int puerto = puerto_libre();
  std::string hasta = "(Ctrl+C para salir)";
  int senal = SIGINT;

  void con_ini(const std::string& contenido) { escribir(ini(), contenido); }
  // Una cuenta que sube a un puerto cerrado: nada sale de la máquina.
  std::string cuenta_local() const {
    return "[cuenta]\napi_key = tmd_test_abc\napi_url = https://127.0.0.1:" +
           std::to_string(puerto_libre()) + "/api/v1\n";
  }

  CarpetaTemporal t;
};

}  // namespace

TEST_F(Ordenes, VersionYAyudaNoCreanConfiguracion) {
  for (const char* op : {"--version", "--vers", "--v"}) {
    auto r = tomodia({op});
    EXPECT_EQ(r.estado, 0) << op;
    EXPECT_EQ(r.salida, "Tomodia Vavo " + std::string(zure::VERSION) + "\n") << op;
  }
  for (const char* op : {"--help", "-h", "--he"}) {
    auto r = tomodia({op});
    EXPECT_EQ(r.estado, 0) << op;
    EXPECT_TRUE(contiene(r.salida, "Tomodia Vavo")) << op;
    EXPECT_TRUE(contiene(r.salida, "Puente CBCT → Tomodia")) << op;
    // El ejecutable con el nombre con que se lo llama, no el del programa.
    EXPECT_TRUE(contiene(r.salida, "Uso: tomodia-vavo [OPCIONES]")) << r.salida;
    for (const char* ayuda : AYUDAS) EXPECT_TRUE(contiene(r.salida, ayuda)) << ayuda;
    EXPECT_TRUE(std::regex_search(r.salida, std::regex("\n  --config RUTA +Lee la configuración")))
        << r.salida;
    // Termina con dónde están los archivos y los estados de salida.
    EXPECT_TRUE(contiene(r.salida, "Los archivos del programa están en " + base().string() + ":"))
        << r.salida;
    auto estados = r.salida.find("Estados de salida:");
    ASSERT_NE(estados, std::string::npos) << r.salida;
    for (const char* e : {"\n  0  ", "\n  1  ", "\n  2  "})
      EXPECT_NE(r.salida.find(e, estados), std::string::npos) << e;
    EXPECT_TRUE(termina_en(r.salida, "la línea de órdenes está equivocada\n\n")) << r.salida;
  }
  // La carpeta base se decide antes de leer las opciones, pero el .ini no se crea.
  EXPECT_TRUE(fs::is_directory(base()));
  EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(Ordenes, LineaDeOrdenesEquivocadaDaDos) {
  const std::vector<std::vector<std::string>> casos = {
      {"--nada"},
      {"--config"},
      {"--c"},
      {"--s"},
      {"--con"},
      {"suelto"},
      {"--consola", "-x"},
      {"--config="},
      {"--consola", "--", "--info"},
      {"--", "--solo"},
  };
  for (const auto& args : casos) {
    auto r = tomodia(args);
    EXPECT_EQ(r.estado, 2) << args[0];
    EXPECT_EQ(r.salida, "") << args[0];
    EXPECT_TRUE(contiene(r.error, "Uso: tomodia-vavo")) << args[0] << r.error;
    EXPECT_TRUE(contiene(r.error, "Error: ")) << args[0];
  }
  auto r = tomodia({"--s"});
  EXPECT_TRUE(contiene(r.error, "«--s» es ambigua: puede ser --solo-recibir o --subir-cola"));
  // Después de "--" no hay opciones: lo que sigue no se abrevia ni se toma por una.
  r = tomodia({"--consola", "--", "--info"});
  EXPECT_TRUE(contiene(r.error, "Error: el programa no lleva nada después de --, y sobra «--info»"))
      << r.error;
  EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(Ordenes, SinOpcionDeConsolaVaALaVentana) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"--oculto"}, {"--subir-cola"}}) {
    fs::remove_all(base());
#ifdef TOMODIA_CON_VENTANA
    // La ventana lee (y crea) el .ini y espera a la persona en la bienvenida: sin credencial no
    // pide nada por la consola ni arranca el motor, y sigue abierta hasta que la cierran.
    std::vector<std::string> orden{ejecutable_tomodia()};
    orden.insert(orden.end(), args.begin(), args.end());
    OpcionesProceso op;
#ifdef _WIN32
    // El Qt de Windows trae solo su plataforma; bajo Wine sin pantalla no dibuja en ninguna.
    // Una ventana no recibe Ctrl+C: se la termina.
    poner_casa(op, casa());
    const int cierre = SIGKILL;
#else
    op.entorno = {{"HOME", casa().string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    const int cierre = SIGTERM;
#endif
    Proceso p(orden, op);
    EXPECT_TRUE(esperar_hasta([&] { return fs::exists(ini()) || !p.vivo(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(p.vivo()) << p.salida() << p.error();
    p.senal(cierre);
    p.esperar();
    EXPECT_FALSE(contiene(p.salida(), "Falta la API key")) << p.salida();
    EXPECT_FALSE(fs::exists(log()));
#else
    auto r = tomodia(args);
    EXPECT_EQ(r.estado, 1);
    EXPECT_TRUE(contiene(r.error, "ventana")) << r.error;
    EXPECT_EQ(dividir_lineas(r.error).size(), 1u) << r.error;
    EXPECT_FALSE(fs::exists(log()));
#endif
  }
}

TEST_F(Ordenes, FaltaLaClaveDesdeUnScriptTerminaEnSeguidaConUno) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--consola"}, {"--consola", "--oculto"}, {"--cons", "--subir"}}) {
    fs::remove_all(base());
    auto r = tomodia(args);
    EXPECT_EQ(r.estado, 1) << args[0];
    EXPECT_FALSE(r.vencido);
    EXPECT_EQ(r.salida, "  se creó tomodia-zure.ini\n" + bloque_sin_clave(ini())) << args[0];
    EXPECT_FALSE(fs::exists(log()));
  }
  // Con --config el aviso nombra ese archivo.
  auto r = tomodia({"--consola", "--config", (t / "otra.ini").string()});
  EXPECT_EQ(r.estado, 1);
  EXPECT_TRUE(contiene(r.salida, "  Falta la API key en " + (t / "otra.ini").string() + "\n"));
}

TEST_F(Ordenes, SoloRecibirArrancaSinClaveYSinColoresFueraDeUnaTerminal) {
  con_ini(dicom() + "[modo]\nactivo = si\n");
  auto r = tomodia({"--consola", "--solo-recibir"});
  ASSERT_EQ(r.estado, 0) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(contiene(
      r.salida, "  v" + std::string(zure::VERSION) + "   ·   solo recibir (no sube nada)\n"));
  EXPECT_TRUE(contiene(r.salida, "  │  AE Title    TOMODIA"));
  EXPECT_TRUE(contiene(r.salida, "  │  Puerto      " + std::to_string(puerto)));
  EXPECT_FALSE(contiene(r.salida, "DETENIDA"));
  EXPECT_FALSE(contiene(r.salida, "Falta la API key"));
  // Después de la línea de Ctrl+C corre el motor, y Ctrl+C lo cierra con su línea.
  EXPECT_TRUE(std::regex_search(
      r.salida,
      std::regex("\n  \\d\\d:\\d\\d:\\d\\d    \\(Ctrl\\+C para salir\\)\n"
                 "(.*\n)*\n  \\d\\d:\\d\\d:\\d\\d  cerrando… \\(0 subidos, 0 fallidos en esta "
                 "sesión\\)\n$")))
      << r.salida;
  EXPECT_EQ(r.salida.find('\x1b'), std::string::npos);
  EXPECT_TRUE(fs::is_directory(base() / "estudios"));

  // El detalle de depuración va solo al archivo; tampoco lleva colores.
  auto archivo = leer(log());
  EXPECT_TRUE(contiene(archivo, "DEBUG   base: " + base().string()));
  EXPECT_TRUE(contiene(archivo, "INFO      (Ctrl+C para salir)"));
  EXPECT_FALSE(contiene(r.salida, "base: "));
  EXPECT_EQ(archivo.find('\x1b'), std::string::npos);

  // Una segunda corrida agrega al mismo registro.
  ASSERT_EQ(tomodia({"--solo"}).estado, 0);
  auto lineas = dividir_lineas(leer(log()));
  EXPECT_EQ(std::count_if(lineas.begin(), lineas.end(),
                          [](const std::string& l) { return contiene(l, "Ctrl+C"); }),
            2);
}

// SIGTERM (el sistema que apaga, un servicio que se detiene) y SIGHUP (la terminal que se
// cierra) cierran la consola igual que Ctrl+C, con su línea de cierre. "--" termina las
// opciones y no cambia nada.
TEST_F(Ordenes, SigtermYSighupCierranComoCtrlC) {
#ifdef _WIN32
  GTEST_SKIP() << "SIGTERM y SIGHUP son de POSIX: en Windows esos cierres llegan como eventos de "
                  "la consola (cerrarla, cerrar la sesión, apagar), que una prueba no provoca";
#else
  con_ini(dicom());
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    senal = s;
    auto r = tomodia({"--solo-recibir", "--"});
    EXPECT_EQ(r.estado, 0) << strsignal(s) << r.error;
    EXPECT_TRUE(std::regex_search(
        r.salida, std::regex("\n  \\d\\d:\\d\\d:\\d\\d  cerrando… \\(0 subidos, 0 fallidos en esta "
                             "sesión\\)\n$")))
        << strsignal(s) << r.salida;
  }
  auto lineas = dividir_lineas(leer(log()));
  EXPECT_EQ(std::count_if(lineas.begin(), lineas.end(),
                          [](const std::string& l) { return contiene(l, "cerrando…"); }),
            3);
#endif
}

TEST_F(Ordenes, AjustesDeLaConsola) {
  struct Caso {
    const char* nombre;
    std::string modo;  // líneas de [modo]
    std::string carpeta;
    std::vector<std::string> args;
    std::vector<std::string> aparece;
    std::vector<std::string> no_aparece;
  };
  // Una carpeta absoluta en cada sistema.
#ifdef _WIN32
  const std::string equipo = R"(E:\equipo\Data)";
#else
  const std::string equipo = "/mnt/equipo/Data";
#endif
  const Caso casos[] = {
      {"detenida",
       "activo = no\n",
       "",
       {"--consola"},
       {AVISO_DETENIDA, "  v" + std::string(zure::VERSION) + "   ·   recibir y subir\n",
        "AE Title"},
       {}},
      {"activo en mayúsculas con tilde",
       "activo = SÍ\n",
       "",
       {"--consola"},
       {"recibir y subir"},
       {"DETENIDA"}},
      {"yes es sí", "activo = yes\n", "", {"--consola"}, {"recibir y subir"}, {"DETENIDA"}},
      {"sin activo", "", "", {"--consola"}, {AVISO_DETENIDA}, {}},
      {"solo recibir no avisa",
       "activo = no\n",
       "",
       {"--solo-recibir"},
       {"solo recibir (no sube nada)"},
       {"DETENIDA"}},
      {"entrada vacía es dicom",
       "entrada =\nactivo = si\n",
       "",
       {"--consola"},
       {"AE Title"},
       {"Vigilando"}},
      {"carpeta sin elegir",
       "entrada = Carpeta\nactivo = si\n",
       "",
       {"--consola"},
       {"\n  Vigilando  (ninguna carpeta elegida)\n\n"},
       {"AE Title", "╭"}},
      {"carpeta elegida",
       "entrada = carpeta\nactivo = si\n",
       "vigilar = " + equipo + "\n",
       {"--consola"},
       {"\n  Vigilando  " + equipo + "\n\n"},
       {"AE Title"}},
      {"vigilar fuera del modo carpeta no se usa",
       "entrada = dicom\nactivo = si\n",
       "vigilar = " + equipo + "\n",
       {"--consola"},
       {"AE Title"},
       {"Vigilando"}},
  };
  for (const auto& c : casos) {
    fs::remove_all(base());
    con_ini("[cuenta]\napi_key = tmd_test_abc\n" + dicom("SUR") + "[modo]\n" + c.modo +
            "[carpeta]\n" + c.carpeta);
    auto r = tomodia(c.args);
    EXPECT_EQ(r.estado, 0) << c.nombre << r.error;
    for (const auto& a : c.aparece) EXPECT_TRUE(contiene(r.salida, a)) << c.nombre << ": " << a;
    for (const auto& a : c.no_aparece) EXPECT_FALSE(contiene(r.salida, a)) << c.nombre << ": " << a;
    if (contiene(r.salida, "AE Title")) {
      EXPECT_TRUE(contiene(r.salida, "  │  AE Title    SUR")) << c.nombre;
      EXPECT_TRUE(contiene(r.salida, "  │  Puerto      " + std::to_string(puerto))) << c.nombre;
    }
  }
}

TEST_F(Ordenes, FechaQueNoSeEntiendeVaAlErrorSinHoraYAlRegistro) {
  con_ini("[cuenta]\napi_key = tmd_test_abc\n" + dicom() +
          "[modo]\nactivo = si\n[carpeta]\ndesde = 21/08/2026\n");
  auto r = tomodia({"--consola"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(
      r.error,
      "✗ la fecha «21/08/2026» del .ini no se entiende — se va a subir TODO lo que haya en la "
      "carpeta\n");
  EXPECT_TRUE(contiene(leer(log()), "ERROR   ✗ la fecha «21/08/2026» del .ini no se entiende"));
}

TEST_F(Ordenes, EntradaMalaDaUnoConMensajeYNoTocaElIni) {
  struct Caso {
    const char* nombre;
    std::string ini;
    std::function<void()> preparar;
    std::vector<std::string> args;
    fs::path nombrado;
  };
  const Caso casos[] = {
      {"no se entiende", "[cuenta]\napi_key = x\nesto no\n", nullptr, {"--consola"}, ini()},
      {"puerto que no es número",
       "[dicom]\npuerto = once mil\n",
       nullptr,
       {"--solo-recibir"},
       ini()},
      {"cola que no se puede crear",
       "[avanzado]\nspool = " + (t / "archivo" / "cola").string() + "\n",
       [this] { escribir(t / "archivo", "x"); },
       {"--solo-recibir"},
       t / "archivo" / "cola"},
      {"registro que no se puede abrir",
       "[cuenta]\napi_key = x\n",
       [this] { fs::create_directories(log()); },
       {"--consola"},
       log()},
      {"AE title con tilde", "[dicom]\nae_title = CLÍNICA\n", nullptr, {"--solo-recibir"}, ini()},
      {"--config en una carpeta que no existe",
       "",
       nullptr,
       {"--consola", "--config", (t / "no" / "hay.ini").string()},
       t / "no" / "hay.ini"},
  };
  for (const auto& c : casos) {
    fs::remove_all(base());
    if (!c.ini.empty()) con_ini(c.ini);
    if (c.preparar) c.preparar();
    auto r = tomodia(c.args);
    EXPECT_EQ(r.estado, 1) << c.nombre;
    EXPECT_TRUE(contiene(r.error, c.nombrado.string())) << c.nombre << ": " << r.error;
    // Lo que no se entiende del .ini queda también en el log, para quien lo revise después.
    if (c.nombrado == ini()) {
      EXPECT_TRUE(contiene(leer(log()), "ERROR   " + recortar(r.error))) << c.nombre;
    }
    if (!c.ini.empty()) {
      EXPECT_EQ(leer(ini()), c.ini) << c.nombre;
    }
  }
}

// Un .ini escrito como lo escribiría un administrador de Windows: secciones y claves en
// mayúsculas, valores entre comillas, una ruta relativa y una clave mal escrita.
TEST_F(Ordenes, ElIniComoLoEscribeUnAdministradorDeWindows) {
  con_ini(
      "[DICOM]\n"
      "Puerto = " +
      std::to_string(puerto) +
      "\n"
      "AE_TITLE = \"SUR 1\"\n"
      "puertto = 104\n"
      "[Avanzado]\n"
      "spool = \"cola\"\n");
  CarpetaTemporal otra("actual");
  OpcionesProceso op;
  op.carpeta = otra.ruta();
  auto r = tomodia({"--solo-recibir"}, op);
  ASSERT_EQ(r.estado, 0) << r.error;
  EXPECT_TRUE(contiene(r.salida, "  │  AE Title    SUR 1")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  │  Puerto      " + std::to_string(puerto))) << r.salida;
  // La clave mal escrita no cae en silencio en el valor por omisión: una línea la nombra.
  EXPECT_EQ(r.error, "⚠ " + ini().string() +
                         ", línea 4: la clave «puertto» no es de este archivo; no se usa\n");
  // La cola relativa es relativa a la carpeta base, no a la carpeta en que se arrancó.
  EXPECT_TRUE(fs::is_directory(base() / "cola"));
  EXPECT_FALSE(fs::exists(otra / "cola"));
}

// ca_extra que no sirve se dice al arrancar, con el ajuste y la ruta: una carpeta o un archivo
// que no se puede leer no deja ni abrir el puerto; uno que falta, vacío o que no es PEM se avisa
// y el programa sigue, porque puede aparecer o corregirse después.
TEST_F(Ordenes, LaCaExtraQueNoSirveSeDiceAlArrancar) {
  enum class Forma { carpeta, falta, archivo };
  struct Caso {
    const char* nombre;
    Forma forma;
    std::string contenido;
    std::vector<std::string> args;
    int estado;
    std::string motivo;  // vacío: no se dice nada
  };
  const Caso casos[] = {
      {"carpeta", Forma::carpeta, "", {"--consola"}, 1, "es una carpeta"},
      {"no existe", Forma::falta, "", {"--consola"}, 0, "no existe"},
      {"vacía", Forma::archivo, "\n", {"--consola"}, 0, "está vacía"},
      {"no es PEM",
       Forma::archivo,
       "0\x82\x01",
       {"--consola"},
       0,
       "no trae ningún certificado PEM"},
      // Sin subir no hay HTTPS: la CA no se usa.
      {"carpeta sin subir", Forma::carpeta, "", {"--solo-recibir"}, 0, ""},
  };
  for (const auto& c : casos) {
    fs::remove_all(base());
    const fs::path ca = t / "ca.pem";
    fs::remove_all(ca);
    if (c.forma == Forma::carpeta) fs::create_directories(ca);
    if (c.forma == Forma::archivo) escribir(ca, c.contenido);
    con_ini(cuenta_local() + dicom() +
            "[modo]\nactivo = si\n[avanzado]\nca_extra = " + ca.string() + "\n");
    auto r = tomodia(c.args);
    EXPECT_EQ(r.estado, c.estado) << c.nombre << r.salida << r.error;
    const std::string todo = r.salida + r.error;
    if (c.motivo.empty()) {
      EXPECT_FALSE(contiene(todo, "ca_extra")) << c.nombre << todo;
      continue;
    }
    EXPECT_TRUE(contiene(todo, "✗ ca_extra, en tomodia-zure.ini: la CA de confianza " +
                                   ca.string() + " " + c.motivo))
        << c.nombre << todo;
    if (c.estado == 1) {
      // Antes de abrir el puerto: ni la cabecera ni el registro.
      EXPECT_FALSE(contiene(r.salida, "AE Title")) << c.nombre;
      EXPECT_FALSE(fs::exists(log())) << c.nombre;
    } else {
      EXPECT_TRUE(contiene(leer(log()), "la CA de confianza " + ca.string())) << c.nombre;
    }
  }
}

// Con --subir-cola los estudios que ya estaban no quedan retenidos: no se avisa que lo están.
TEST_F(Ordenes, LosEstudiosDeAntesSoloSeAvisanSiQuedanRetenidos) {
  crear_estudio(base() / "estudios" / "1.2.3.4", 1);
  con_ini(cuenta_local() + dicom() + "quieto_s = 0\n[modo]\nactivo = si\n");
  const std::string aviso = "⏸ 1 estudio(s) estaban en la cola de antes";
  // Se espera a la primera pasada, que toma el estudio (o lo deja en espera).
  hasta = "⏸ en espera: 1.2.3.4";
  auto r = tomodia({"--consola"});
  EXPECT_TRUE(contiene(r.salida, aviso)) << r.salida;
  hasta = "● estudio completo";
  r = tomodia({"--consola", "--subir-cola"});
  EXPECT_TRUE(contiene(r.salida, "● estudio completo")) << r.salida;
  EXPECT_FALSE(contiene(r.salida, aviso)) << r.salida;
}

// Los ajustes de la cuenta se dicen al arrancar, con el primer latido, contra el servicio local:
// cada clase de falla con su URL y el ajuste que hay que mirar. Lo que ningún reintento arregla
// (una dirección que no es dirección, una URL que no es la de la API) no se vuelve a intentar: ni
// latidos ni subidas, aunque haya un estudio listo en la cola.
TEST_F(Ordenes, LosAjustesDeLaCuentaSeDicenAlArrancar) {
  // Cada caso con su servicio, con una credencial buena y otra ya desvinculada, y su carpeta:
  // corren todos a la vez (la primera pasada llega a los cinco segundos).
  ServicioDePrueba::Opciones op;
  op.claves = {"tmd_test_buena1", "tmd_test_desvinculada"};
  const std::string api = "{api}";
  const std::string base_svc = "{base}";
  const std::string cerrado = "https://127.0.0.1:" + std::to_string(puerto_libre()) + "/api/v1";
  struct Caso {
    const char* nombre;
    std::string api_key, api_url;
    std::vector<std::string> aparece;
    bool definitivo = false;    // ni un segundo latido ni una subida
    nlohmann::json falla = {};  // del latido, en un servicio propio
  };
  const std::vector<Caso> casos = {
      {"todo bien", "tmd_test_buena1", api, {"✓ Tomodia contesta en {api}\n", "✓ subido"}},
      {"un comentario después de la dirección",
       "tmd_test_buena1",
       api + "   ; la de pruebas",
       {"✗ api_url no es una dirección: después de " + api + " sigue «; la de pruebas»\n",
        "  En {ini}, deja en api_url solo la dirección: un comentario va en su propia línea"},
       true},
      {"sin /api/v1",
       "tmd_test_buena1",
       base_svc,
       {"✗ api_url parece equivocada: {base}/zure/latido contestó 404\n",
        "  En {ini}, api_url tiene que ser la dirección de la API de Tomodia, que termina en "
        "/api/v1",
        "ahora dice {base}.\n", "  No se vuelve a intentar hasta que se corrija"},
       true},
      {"una página que no es JSON",
       "tmd_test_buena1",
       api,
       {"✗ api_url parece equivocada: {api}/zure/latido contestó algo que no es de la API"},
       true,
       {{"tipo", "no_json"}}},
      {"clave mal copiada",
       "tmd-test-buena1",
       api,
       {"✗ Tomodia no acepta la api_key de este PC (401)\n",
        "  La api_key de {ini} no tiene la forma de una clave de Tomodia"}},
      {"clave que el servicio no conoce",
       "tmd_test_otra",
       api,
       {"  O la api_key de {ini} está mal escrita",
        "o este PC se desvinculó desde Tomodia → Ajustes → Dispositivos. Hay que volver a "
        "vincularlo: abre Tomodia Vavo sin --consola"}},
      {"PC desvinculado",
       "tmd_test_desvinculada",
       api,
       {"  Este PC se desvinculó desde Tomodia → Ajustes → Dispositivos. Hay que volver a "
        "vincularlo"}},
      {"servicio caído",
       "tmd_test_buena1",
       api,
       {"✗ Tomodia contestó 503 a {api}/zure/latido: en mantenimiento\n", "  Suele ser pasajero"},
       false,
       {{"tipo", "status"}, {"status", 503}, {"cuerpo", "en mantenimiento"}}},
      {"sin conexión",
       "tmd_test_buena1",
       cerrado,
       {"✗ no se pudo llegar a Tomodia: no se pudo conectar con 127.0.0.1",
        "  Revisa la conexión a internet de este PC. Si la dirección está mal, corrige api_url "
        "en {ini} (ahora dice " +
            cerrado + ")"}},
  };
  struct Corrida {
    fs::path casa;
    std::unique_ptr<ServicioDePrueba> svc;
    std::unique_ptr<Proceso> proceso;
    std::vector<std::string> aparece;
  };
  std::vector<Corrida> corridas(casos.size());
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    auto& k = corridas[i];
    k.casa = t / ("casa-" + std::to_string(i));
    const fs::path b = base_de_usuario(k.casa);
    k.svc = std::make_unique<ServicioDePrueba>(op);
    const ServicioDePrueba* s = k.svc.get();
    ASSERT_EQ(s->pedir("DELETE", "/api/v1/zure/cuenta", std::nullopt,
                       {"Authorization: Bearer tmd_test_desvinculada"})
                  .status,
              200);
    if (!c.falla.is_null()) s->falla("POST", "/api/v1/zure/latido", c.falla);
    const std::pair<std::string, std::string> cambios[] = {
        {"{ini}", (b / "tomodia-zure.ini").string()},
        {"{api}", s->api_url()},
        {"{base}", s->base()}};
    auto poner = [&](std::string a) {
      for (const auto& [de, por] : cambios)
        for (auto j = a.find(de); j != std::string::npos; j = a.find(de))
          a.replace(j, de.size(), por);
      return a;
    };
    const std::string url = poner(c.api_url);
    for (const auto& a : c.aparece) k.aparece.push_back(poner(a));
    // Un estudio listo para subir: si se intentara, el servicio lo vería.
    crear_estudio(b / "estudios" / "1.2.3.4", 1);
    escribir(b / "tomodia-zure.ini",
             "[cuenta]\napi_key = " + c.api_key + "\napi_url = " + url + "\n" + dicom() +
                 "quieto_s = 0\n[modo]\nactivo = si\n[avanzado]\nca_extra = " + s->ca().string() +
                 "\n");
    // Sin DICOM: los casos no compiten por el puerto.
    escribir(b / "tomodia-zure.ini", leer(b / "tomodia-zure.ini") + "[modo]\nentrada = carpeta\n");
    OpcionesProceso o;
    poner_casa(o, k.casa);
    k.proceso = std::make_unique<Proceso>(
        std::vector<std::string>{ejecutable_tomodia(), "--consola", "--subir-cola"}, o);
  }
  for (std::size_t i = 0; i < casos.size(); ++i) {
    auto& k = corridas[i];
    SCOPED_TRACE(casos[i].nombre);
    EXPECT_TRUE(k.proceso->esperar_texto(k.aparece.back())) << k.proceso->salida();
  }
  // Una pasada más, la que subiría el estudio si no se hubiera dejado de intentar.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    auto& k = corridas[i];
    SCOPED_TRACE(c.nombre);
    k.proceso->senal(SIGINT);
    ASSERT_TRUE(k.proceso->esperar());
    const std::string salida = k.proceso->salida();
    for (const auto& a : k.aparece) EXPECT_TRUE(contiene(salida, a)) << a << "\n" << salida;
    const ServicioDePrueba& s = *k.svc;
    // El de todo bien subió su estudio.
    if (std::string(c.nombre) == "todo bien") {
      EXPECT_EQ(s.estado()["examenes"].size(), 1u);
    }
    if (c.definitivo) {
      // Un latido a lo sumo (el del comentario no manda ninguno), y ninguna subida.
      EXPECT_LE(s.estado()["latidos"].size() + s.peticiones("POST", "/zure").size(), 1u);
      EXPECT_TRUE(s.peticiones("POST", "/api/v1/exams").empty());
      EXPECT_FALSE(contiene(salida, "● estudio completo")) << salida;
      EXPECT_TRUE(
          contiene(leer(base_de_usuario(k.casa) / "tomodia-zure.log"), "ERROR   ✗ api_url"));
    }
  }
}

TEST_F(Ordenes, FaltaElDiccionarioDicom) {
#ifdef _WIN32
  GTEST_SKIP() << "en Windows el diccionario de DCMTK va dentro del ejecutable: no puede faltar";
#endif
  OpcionesProceso op;
  op.entorno["DCMDICTPATH"] = (t / "no-esta" / "dicom.dic").string();
  for (const char* args : {"--version", "--consola"}) {
    auto r = tomodia({args}, op);
    EXPECT_EQ(r.estado, 1);
    EXPECT_EQ(r.salida, "");
    EXPECT_TRUE(contiene(r.error,
                         "Falta una dependencia (diccionario de datos DICOM de DCMTK, "
                         "dicom.dic).\nInstala con:  "))
        << r.error;
  }
}

TEST_F(Ordenes, SalidaCerradaOAusente) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptores cerrados y SIGPIPE son de POSIX; el ejecutable de Windows sin "
                  "salida ni error (con la ventana) lo prueba tests/windows/wine.sh";
#endif
  // Sin salida ni error, el primer archivo abierto no puede quedarse con esos descriptores.
  auto exe = ejecutable_tomodia();
  OpcionesProceso op;
  poner_casa(op, casa());
  con_ini(dicom());
  auto r = correr({"bash", "-c",
                   "exec >&- 2>&-; \"$0\" --consola --solo-recibir & p=$!; sleep 1; kill -INT $p; "
                   "wait $p; echo $? > \"$1\"",
                   exe, (t / "estado").string()},
                  op);
  EXPECT_EQ(recortar(leer(t / "estado")), "0");
  for (const auto& l : dividir_lineas(leer(log())))
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\d{4}-\d\d-\d\d .*)"))) << l;

  // Una tubería cuyo lector ya se fue no mata al proceso con SIGPIPE.
  r = correr({"bash", "-c", "{ sleep 0.3; \"$0\" --help; echo \"estado=$?\" >&2; } | true", exe},
             op);
  EXPECT_TRUE(contiene(r.error, "estado=0")) << r.error;
}

TEST_F(Ordenes, CarpetaBasePortatilYConfigAparte) {
  // Una copia con su .ini al lado usa su propia carpeta, aunque la del usuario tenga otro.
  auto programa = t / "programa";
  fs::create_directories(programa);
  const auto copia = programa / ("tomodia-vavo" + std::string(SUFIJO_EJECUTABLE));
  fs::copy_file(ejecutable_tomodia(), copia);
  fs::permissions(copia, fs::perms::owner_all);
  escribir(programa / "tomodia-zure.ini", dicom("PORTATIL"));
  con_ini(dicom("DEL_USUARIO"));
  auto r = tomodia({"--solo-recibir"}, {}, copia.string());
  EXPECT_EQ(r.estado, 0) << r.error;
  EXPECT_TRUE(contiene(r.salida, "AE Title    PORTATIL"));
  EXPECT_TRUE(fs::exists(programa / "tomodia-zure.log"));
  EXPECT_TRUE(fs::is_directory(programa / "estudios"));
  EXPECT_FALSE(fs::exists(log()));

  // Sin el .ini al lado, la próxima vez vale la carpeta del usuario.
  fs::remove(programa / "tomodia-zure.ini");
  r = tomodia({"--solo-recibir"}, {}, copia.string());
  EXPECT_TRUE(contiene(r.salida, "AE Title    DEL_USUARIO"));
  EXPECT_TRUE(fs::exists(log()));

  // --config mueve solo el .ini: registro y cola siguen en la carpeta base.
  fs::remove_all(base());
  auto otro = t / "otro" / "clinica.ini";
  fs::create_directories(otro.parent_path());
  r = tomodia({"--consola", "--conf=" + otro.string()});
  EXPECT_EQ(r.estado, 1) << "la plantilla nueva no trae clave";
  EXPECT_EQ(r.salida.rfind("  se creó clinica.ini\n", 0), 0u);
  EXPECT_TRUE(fs::exists(otro));
  escribir(otro, dicom());
  r = tomodia({"--solo-recibir", "--conf=" + otro.string()});
  EXPECT_EQ(r.estado, 0) << r.error;
  EXPECT_FALSE(fs::exists(ini()));
  EXPECT_TRUE(fs::exists(log()));
  EXPECT_TRUE(fs::is_directory(base() / "estudios"));
}

TEST_F(Ordenes, InfoSinNadaEnLaCola) {
  auto r = tomodia({"--info"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_TRUE(
      contiene(r.salida, "\n  Todavía no llegó nada a " + (base() / "estudios").string() + "\n\n"));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Ordenes, InfoLeeLaCabeceraDelPrimerArchivo) {
  struct Caso {
    const char* nombre;
    Sintaxis sintaxis;
    bool meta;
    bool preambulo;
    std::string fila_sintaxis;
    const char* comprimido;
  };
  const Caso casos[] = {
      {"explícita", Sintaxis::explicita, true, true,
       "Explicit VR Little Endian (1.2.840.10008.1.2.1)", "no"},
      {"sin preámbulo", Sintaxis::explicita, true, false,
       "Explicit VR Little Endian (1.2.840.10008.1.2.1)", "no"},
      {"implícita", Sintaxis::implicita, true, true,
       "Implicit VR Little Endian (1.2.840.10008.1.2)", "no"},
      {"big endian", Sintaxis::big_endian, true, true,
       "Explicit VR Big Endian (1.2.840.10008.1.2.2)", "no"},
      {"deflate", Sintaxis::deflate, true, true,
       "Deflated Explicit VR Little Endian (1.2.840.10008.1.2.1.99)", "no"},
      {"JPEG-LS", Sintaxis::jpeg_ls, true, true,
       "JPEG-LS Lossless Image Compression (1.2.840.10008.1.2.4.80)", "sí"},
      {"RLE", Sintaxis::rle, true, true, "RLE Lossless (1.2.840.10008.1.2.5)", "sí"},
      {"JPEG 2000", Sintaxis::jpeg2000, true, true,
       "JPEG 2000 Image Compression (Lossless Only) (1.2.840.10008.1.2.4.90)", "sí"},
      {"sin meta", Sintaxis::implicita, false, true, "?", "no"},
  };
  for (const auto& c : casos) {
    fs::remove_all(base());
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    i.sintaxis = c.sintaxis;
    i.meta = c.meta;
    i.preambulo = c.preambulo;
    i.filas = 32;
    i.columnas = 48;
    i.extra = {{"Manufacturer", "Carestream Health"},
               {"ManufacturerModelName", "CS 8100 3D"},
               {"SoftwareVersions", "1.2\\3.4"},
               {"Modality", "CT"},
               {"PixelSpacing", "0.15\\0.15"},
               {"SliceThickness", "0.15"},
               {"KVP", "90"},
               {"XRayTubeCurrent", "4"},
               {"PatientID", "P-77"}};
    crear_dicom(base() / "estudios" / "estudio" / "0001.dcm", i);
    auto r = tomodia({"--info"});
    EXPECT_EQ(r.estado, 0) << c.nombre;
    auto fila = [&](const std::string& etiqueta, const std::string& valor) {
      std::string e = etiqueta;
      e.resize(18, ' ');
      return "\n  " + e + " " + valor + "\n";
    };
    EXPECT_TRUE(contiene(r.salida, fila("Sintaxis transf.", c.fila_sintaxis)))
        << c.nombre << r.salida;
    EXPECT_TRUE(contiene(r.salida, fila("Comprimido", c.comprimido))) << c.nombre << r.salida;
    EXPECT_TRUE(contiene(r.salida, fila("Fabricante", "Carestream Health"))) << c.nombre;
    EXPECT_TRUE(contiene(r.salida, fila("Paciente", "PEREZ, JUAN"))) << c.nombre;
    if (c.sintaxis == Sintaxis::explicita && c.preambulo) {
      const std::pair<const char*, const char*> filas[] = {
          {"Archivos en cola", "1"},
          {"Modelo", "CS 8100 3D"},
          {"Software", "1.2\\3.4"},
          {"Modalidad", "CT"},
          {"Clase SOP", "1.2.840.10008.5.1.4.1.1.2"},
          {"Matriz", "32 × 48"},
          {"Espaciado px", "0.15\\0.15"},
          {"Grosor corte", "0.15"},
          {"kVp / mA", "90 / 4"},
          {"ID paciente", "P-77"}};
      for (const auto& [e, v] : filas) EXPECT_TRUE(contiene(r.salida, fila(e, v))) << e << r.salida;
      EXPECT_EQ(r.salida.rfind("  se creó tomodia-zure.ini\n\n  Archivos en cola", 0), 0u)
          << r.salida;
      EXPECT_TRUE(termina_en(r.salida, "\n\n"));
    }
  }
}

TEST_F(Ordenes, InfoDeLasClasesSinPixelesYDeUnNombreEnLatin1) {
  auto fila = [](const std::string& etiqueta, const std::string& valor) {
    std::string e = etiqueta;
    e.resize(18, ' ');
    return "\n  " + e + " " + valor + "\n";
  };
  for (auto tipo : TODOS_SIN_PIXELES) {
    fs::remove_all(base());
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    crear_sin_pixeles(base() / "estudios" / "estudio" / "0001.dcm", tipo, i);
    auto r = tomodia({"--info"});
    EXPECT_EQ(r.estado, 0) << nombre(tipo);
    EXPECT_TRUE(contiene(r.salida, fila("Clase SOP", clase_de(tipo)))) << nombre(tipo) << r.salida;
    EXPECT_TRUE(contiene(r.salida, fila("Paciente", "PEREZ, JUAN"))) << nombre(tipo) << r.salida;
    EXPECT_TRUE(contiene(r.salida, fila("Matriz", "? × ?"))) << nombre(tipo) << r.salida;
  }
  // Latin-1 sin juego de caracteres declarado, como lo mandan muchos equipos.
  fs::remove_all(base());
  Instancia i;
  i.estudio = uid_nuevo();
  i.instancia = uid_nuevo();
  i.paciente =
      "NU\xD1"
      "EZ^JOS\xC9";
  crear_dicom(base() / "estudios" / "estudio" / "0001.dcm", i);
  auto r = tomodia({"--info"});
  EXPECT_TRUE(contiene(r.salida, fila("Paciente", "NUÑEZ, JOSÉ"))) << r.salida;
  EXPECT_TRUE(zure::es_utf8_valido(r.salida));
}

TEST_F(Ordenes, InfoCuentaTodosLosEstudiosYLeeElPrimeroPorRuta) {
  auto cola = base() / "estudios";
  Instancia a, b;
  a.extra["Manufacturer"] = "PRIMERO";
  b.extra["Manufacturer"] = "SEGUNDO";
  crear_estudio(cola / "b-estudio", 3, b);
  crear_estudio(cola / "a-estudio", 2, a);
  Instancia descartada;
  descartada.estudio = uid_nuevo();
  descartada.instancia = uid_nuevo();
  crear_dicom(cola / "descartados" / "viejo" / "0001.dcm", descartada);
  escribir(cola / "a-estudio" / "ficha.txt", "no es dicom");
  auto r = tomodia({"--info"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_TRUE(contiene(r.salida, "  Archivos en cola   6\n")) << r.salida;
  // Los dos estudios de la cola, en orden; el descartado solo cuenta sus archivos.
  EXPECT_TRUE(contiene(r.salida, "  Fabricante         PRIMERO · SEGUNDO\n")) << r.salida;
  // Lo que el archivo no trae se muestra como "?".
  EXPECT_TRUE(contiene(r.salida, "  Software           ?\n")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  kVp / mA           ? / ?\n")) << r.salida;
}

// --detalle (o -v) muestra en la consola lo de nivel debug; nivel_log elige lo que guarda el
// archivo; sin nada, la consola muestra info y el archivo guarda debug.
TEST_F(Ordenes, DetalleEnLaConsolaYNivelDelArchivo) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> args;
    std::string avanzado;
    bool debug_en_consola;
    bool debug_en_archivo;
  };
  const Caso casos[] = {
      {"por omisión", {"--solo-recibir"}, "", false, true},
      {"--detalle", {"--solo-recibir", "--detalle"}, "", true, true},
      {"-v", {"-v", "--solo-recibir"}, "", true, true},
      {"nivel_log = info", {"--solo-recibir"}, "[avanzado]\nnivel_log = info\n", false, false},
  };
  for (const auto& c : casos) {
    fs::remove_all(base());
    con_ini(dicom() + c.avanzado);
    auto r = tomodia(c.args);
    EXPECT_EQ(r.estado, 0) << c.nombre << r.error;
    EXPECT_EQ(contiene(r.salida, "  spool: "), c.debug_en_consola) << c.nombre << r.salida;
    EXPECT_EQ(contiene(leer(log()), "DEBUG   spool: "), c.debug_en_archivo) << c.nombre;
    EXPECT_TRUE(contiene(leer(log()), "INFO    escuchando en el puerto")) << c.nombre;
  }
  // Sin opción de consola, --detalle no la elige: va a la ventana como --oculto.
}

// --cola, --reintentar y --descartar desde otra consola, con el motor de otra copia andando: todo
// pasa por la cola en disco. Nada se pierde (lo retenido sigue entero, lo apartado está en
// descartados/) y nada se sube dos veces.
TEST_F(Ordenes, LaColaSeManejaDesdeOtraConsolaConElMotorAndando) {
  ServicioDePrueba::Opciones so;
  so.claves = {"tmd_test_buena1"};
  ServicioDePrueba svc(so);
  const fs::path cola = base() / "estudios";
  for (const char* k : {"1.2.3.1", "1.2.3.2", "1.2.4", "1.2.5", "1.9"}) crear_estudio(cola / k, 2);
  escribir(cola / "1.9" / "RECHAZADO.txt", "el servidor no entendió este examen (422): x\n\n");
  con_ini("[cuenta]\napi_key = tmd_test_buena1\napi_url = " + svc.api_url() + "\n" + dicom() +
          "quieto_s = 0\n[modo]\nactivo = si\n[avanzado]\nca_extra = " + svc.ca().string() + "\n");
  OpcionesProceso o;
  poner_casa(o, casa());
  Proceso motor({ejecutable_tomodia(), "--consola"}, o);
  ASSERT_TRUE(motor.esperar_texto("⏸ en espera: 1.2.5")) << motor.salida();

  auto otra = [&](std::vector<std::string> args) {
    hasta = "\x01";  // no corre ningún motor: termina sola
    return tomodia(std::move(args));
  };
  auto r = otra({"--cola"});
  EXPECT_EQ(r.estado, 0) << r.error;
  EXPECT_TRUE(contiene(r.salida, "5 estudio(s)")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  Un motor la está usando")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "\n  1.2.4\n    Paciente  (sin nombre)\n    Cortes    2 · "))
      << r.salida;
  EXPECT_TRUE(contiene(r.salida,
                       "    Estado    ⏸ retenido: ya estaba en la cola al abrir el "
                       "programa\n              Súbelo con --reintentar 1.2.4, o "
                       "apártalo con --descartar 1.2.4.\n"))
      << r.salida;
  EXPECT_TRUE(contiene(r.salida,
                       "    Estado    ⏭ en espera: lo rechazó el servidor: el servidor "
                       "no entendió este examen (422): x\n"))
      << r.salida;

  // Un comienzo que es de dos estudios no elige ninguno; uno que no está, tampoco.
  r = otra({"--reintentar", "1.2.3"});
  EXPECT_EQ(r.estado, 1);
  EXPECT_TRUE(contiene(r.error,
                       "«1.2.3» es el comienzo de más de un estudio:\n    1.2.3.1\n    "
                       "1.2.3.2\n"))
      << r.error;
  r = otra({"--descartar", "7.7"});
  EXPECT_EQ(r.estado, 1);
  EXPECT_TRUE(contiene(r.error, "✗ no hay ningún estudio «7.7» en la cola de " + cola.string()));

  r = otra({"--reintentar", "1.2.3.1"});
  EXPECT_EQ(r.estado, 0) << r.error;
  EXPECT_TRUE(contiene(r.salida, "✓ pedido: 1.2.3.1\n  El motor lo intenta en su próxima pasada"))
      << r.salida;
  r = otra({"--reintentar", "1.9…"});  // como la muestra el aviso del log
  EXPECT_EQ(r.estado, 0) << r.error;
  r = otra({"--descartar", "1.2.3.2"});
  EXPECT_EQ(r.estado, 0) << r.error;
  EXPECT_TRUE(
      contiene(r.salida, "✓ apartado: 1.2.3.2\n  Está en " + (cola / "descartados").string()))
      << r.salida;
  // El motor toma los dos pedidos en su pasada siguiente.
  ASSERT_TRUE(
      esperar_hasta([&] { return svc.estado()["examenes"].size() >= 2; }, std::chrono::seconds(20)))
      << motor.salida();
  EXPECT_TRUE(motor.esperar_texto("▶ se reintenta 1.9… ahora")) << motor.salida();
  // Una pasada más: nada se vuelve a subir.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  motor.senal(SIGINT);
  ASSERT_TRUE(motor.esperar());

  EXPECT_EQ(svc.estado()["examenes"].size(), 2u) << svc.estado().dump();
  EXPECT_EQ(contar_cortes(cola / "1.2.4"), 2u);
  EXPECT_EQ(contar_cortes(cola / "1.2.5"), 2u);
  EXPECT_EQ(contar_cortes(cola / "descartados" / "1.2.3.2"), 2u);
  EXPECT_EQ(contar_cortes(cola / "1.2.3.1"), 0u);
  EXPECT_TRUE(contiene(leer(log()), "✕ apartado con --descartar: 1.2.3.2"));

  r = otra({"--cola"});
  EXPECT_TRUE(contiene(r.salida, "2 estudio(s)")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  Ningún motor la está usando ahora.")) << r.salida;
  // Sin motor, un pedido queda para cuando arranque.
  r = otra({"--reintentar", "1.2.5"});
  EXPECT_TRUE(contiene(r.salida, "en cuanto arranque el programa")) << r.salida;
}

// --info: toda la cola (los valores distintos de cada estudio), los nombres como los dice el log,
// y una cola vacía porque ya se subió todo no es una a la que "no llegó nada".
TEST_F(Ordenes, InfoDeTodaLaColaYDeUnaColaYaSubida) {
  const fs::path cola = base() / "estudios";
  escribir(base() / "subidos.txt", "1.2.3\n");
  escribir(base() / "historial.txt", "2026-08-21 18:32\tPEREZ, JUAN\t412\thttps://x/ver/1\n");
  auto r = tomodia({"--info"});
  EXPECT_EQ(r.estado, 0);
  EXPECT_FALSE(contiene(r.salida, "Todavía no llegó nada")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  La cola está vacía: lo que llegó ya se subió.\n")) << r.salida;
  EXPECT_TRUE(contiene(r.salida,
                       "1 estudio(s) subido(s) desde este PC; el último, 2026-08-21 "
                       "18:32: PEREZ, JUAN, 412 cortes\n"))
      << r.salida;

  Instancia a, b;
  a.extra["Manufacturer"] = "Carestream";
  b.extra["Manufacturer"] = "Sirona";
  b.paciente = "GOMEZ^ANA^MARIA";
  crear_estudio(cola / "1.1", 2, a);
  crear_estudio(cola / "1.2", 3, b);
  r = tomodia({"--info"});
  EXPECT_TRUE(contiene(r.salida, "  Estudios           2 en la cola\n")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  Fabricante         Carestream · Sirona\n")) << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  Paciente           PEREZ, JUAN · GOMEZ, ANA MARIA\n"))
      << r.salida;
  EXPECT_TRUE(contiene(r.salida, "  Archivos en cola   5\n")) << r.salida;
}

// --solo-recibir dice dónde quedó cada estudio completo, también con la sincronización apagada
// (la plantilla empieza así): es lo que mira quien prueba el equipo.
TEST_F(Ordenes, SoloRecibirDiceDondeQuedoCadaEstudio) {
  crear_estudio(base() / "estudios" / "1.2.3", 2);
  con_ini(dicom() + "quieto_s = 0\n[modo]\nactivo = no\n");
  hasta = "(modo solo-recibir)";
  // Con --subir-cola: el estudio ya estaba al arrancar, y sin ella queda retenido.
  auto r = tomodia({"--solo-recibir", "--subir-cola"});
  EXPECT_EQ(r.estado, 0) << r.error;
  EXPECT_TRUE(contiene(r.salida, "  guardado en " + (base() / "estudios" / "1.2.3").string() +
                                     "  (modo solo-recibir)\n"))
      << r.salida << r.error << r.estado;
}
