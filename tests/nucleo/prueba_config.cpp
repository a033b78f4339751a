/*
 * Checks how the .ini file becomes settings and how single values are written back to it. Text
 * goes through two stages: cargar_config parses it into sections and notices, creating the
 * template if the file is missing, and leer_ajustes turns that into typed values for the console
 * or the window. Structural errors come out of the first stage and bad values out of the second,
 * both as ErrorDeConfig naming the file. guardar_en_ini edits one line in place, and many tests
 * reload the file afterwards to prove that the reader and the editor agree on which line counts.
 * The last tests cover the watermark date and the per-user base folder, and change process-wide
 * environment variables to do it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "comun/utilidades.hpp"
#include "tomodia_zure/ajustes.hpp"
#include "tomodia_zure/config.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure;
using namespace prueba;

namespace {

// Whatever is not blank, a comment or a section header counts as a key, even without "=". Trimming
// first makes indented comments count as comments.
bool es_clave(const std::string& linea) {
  std::string t = recortar(linea);
  return !t.empty() && t[0] != ';' && t[0] != '#' && t[0] != '[';
}

// The mask keeps the nine read, write and execute bits and drops setuid, setgid and sticky, so the
// result compares directly with octal values such as 0600.
unsigned permisos(const fs::path& ruta) {
  return static_cast<unsigned>(fs::status(ruta).permissions() & fs::perms::all);
}

}  // namespace

TEST(Plantilla, SeEscribeLaPrimeraVezSoloParaElDuenoYDaLosValoresDeSiempre) {
  CarpetaTemporal t;
  auto ruta = t / "tomodia-zure.ini";
  Config cfg = cargar_config(ruta);

  EXPECT_TRUE(cfg.creado);
  // Compared byte for byte with the platform's line endings, so any drift between the constant and
  // the written file shows up.
  EXPECT_EQ(leer(ruta), con_fin_de_linea(CONFIG_DEFECTO));
  if (CON_MODOS_POSIX) {
    EXPECT_EQ(permisos(ruta), 0600u);
  }

  auto a = leer_ajustes(cfg, t.ruta(), Forma::consola);
  EXPECT_EQ(a.api_key, "");
  EXPECT_EQ(a.api_url, "https://app.tomodia.com/api/v1");
  EXPECT_EQ(a.ae_title, "TOMODIA");
  EXPECT_EQ(a.puerto, 11112);
  EXPECT_EQ(a.quieto_s, 180);
  EXPECT_EQ(a.modo, "dicom");
  EXPECT_FALSE(a.activo);
  EXPECT_EQ(a.desde_texto, "");
  EXPECT_EQ(a.spool, t / "estudios");
  EXPECT_EQ(cfg.buscar("modo", "entrada"), "");  // presente y vacía
  // The template has no modelo line, so the search gives nullopt. An entry that is present but has
  // no value gives "", as above; the two are different answers.
  EXPECT_EQ(cfg.buscar("modo", "modelo"), std::nullopt);
  EXPECT_EQ(cfg.buscar("carpeta", "exportada"), "no");

  // Una segunda carga no toca el archivo.
  guardar_en_ini(ruta, "api_key", "tmd_live_x");
  EXPECT_FALSE(cargar_config(ruta).creado);
  // The editor writes two blanks before "=", so this finds the edited line and shows that the
  // second load did not put the template back.
  EXPECT_NE(leer(ruta).find("api_key  = tmd_live_x"), std::string::npos);
}

TEST(Plantilla, Forma) {
  auto lineas = dividir_lineas(CONFIG_DEFECTO);
  std::string raya = "; ";
  for (int i = 0; i < 69; ++i) raya += "─";
  ASSERT_GE(lineas.size(), 6u);
  EXPECT_EQ(lineas[0], raya);
  EXPECT_EQ(lineas[1], ";  Tomodia Vavo — configuración");
  EXPECT_EQ(lineas[2], ";");
  EXPECT_EQ(lineas[3], ";  Se creó sola en el primer arranque. Edita api_key y listo.");
  EXPECT_EQ(lineas[4], raya);
  EXPECT_EQ(lineas[5], "");

  std::vector<std::string> claves, secciones;
  for (std::size_t i = 0; i < lineas.size(); ++i) {
    const auto& l = lineas[i];
    if (!l.empty() && l[0] == '[') secciones.push_back(l);
    if (!es_clave(l)) continue;
    claves.push_back(l);
    // Solo api_key y ae_title van pegadas a la siguiente; las demás llevan un blanco después.
    if (l.rfind("api_key", 0) == 0 || l.rfind("ae_title", 0) == 0) {
      // at() throws if the key were the last line, where [] would read past the end.
      EXPECT_TRUE(es_clave(lineas.at(i + 1))) << l;
    } else if (i + 1 < lineas.size()) {
      EXPECT_EQ(lineas[i + 1], "") << l;
    }
  }
  EXPECT_EQ(secciones,
            (std::vector<std::string>{"[cuenta]", "[dicom]", "[modo]", "[carpeta]", "[avanzado]"}));
  // Compares whole lines, so the alignment before "=" and the absence of blanks after an empty
  // value are part of what is checked.
  EXPECT_EQ(claves,
            (std::vector<std::string>{
                "api_key  =", "api_url  = https://app.tomodia.com/api/v1", "ae_title = TOMODIA",
                "puerto   = 11112", "quieto_s = 180", "entrada  =", "activo   = no",
                "marca    =", "vigilar  =", "desde    =", "exportada = no", "spool    ="}));
  EXPECT_TRUE(termina_en(CONFIG_DEFECTO, "\nspool    =\n"));

  std::string texto(CONFIG_DEFECTO);
  for (const char* frase :
       {"; Se saca en Tomodia → Dashboard → Ajustes → API keys.",
        "; Esto es lo que se escribe en el equipo, en la pantalla de destinos DICOM.",
        "; Cómo llegan los exámenes: dicom | carpeta", "; Interruptor general: si | no",
        "; carestream | sirona | dexis | morita |\n; newtom | otra",
        "; Ejemplo: vigilar  = C:\\CS Imaging\\Data", "2026-08-21T18:32:00", "tmd_live_",
        "tmd_test_"})
    EXPECT_NE(texto.find(frase), std::string::npos) << frase;
}

TEST(Lectura, SeccionesYClavesSinMayusculasValoresLiteralesSinComillas) {
  CarpetaTemporal t;
  auto ruta = t / "c.ini";
  // One file mixes CR LF, CR alone and LF, so the reader has to accept all three as line ends. It
  // also mixes letter case, blanks inside the brackets, commented keys and several kinds of
  // quotes.
  escribir(ruta,
           "[cuenta]\r\n"
           "API_KEY = tmd_test_x \r\n"
           "; api_url = comentario\r\n"
           "  # otro comentario\r\n"
           "\r\n"
           "[Dicom]\r\n"
           "puerto=104\r"
           "ae_title = \"SUR 1\"\r"
           "[ MODO ]\r"
           "entrada=\r"
           "activo = SÍ\r"
           "[CARPETA]\n"
           "vigilar =  C:\\a=b %(x)s ; no es comentario\n"
           "desde = \"\"\n"
           "[AVANZADO]\n"
           "spool = \" C:\\Program Files\\cola \"\n"
           "ca_extra = \"a\"b\"\n"
           "url_actualizaciones = \"\n");
  Config cfg = cargar_config(ruta);
  EXPECT_FALSE(cfg.creado);
  EXPECT_TRUE(cfg.avisos.empty());
  // The blank that follows the value in the file is gone: unquoted values are trimmed at both
  // ends.
  EXPECT_EQ(cfg.buscar("cuenta", "api_key"), "tmd_test_x");
  EXPECT_EQ(cfg.buscar("Cuenta", "API_Key"), "tmd_test_x");
  EXPECT_EQ(cfg.buscar("cuenta", "api_url"), std::nullopt);
  EXPECT_EQ(cfg.buscar("dicom", "puerto"), "104");
  EXPECT_EQ(cfg.buscar("DICOM", "puerto"), "104");
  EXPECT_EQ(cfg.buscar("modo", "entrada"), "");
  EXPECT_TRUE(cfg.booleano("modo", "activo", false));
  // Only the first "=" separates key and value. A ";" after the value does not start a comment and
  // %(x)s is not expanded, so Windows paths and odd names arrive intact.
  EXPECT_EQ(cfg.buscar("carpeta", "vigilar"), "C:\\a=b %(x)s ; no es comentario");
  // Las comillas dobles que rodean el valor se quitan, y nada más: lo de adentro queda igual.
  EXPECT_EQ(cfg.buscar("dicom", "ae_title"), "SUR 1");
  EXPECT_EQ(cfg.buscar("carpeta", "desde"), "");
  // Quotes are the way to keep blanks at the ends of a value, which would otherwise be trimmed.
  EXPECT_EQ(cfg.buscar("avanzado", "spool"), " C:\\Program Files\\cola ");
  // Only the outer pair goes: "a"b" becomes a"b.
  EXPECT_EQ(cfg.buscar("avanzado", "ca_extra"), "a\"b");
  // A lone quote is not a pair, so it stays as the value.
  EXPECT_EQ(cfg.buscar("avanzado", "url_actualizaciones"), "\"");

  auto a = leer_ajustes(cfg, t.ruta(), Forma::consola);
  EXPECT_EQ(a.puerto, 104);  // [Dicom] es [dicom]
  EXPECT_EQ(a.ae_title, "SUR 1");
  EXPECT_EQ(a.modo, "dicom");        // entrada vacía
  EXPECT_FALSE(a.carpeta_vigilada);  // solo en modo carpeta
  EXPECT_TRUE(a.activo);

  // El editor encuentra la sección aunque esté escrita en mayúsculas.
  guardar_en_ini(ruta, "modelo", "CS 8100");
  EXPECT_EQ(cargar_config(ruta).buscar("modo", "modelo"), "CS 8100");
  // The key went into the existing [ MODO ]; an editor that compared names exactly would have
  // appended a second section in lower case.
  EXPECT_EQ(leer(ruta).find("[modo]"), std::string::npos);
}

// Una sección o una clave que no es de este archivo no cae en silencio en el valor por omisión:
// un aviso por cada una, con su línea.
TEST(Lectura, LoQueNoEsDeEsteArchivoSeAvisaConSuLinea) {
  CarpetaTemporal t;
  auto ruta = t / "c.ini";
  escribir(ruta,
           "[cuenta]\n"                // 1
           "api_key = x\n"             // 2
           "apikey = y\n"              // 3
           "[DICOM]\n"                 // 4
           "puerto = 104\n"            // 5
           "Spool = cola\n"            // 6
           "[avanzada]\n"              // 7
           "spool = otra\n"            // 8
           "cualquiera = z\n"          // 9
           "[avanzado]\n"              // 10
           "limite_subida_kbps = 8\n"  // 11
           "ca_extra = ca.pem\n"       // 12
           "url_actualizaciones =\n"   // 13
           "[modo]\n"                  // 14
           "modelo = X\n");            // 15
  Config cfg = cargar_config(ruta);
  const std::string n = ruta.string() + ", línea ";
  EXPECT_EQ(cfg.avisos,
            (std::vector<std::string>{
                n + "3: la clave «apikey» no es de este archivo; no se usa",
                n + "6: la clave «spool» va en [avanzado], no en [dicom]; así no se usa",
                n + "7: la sección [avanzada] no es de este archivo; lo que tiene no se usa",
            }));
  // Lo que se avisó sigue sin usarse: la cola es la de siempre.
  EXPECT_EQ(leer_ajustes(cfg, t.ruta(), Forma::consola).spool, t / "estudios");

  // La plantilla no da ningún aviso.
  EXPECT_TRUE(cargar_config(t / "nueva.ini").avisos.empty());
}

// La consola y la ventana leen el mismo archivo; difieren en el modo (la ventana sin modo pregunta)
// y en la carpeta, que la ventana lee siempre porque el modo puede cambiar mientras corre.
TEST(Lectura, ModoYCarpetaDeLaConsolaYDeLaVentana) {
  CarpetaTemporal t;
  struct Caso {
    const char* entrada;  // nullptr: sin la clave
    std::string consola, ventana;
  };
  // The value is trimmed and lowered before use. For "red", which is not a known mode, the console
  // falls back to dicom while the window keeps the text as it is.
  const Caso casos[] = {{nullptr, "dicom", ""},
                        {"", "dicom", ""},
                        {" Carpeta ", "carpeta", "carpeta"},
                        {"DICOM", "dicom", "dicom"},
                        {"red", "dicom", "red"}};
  for (const auto& c : casos) {
    std::string ini = "[modo]\n";
    if (c.entrada) ini += std::string("entrada = ") + c.entrada + "\n";
    ini +=
        "marca = Sirona\nmodelo = Orthophos SL 3D\nactivo = Sí\n"
        "[carpeta]\nvigilar = Export\ndesde = 2026-08-21T18:32:00\nexportada = si\n";
    escribir(t / "m.ini", ini);
    const Config cfg = cargar_config(t / "m.ini");
    const std::string que = c.entrada ? c.entrada : "(sin clave)";

    Ajustes consola = leer_ajustes(cfg, t.ruta(), Forma::consola);
    EXPECT_EQ(consola.modo, c.consola) << que;
    // The watched folder is in the file for every case, but the console takes it only when its
    // mode ends up as carpeta.
    EXPECT_EQ(consola.carpeta_vigilada.has_value(), c.consola == "carpeta") << que;
    EXPECT_EQ(consola.marca, "") << que;
    EXPECT_FALSE(consola.carpeta_exportada) << que;

    Ajustes ventana = leer_ajustes(cfg, t.ruta(), Forma::ventana);
    EXPECT_EQ(ventana.modo, c.ventana) << que;
    EXPECT_EQ(ventana.carpeta_vigilada, t / "Export") << que;
    // The brand is lowered because it is compared with fixed names, while the model keeps its
    // case.
    EXPECT_EQ(ventana.marca, "sirona") << que;
    EXPECT_EQ(ventana.modelo, "Orthophos SL 3D") << que;
    EXPECT_TRUE(ventana.carpeta_exportada) << que;
    // These two settings do not depend on who is reading, so both forms must agree on them.
    for (const Ajustes* a : {&consola, &ventana}) {
      EXPECT_TRUE(a->activo) << que;
      EXPECT_EQ(a->desde_texto, "2026-08-21T18:32:00") << que;
    }
  }
  // La marca de agua que guarda la ventana se lee igual que la escrita a mano.
  const std::time_t ahora = std::time(nullptr);
  // Round trip: seconds to local text without an offset and back. The text has no fractions, so
  // the result has to match the whole second.
  EXPECT_EQ(leer_fecha(fecha_iso_local(ahora)), static_cast<double>(ahora));
  EXPECT_EQ(fecha_iso_local(ahora).size(), 19u);
}

TEST(Lectura, RutasRelativasALaCarpetaBaseYLimiteDeSubida) {
  CarpetaTemporal t;
  // Not created on disk: resolving the paths is plain joining and must not need the folder to
  // exist.
  const fs::path base = t / "base";
  struct Caso {
    const char* nombre;
    std::string ini;
    fs::path spool;
    std::optional<fs::path> vigilar;
    fs::path ca;
    int kbps;
  };
  // Absolutas en cada sistema: en Windows "/srv" es relativa a la unidad.
#ifdef _WIN32
  const std::string cola = R"(D:\srv\cola)", equipo = R"(E:\equipo)", ca = R"(D:\etc\ca.pem)";
#else
  const std::string cola = "/srv/cola", equipo = "/mnt/equipo", ca = "/etc/ca.pem";
#endif
  // Relative paths hang from the base and absolute ones stay as they are. Empty values differ by
  // key: spool falls back to base/estudios, the watched folder is absent, ca_extra stays empty
  // instead of becoming the base folder, and the limit is 0.
  const Caso casos[] = {
      {"relativas",
       "[modo]\nentrada = carpeta\n[carpeta]\nvigilar = Export\n"
       "[avanzado]\nspool = cola/uno\nca_extra = certs/ca.pem\nlimite_subida_kbps = 8000\n",
       base / "cola/uno", base / "Export", base / "certs/ca.pem", 8000},
      {"absolutas",
       "[modo]\nentrada = carpeta\n[carpeta]\nvigilar = " + equipo +
           "\n[avanzado]\nspool = " + cola + "\nca_extra = " + ca + "\nlimite_subida_kbps = 0\n",
       cola, fs::path(equipo), ca, 0},
      {"vacías", "[carpeta]\nvigilar =\n[avanzado]\nspool =\nca_extra =\nlimite_subida_kbps =\n",
       base / "estudios", std::nullopt, "", 0},
  };
  for (const auto& c : casos) {
    escribir(t / "c.ini", c.ini);
    auto a = leer_ajustes(cargar_config(t / "c.ini"), base, Forma::consola);
    EXPECT_EQ(a.spool, c.spool) << c.nombre;
    EXPECT_EQ(a.carpeta_vigilada, c.vigilar) << c.nombre;
    EXPECT_EQ(a.ca_extra, c.ca) << c.nombre;
    EXPECT_EQ(a.limite_subida_kbps, c.kbps) << c.nombre;
  }
  // Negative, with a unit, with decimals and too large: each is rejected instead of being cut down
  // to the part that reads as a number.
  for (const char* malo : {"-1", "8 Mbps", "1.5", "20000000"}) {
    escribir(t / "c.ini", std::string("[avanzado]\nlimite_subida_kbps = ") + malo + "\n");
    // try and catch instead of EXPECT_THROW because the message matters too: it has to name the
    // key so that the person can find the line.
    try {
      leer_ajustes(cargar_config(t / "c.ini"), base, Forma::consola);
      ADD_FAILURE() << malo << ": no lanzó";
    } catch (const ErrorDeConfig& e) {
      EXPECT_NE(std::string(e.what()).find("limite_subida_kbps"), std::string::npos) << e.what();
    }
  }
}

TEST(Lectura, AeTitleDeUnoADieciseisCaracteresDicom) {
  // The fourth one has exactly 16 characters, the longest accepted. Blanks are fine between other
  // characters, but not as the whole title.
  for (const char* bueno : {"TOMODIA", "A", "CBCT-1 SUR", "ABCDEFGHIJKLMNOP", "a_b.c@d"})
    EXPECT_TRUE(ae_title_valido(bueno)) << bueno;
  // The third has 17 characters, one too many. The backslash is out because DICOM uses it to
  // separate values, and accents and control characters are out as well.
  for (const char* malo : {"", "   ", "ABCDEFGHIJKLMNOPQ", "CLÍNICA", "A\\B", "A\tB", "A\x1b[31m"})
    EXPECT_FALSE(ae_title_valido(malo)) << malo;

  CarpetaTemporal t;
  // The same rule applied through the file. The second value has 18 characters, and the empty one
  // is an error here rather than a return to the default title.
  for (const char* valor : {"", "DEMASIADO-LARGO-17", "CLÍNICA", "SUR\\1"}) {
    auto ruta = t / "c.ini";
    escribir(ruta, std::string("[dicom]\nae_title = ") + valor + "\n");
    try {
      leer_ajustes(cargar_config(ruta), t.ruta(), Forma::consola);
      ADD_FAILURE() << valor << ": no lanzó";
    } catch (const ErrorDeConfig& e) {
      std::string texto = e.what();
      EXPECT_NE(texto.find(ruta.string()), std::string::npos) << texto;
      EXPECT_NE(texto.find("ae_title"), std::string::npos) << texto;
    }
  }
}

TEST(Lectura, ArchivoQueNoSeEntiendeNombraElArchivoYNoSeToca) {
  struct Caso {
    const char* nombre;
    std::string contenido;
  };
  const Caso casos[] = {
      {"línea suelta", "[cuenta]\napi_key = x\nesto no es nada\n"},
      {"ajuste antes de la sección", "api_key = x\n[cuenta]\n"},
      {"corchete sin cerrar", "[cuenta\napi_key = x\n"},
      {"sección sin nombre", "[ ]\napi_key = x\n"},
      {"sin nombre de clave", "[cuenta]\n= x\n"},
  };
  CarpetaTemporal t;
  for (const auto& c : casos) {
    auto ruta = t / "malo.ini";
    escribir(ruta, c.contenido);
    try {
      cargar_config(ruta);
      ADD_FAILURE() << c.nombre << ": no lanzó";
    } catch (const ErrorDeConfig& e) {
      EXPECT_NE(std::string(e.what()).find(ruta.string()), std::string::npos) << c.nombre;
    }
    // A file that fails to parse keeps its bytes: it is not replaced by the template, so whatever
    // the person wrote is still there to be corrected.
    EXPECT_EQ(leer(ruta), c.contenido) << c.nombre;
  }
}

TEST(Lectura, NumerosQueNoSonEnterosNombranElArchivo) {
  struct Caso {
    const char* clave;
    const char* valor;
  };
  // Port 0 and 70000 fall outside the valid range, "11112x" must not pass as 11112, and
  // 99999999999 does not fit in 32 bits. An empty port is an error, whereas an empty upload limit
  // means 0.
  const Caso casos[] = {
      {"puerto", "abc"},    {"puerto", ""},      {"puerto", "70000"}, {"puerto", "0"},
      {"puerto", "11112x"}, {"quieto_s", "1.5"}, {"quieto_s", "-3"},  {"quieto_s", "99999999999"}};
  CarpetaTemporal t;
  for (const auto& c : casos) {
    auto ruta = t / "n.ini";
    escribir(ruta, std::string("[dicom]\n") + c.clave + " = " + c.valor + "\n");
    // Outside the try on purpose: loading accepts any text as a value, and it is reading the
    // settings that checks numbers.
    Config cfg = cargar_config(ruta);
    try {
      leer_ajustes(cfg, t.ruta(), Forma::consola);
      ADD_FAILURE() << c.clave << " = " << c.valor << ": no lanzó";
    } catch (const ErrorDeConfig& e) {
      std::string texto = e.what();
      EXPECT_NE(texto.find(ruta.string()), std::string::npos) << texto;
      EXPECT_NE(texto.find(c.clave), std::string::npos) << texto;
    }
  }
  // The lower limits differ: zero is valid for quieto_s but not for puerto.
  escribir(t / "n.ini", "[dicom]\npuerto = 104\nquieto_s = 0\n");
  auto a = leer_ajustes(cargar_config(t / "n.ini"), t.ruta(), Forma::consola);
  EXPECT_EQ(a.puerto, 104);
  EXPECT_EQ(a.quieto_s, 0);
}

TEST(Lectura, ArchivoQueNoSePuedeAbrirSeLeeVacio) {
  CarpetaTemporal t;
  // A folder with the file's name exists but cannot be read as a file, which is different from a
  // missing file: no template is created and the defaults apply.
  fs::create_directory(t / "es-carpeta.ini");
  Config cfg = cargar_config(t / "es-carpeta.ini");
  EXPECT_TRUE(cfg.secciones.empty());
  EXPECT_EQ(leer_ajustes(cfg, t.ruta(), Forma::consola).api_url, "https://app.tomodia.com/api/v1");
}

TEST(Lectura, PlantillaQueNoSePuedeEscribir) {
  CarpetaTemporal t;
  // The parent folder is missing, so the template cannot be written. That throws, and the check at
  // the end shows that the folder was not created along the way.
  auto ruta = t / "no-existe" / "tomodia-zure.ini";
  try {
    cargar_config(ruta);
    ADD_FAILURE() << "no lanzó";
  } catch (const ErrorDeConfig& e) {
    EXPECT_NE(std::string(e.what()).find(ruta.string()), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(t / "no-existe"));
}

// El .ini como lo escribe la gente: un bloque pegado al final, un editor que guarda en "ANSI", un
// interruptor en inglés o con una palabra que no es ni sí ni no.
TEST(Lectura, ComoLoEscribeLaGente) {
  const std::string plantilla = con_fin_de_linea(CONFIG_DEFECTO);
  struct Caso {
    const char* nombre;
    std::string contenido;
    // Left null in the cases that set error, because there leer_ajustes must throw before it would
    // be called.
    std::function<void(const Ajustes&, const Config&)> comprobar;
    const char* error = nullptr;  // lo que nombra el error, si tiene que fallar
  };
  auto activo = [](const char* v) { return "[modo]\nactivo = " + std::string(v) + "\n"; };
  std::vector<Caso> casos = {
      {"[cuenta] del README pegado al final de la plantilla",
       plantilla + "\n[cuenta]\napi_key  = tmd_live_abc123\n",
       [](const Ajustes& a, const Config& c) {
         EXPECT_EQ(a.api_key, "tmd_live_abc123");
         EXPECT_EQ(a.api_url, "https://app.tomodia.com/api/v1");  // la de la plantilla sigue
         EXPECT_EQ(a.puerto, 11112);
         // front() on an empty list would be undefined, but the streamed part is evaluated only if
         // the check fails, and then there is at least one notice.
         EXPECT_TRUE(c.avisos.empty()) << c.avisos.front();
       }},
      {"sección dos veces en mayúsculas, la última gana",
       "[dicom]\npuerto = 104\n[modo]\nentrada = carpeta\n[DICOM]\nPUERTO = 4242\n",
       [](const Ajustes& a, const Config&) {
         // Repeated sections merge key by key: the later port wins, and the [modo] between the two
         // blocks is unaffected.
         EXPECT_EQ(a.puerto, 4242);
         EXPECT_EQ(a.modo, "carpeta");
       }},
      {"clave dos veces en el mismo bloque: vale la última y se avisa",
       "[dicom]\npuerto = 104\npuerto = 105\n",
       [](const Ajustes& a, const Config& c) {
         EXPECT_EQ(a.puerto, 105);
         ASSERT_EQ(c.avisos.size(), 1u);
         EXPECT_NE(c.avisos[0].find("línea 2"), std::string::npos) << c.avisos[0];
       }},
      {"guardado como ANSI (Windows-1252)",
       "[carpeta]\nvigilar = /datos/Im\xE1genes \x80 \x93x\x94\n",
       [](const Ajustes& a, const Config&) {
         // There is no [modo] in this file; the folder is present because this test reads in
         // window form.
         ASSERT_TRUE(a.carpeta_vigilada);
         // E1 becomes á, 80 becomes € and 93 and 94 the curly quotes. The last three tell
         // Windows-1252 from Latin-1, where those bytes are control codes.
         EXPECT_EQ(utf8_de_ruta(a.carpeta_vigilada->filename()), "Imágenes € “x”");
       }},
      {"ANSI con BOM de UTF-8 delante", "\xEF\xBB\xBF[modo]\nentrada = carpeta\nmarca = N\xFA\n",
       [](const Ajustes& a, const Config&) { EXPECT_EQ(a.modo, "carpeta"); }},
      {"activo vacío", activo(""), [](const Ajustes& a, const Config&) { EXPECT_FALSE(a.activo); }},
      {"activo quizás", activo("quizás"), nullptr, "«quizás»"},
      {"activo 2", activo("2"), nullptr, "«2»"},
      {"exportada ok", "[carpeta]\nexportada = okey\n", nullptr, "«okey»"},
      {"nivel_log desconocido", "[avanzado]\nnivel_log = mucho\n", nullptr, "«mucho»"},
      {"nivel_log aviso", "[avanzado]\nnivel_log = Aviso\n",
       [](const Ajustes& a, const Config&) { EXPECT_EQ(a.nivel_log, "aviso"); }},
  };
  // Capturing v by value copies just the pointer, which stays valid because it points to a string
  // literal.
  for (const char* v : {"si", "sí", "SÍ", " Yes ", "true", "TRUE", "1"})
    casos.push_back(
        {v, activo(v), [v](const Ajustes& a, const Config&) { EXPECT_TRUE(a.activo) << v; }});
  for (const char* v : {"no", "NO", "false", "0"})
    casos.push_back(
        {v, activo(v), [v](const Ajustes& a, const Config&) { EXPECT_FALSE(a.activo) << v; }});

  CarpetaTemporal t;
  for (const auto& c : casos) {
    auto ruta = t / "tomodia-zure.ini";
    escribir(ruta, c.contenido);
    try {
      Config cfg = cargar_config(ruta);
      Ajustes a = leer_ajustes(cfg, t.ruta(), Forma::ventana);
      // Reaching this point with an expected error means that nothing was thrown. The continue
      // also avoids calling a null comprobar.
      if (c.error) {
        ADD_FAILURE() << c.nombre << ": no lanzó";
        continue;
      }
      c.comprobar(a, cfg);
    } catch (const ErrorDeConfig& e) {
      // An exception in a case that should work is reported with its text, and the loop goes on
      // with the remaining cases.
      if (!c.error) {
        ADD_FAILURE() << c.nombre << ": " << e.what();
        continue;
      }
      std::string texto = e.what();
      EXPECT_NE(texto.find(ruta.string()), std::string::npos) << c.nombre << ": " << texto;
      // The offending value has to appear between « » in the message, as typed, so the person can
      // search for it in the file.
      EXPECT_NE(texto.find(c.error), std::string::npos) << c.nombre << ": " << texto;
    }
  }
}

// El editor cambia la línea que se lee: con un bloque pegado al final, la de ese bloque; y un
// archivo en ANSI queda entero en UTF-8.
TEST(Editor, CambiaLaLineaQueSeLeeYPasaElAnsiAUtf8) {
  CarpetaTemporal t;
  auto ruta = t / "tomodia-zure.ini";
  // Two api_key lines: the empty one of the template and the pasted one, which is the one that
  // gets read. Editing the first would look like a save that had no effect.
  escribir(ruta, con_fin_de_linea(CONFIG_DEFECTO) + "\n[cuenta]\napi_key  = tmd_live_vieja\n");
  guardar_en_ini(ruta, "api_key", "tmd_live_nueva");
  EXPECT_EQ(leer_ajustes(cargar_config(ruta), t.ruta(), Forma::ventana).api_key, "tmd_live_nueva");
  // The template line is still empty. The search includes the line ending, so it cannot match the
  // new line, which has a value after "=".
  EXPECT_NE(leer(ruta).find("api_key  =" + std::string(FIN_DE_LINEA)), std::string::npos);

  escribir(ruta, "[carpeta]\nvigilar = /datos/Im\xE1genes\n");
  guardar_en_ini(ruta, "activo", "sí");
  // The byte E1 has become the two-byte UTF-8 á in a line that was not being edited. Adding UTF-8
  // text to a file left in ANSI would mix two encodings.
  EXPECT_EQ(leer(ruta), "[carpeta]\nvigilar = /datos/Imágenes\n[modo]\nactivo  = sí\n");
  auto a = leer_ajustes(cargar_config(ruta), t.ruta(), Forma::ventana);
  EXPECT_TRUE(a.activo);
  EXPECT_EQ(utf8_de_ruta(a.carpeta_vigilada->filename()), "Imágenes");
}

TEST(Editor, CambiaUnaLineaYConservaLoDemas) {
  const std::string plantilla(CONFIG_DEFECTO);
  auto reemplazar = [](std::string s, const std::string& de, const std::string& a) {
    auto p = s.find(de);
    // Says which text is missing from the template. replace would then throw out_of_range, so a
    // case cannot carry on with an unchanged expected text.
    EXPECT_NE(p, std::string::npos) << de;
    return s.replace(p, de.size(), a);
  };
  struct Caso {
    const char* nombre;
    std::optional<std::string> antes;  // nullopt: el archivo no existe
    const char* clave;
    const char* valor;
    std::string despues;
  };
  // The edited line is rewritten as key, two blanks, "=", blank and value, whatever its spacing
  // was, and the others keep their bytes. A missing key goes after the last line of its section
  // that is not blank, comments included, so the blank lines before the next section stay where
  // they were.
  const Caso casos[] = {
      {"reemplaza en la plantilla", plantilla, "activo", "si",
       reemplazar(plantilla, "activo   = no\n", "activo  = si\n")},
      {"agrega modelo tras marca", plantilla, "modelo", "CS 8100 3D",
       reemplazar(plantilla, "marca    =\n", "marca    =\nmodelo  = CS 8100 3D\n")},
      {"clave en mayúsculas", std::string("[cuenta]\nAPI_KEY = viejo\napi_url = u\n"), "api_key",
       "tmd_live_nuevo", "[cuenta]\napi_key  = tmd_live_nuevo\napi_url = u\n"},
      {"vaciar", std::string("[cuenta]\napi_key = tmd_live_x\n"), "api_key", "",
       "[cuenta]\napi_key  = \n"},
      {"CR LF se conserva",
       std::string("[cuenta]\r\napi_key =\r\n\r\n[carpeta]\r\nvigilar = a\r\n"), "vigilar",
       "D:\\Imágenes", "[cuenta]\r\napi_key =\r\n\r\n[carpeta]\r\nvigilar  = D:\\Imágenes\r\n"},
      {"tras la última línea de su sección",
       std::string("[modo]\nentrada = dicom\n; nota\n\n\n[carpeta]\nvigilar =\n"), "marca",
       "sirona", "[modo]\nentrada = dicom\n; nota\nmarca  = sirona\n\n\n[carpeta]\nvigilar =\n"},
      {"sección vacía", std::string("[modo]\n[carpeta]\n"), "entrada", "carpeta",
       "[modo]\nentrada  = carpeta\n[carpeta]\n"},
      {"sección que falta", std::string("[cuenta]\napi_key = x\n"), "desde", "2026-08-21T18:32:00",
       "[cuenta]\napi_key = x\n[carpeta]\ndesde  = 2026-08-21T18:32:00\n"},
      // La que se lee: la de su sección, aunque haya otra antes en una sección equivocada.
      {"la de su sección antes que otra",
       std::string("[dicom]\nactivo = no\n[modo]\nactivo = no\n"), "activo", "si",
       "[dicom]\nactivo = no\n[modo]\nactivo  = si\n"},
      {"fuera de su sección, la primera",
       std::string("[dicom]\nactivo = no\n[carpeta]\nactivo = no\n"), "activo", "si",
       "[dicom]\nactivo  = si\n[carpeta]\nactivo = no\n"},
      {"archivo que no existe", std::nullopt, "exportada", "si",
       con_fin_de_linea("[carpeta]\nexportada  = si\n")},
  };
  CarpetaTemporal t;
  for (const auto& c : casos) {
    auto ruta = t / "e.ini";
    // Clears what the previous case left, so the one with nullopt really starts without a file.
    // Removing a missing file is not an error.
    fs::remove(ruta);
    if (c.antes) escribir(ruta, *c.antes);
    guardar_en_ini(ruta, c.clave, c.valor);
    EXPECT_EQ(leer(ruta), c.despues) << c.nombre;
    if (CON_MODOS_POSIX) {
      // Applies to edited and newly created files alike, since either may hold the API key.
      EXPECT_EQ(permisos(ruta), 0600u) << c.nombre;
    }
  }
  // Lo escrito se vuelve a leer donde corresponde.
  escribir(t / "e.ini", plantilla);
  guardar_en_ini(t / "e.ini", "modelo", "Orthophos SL");
  EXPECT_EQ(cargar_config(t / "e.ini").buscar("modo", "modelo"), "Orthophos SL");
}

TEST(Editor, RechazaLoQueRomperiaElArchivo) {
  CarpetaTemporal t;
  auto ruta = t / "e.ini";
  const std::string antes = "[cuenta]\napi_key = x\n";
  escribir(ruta, antes);
  // Written as it is, this value would become a new section and a second key on the next load.
  EXPECT_THROW(guardar_en_ini(ruta, "api_key", "a\n[cuenta]\napi_key = b"), std::invalid_argument);
  // A lone CR is just as harmful, because the reader takes it as a line end.
  EXPECT_THROW(guardar_en_ini(ruta, "vigilar", "C:\\a\rb"), std::invalid_argument);
  // An unknown key has no section to go into, and the reader would not use it.
  EXPECT_THROW(guardar_en_ini(ruta, "no_existe", "x"), std::invalid_argument);
  EXPECT_EQ(leer(ruta), antes);
  // Un .ini que existe y no se puede leer no se reemplaza por uno casi vacío.
  fs::create_directory(t / "carpeta.ini");
  // Only a missing file is treated as empty. Taking this error the same way would discard the
  // settings of a file that is merely unreadable.
  EXPECT_THROW(guardar_en_ini(t / "carpeta.ini", "activo", "si"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(t / "carpeta.ini"));
}

TEST(Editor, DosHilosNoSePisan) {
  CarpetaTemporal t;
  auto ruta = t / "tomodia-zure.ini";
  // Creates the template first, so both threads edit an existing file.
  cargar_config(ruta);
  constexpr int VECES = 25;
  // Each edit reads the whole file and writes it back. If two overlapped, the later write could
  // restore the other key's old value; for instance, marca would end at 24 if its last write were
  // lost. Both keys must finish at 25.
  auto escritor = [&](const char* clave) {
    for (int i = 1; i <= VECES; ++i) guardar_en_ini(ruta, clave, std::to_string(i));
  };
  std::thread a(escritor, "marca"), b(escritor, "modelo");
  a.join();
  b.join();
  Config cfg = cargar_config(ruta);
  EXPECT_EQ(cfg.buscar("modo", "marca"), std::to_string(VECES));
  EXPECT_EQ(cfg.buscar("modo", "modelo"), std::to_string(VECES));
}

TEST(MarcaDeAgua, FormasIsoYHoraLocal) {
  // Hora local fija a UTC−3, sin horario de verano, en la forma que entienden glibc y la
  // biblioteca de C de Windows.
  poner_variable("TZ", "UYT3");
  ::tzset();
  // Midnight at UTC−3 is 03:00 in UTC.
  constexpr double MEDIANOCHE = 1787281200;  // 2026-08-21T03:00:00Z
  // Midnight plus 18 h 32 min: 1787281200 + 66720 = 1787347920.
  constexpr double LOCAL_1832 = 1787347920;  // 2026-08-21T21:32:00Z
  struct Caso {
    const char* texto;
    // nullopt means that the text is not understood, which is different from the 0.0 of an empty
    // text.
    std::optional<double> segundos;
  };
  // Without an offset the time is local; with one, the offset rules. 18:32Z is 10800 s before
  // 18:32 at −03, and at +02:00 it is another 7200 s earlier, 1787329920. Days are checked against
  // the calendar, so 2024-02-29 passes and 2026-02-30 does not. A zone needs a time before it, and
  // an hour needs its minutes.
  const Caso casos[] = {
      {"", 0.0},
      {"2026-08-21", MEDIANOCHE},
      {"  2026-08-21 ", MEDIANOCHE},
      {"2026-08-21T18:32:00", LOCAL_1832},
      {"2026-08-21 18:32", LOCAL_1832},
      {"2026-08-21T18:32:00.25", LOCAL_1832 + 0.25},
      {"2026-08-21T18:32:00,5", LOCAL_1832 + 0.5},
      {"2026-08-21T18:32:00Z", 1787337120},
      {"2026-08-21T18:32:00+02:00", 1787329920},
      {"2026-08-21T18:32+0200", 1787329920},
      {"2026-08-21T18:32:00-03", LOCAL_1832},
      {"2024-02-29", 1709175600},
      {"21/08/2026", std::nullopt},
      {"2026-8-21", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-08-21T25:00", std::nullopt},
      {"2026-08-21T18", std::nullopt},
      {"2026-08-21T18:32:00 y algo", std::nullopt},
      {"2026-08-21Z", std::nullopt},
      {"ayer", std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = leer_fecha(c.texto);
    // Compares presence first and stops on a mismatch, so the values below are not read from an
    // empty optional.
    ASSERT_EQ(r.has_value(), c.segundos.has_value()) << c.texto;
    if (r) {
      EXPECT_DOUBLE_EQ(*r, *c.segundos) << c.texto;
    }
  }
}

TEST(MarcaDeAgua, FechaQueNoSeEntiendeSeAvisaYDaCero) {
  CapturaDeLog captura;
  // Zero is the start of the epoch, so every file counts as newer. That is why the message warns
  // that everything will be uploaded.
  EXPECT_EQ(fecha_a_epoch("21/08/2026"), 0);
  auto lineas = captura.lineas();
  ASSERT_EQ(lineas.size(), 1u);
  EXPECT_EQ(lineas[0].nivel, "error");
  EXPECT_EQ(sin_colores(lineas[0].texto),
            "✗ la fecha «21/08/2026» del .ini no se entiende — se va a subir TODO lo que haya en "
            "la carpeta");
  EXPECT_EQ(fecha_a_epoch(""), 0);
  EXPECT_EQ(captura.lineas().size(), 1u);  // vacía no es un error

  CarpetaTemporal t;
  escribir(t / "c.ini", "[carpeta]\ndesde = 21/08/2026\n");
  auto a = leer_ajustes(cargar_config(t / "c.ini"), t.ruta(), Forma::consola);
  // The settings keep the text exactly as written, even when it is not a date, so that whoever
  // reads it can quote it in a warning.
  EXPECT_EQ(a.desde_texto, "21/08/2026");
  EXPECT_EQ(leer_fecha(a.desde_texto), std::nullopt);
  EXPECT_NE(aviso_de_fecha(a.desde_texto).find("«21/08/2026»"), std::string::npos);
  EXPECT_EQ(captura.lineas().size(), 1u);  // los ajustes no registran: avisa quien los pide
}

TEST(CarpetaBase, PorUsuarioYRespaldoEnLaDelPrograma) {
  CarpetaTemporal t;
#ifdef _WIN32
  const char* variable = "LOCALAPPDATA";
  const fs::path propia = t / "casa" / "Tomodia Vavo";
  const fs::path exe = plataforma::ruta_del_ejecutable();
#else
  const char* variable = "HOME";
  const fs::path propia = t / "casa" / ".tomodia-zure";
  const fs::path exe = fs::canonical("/proc/self/exe");
#endif
  // The pointer belongs to the environment and may stop being valid once the variable changes, so
  // its text is copied before that happens.
  const char* antes = std::getenv(variable);
  std::string guardado = antes ? antes : "";
  poner_variable(variable, (t / "casa").string());
  EXPECT_EQ(carpeta_base(), propia);
  EXPECT_TRUE(fs::is_directory(propia));
  // Guarda nombres de pacientes: solo su dueño entra, también si ya estaba abierta a otros.
  if (CON_MODOS_POSIX) {
    EXPECT_EQ(permisos(propia), 0700u);
    // Opens the folder to others and calls again: permissions are tightened on every call, not
    // only when the folder is created.
    fs::permissions(propia, fs::perms(0755));
    carpeta_base();
    EXPECT_EQ(permisos(propia), 0700u);
  }
  // Si la carpeta del usuario no se puede crear, queda la del programa.
  escribir(t / "archivo", "x");
  // The variable now points to a regular file, and no folder can be created inside a file. This
  // forces the fallback without relying on permissions, which an administrator account could
  // bypass.
  poner_variable(variable, (t / "archivo").string());
  EXPECT_EQ(carpeta_base(), carpeta_del_programa());
  EXPECT_EQ(carpeta_del_programa(), exe.parent_path());
  // The environment belongs to the whole process, so the saved value goes back before other tests
  // run.
  poner_variable(variable, guardado);
}
