/*
 * Exercises the upkeep of the study queue against real files in temporary folders: moving studies
 * to the discarded folder and expiring them there, printing sizes, and keeping the registry of
 * uploads, the history and the per-study lists of uploaded slices. The discard tests share a
 * fixture that builds a queue on disk and also fills the global EST, because discarding has to
 * keep both in step. Ages are simulated by changing file times or passing a chosen "now", so apart
 * from the Windows file-in-use test nothing waits for the clock. The text-file tests write damaged
 * or oversized content first, then check what the readers recover and what the next write leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <system_error>
#include <thread>

#include "comun/utilidades.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/subidas.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure;
using prueba::CarpetaTemporal;
namespace fs = std::filesystem;

namespace {

constexpr double DIA = 86400;

double hora_de(const fs::path& p) {
  return segundos_epoch(fs::last_write_time(p));
}

void poner_hora(const fs::path& p, double hora) {
  prueba::cambiar_hora(p, hora_de_archivo(hora));
}

std::vector<std::string> lineas_de(const fs::path& p) {
  return dividir_lineas(prueba::leer(p));
}

// Entries with one slice and no patient or origin: the discard tests look only at which keys leave
// the published queue and how many remain.
std::vector<EntradaCola> cola_de(std::initializer_list<const char*> claves) {
  std::vector<EntradaCola> r;
  for (const char* c : claves) r.push_back(EntradaCola{c, 1, "", "", false});
  return r;
}

// EST is global to the process, so it is reset before each test; otherwise keys published by an
// earlier test would alter the counts checked here.
class Descartar : public ::testing::Test {
 protected:
  void SetUp() override { EST.volver_al_inicio(); }

  // Un estudio con un corte; la hora del corte y de la carpeta, la de hace `dias`.
  fs::path estudio(const std::string& clave, double dias = 0) {
    auto carpeta = spool / clave;
    prueba::escribir(carpeta / "1.dcm", "corte");
    escribir_ficha(carpeta, "Paciente " + clave, ORIGEN_DICOM);
    poner_hora(carpeta / "1.dcm", ahora_epoch() - dias * DIA);
    // The folder's time goes last: creating the slice and the ficha inside it moves that time to
    // now and would undo the simulated age.
    poner_hora(carpeta, ahora_epoch() - dias * DIA);
    return carpeta;
  }

  // Members are initialized in declaration order, and each path is built from the one above it, so
  // these three cannot be reordered.
  CarpetaTemporal tmp;
  fs::path spool = tmp / "estudios";
  fs::path descartados = spool / DESCARTADOS;
};

}  // namespace

TEST_F(Descartar, UnEstudioTomaElPrimerNombreLibreYCuentaDesdeHoy) {
  estudio("1.2.3", 40);  // el último corte llegó hace 40 días
  // With 1.2.3 and 1.2.3-2 already taken, the study has to land in 1.2.3-3 without touching or
  // merging into either.
  prueba::escribir(descartados / "1.2.3" / "viejo.dcm", "");
  prueba::escribir(descartados / "1.2.3-2" / "viejo.dcm", "");
  poner_hora(descartados / "1.2.3", ahora_epoch() - 10 * DIA);
  poner_hora(descartados / "1.2.3-2", ahora_epoch() - 10 * DIA);
  prueba::escribir(spool / "1.2.3.zip", "zip");
  estudio("1.2.4");
  EST.poner_heredados({"1.2.3", "1.2.4"});
  EST.publicar_cola(cola_de({"1.2.3", "1.2.4"}));

  // The result counts folders moved, so the ZIP deleted along with the study does not add to it.
  EXPECT_EQ(descartar_cola(spool, "1.2.3"), 1);

  EXPECT_FALSE(fs::exists(spool / "1.2.3"));
  EXPECT_FALSE(fs::exists(spool / "1.2.3.zip"));
  EXPECT_EQ(prueba::leer(descartados / "1.2.3-3" / "1.dcm"), "corte");
  EXPECT_EQ(leer_ficha(descartados / "1.2.3-3").first, "Paciente 1.2.3");
  EXPECT_TRUE(fs::exists(spool / "1.2.4" / "1.dcm"));
  EXPECT_EQ(EST.en_cola(), 1);
  EXPECT_EQ(EST.heredados(), (std::set<std::string>{"1.2.4"}));

  // Descartado hoy aunque llegó hace 40 días: se queda 30 días más.
  double movido = hora_de(descartados / "1.2.3-3");
  // The move must stamp the folder with the current time. Had it kept the 40-day-old one, the next
  // cleanup would delete the study at once. The 60 seconds only absorb a slow run.
  EXPECT_NEAR(movido, ahora_epoch(), 60);
  // The two older folders were dated 10 days back, so at this simulated moment they are about 39
  // days old and go, while the new one is at 29 days and stays.
  EXPECT_EQ(limpiar_descartados(spool, DIAS_DESCARTADOS, movido + 29 * DIA), 2);  // los de antes
  EXPECT_TRUE(fs::exists(descartados / "1.2.3-3" / "1.dcm"));
  EXPECT_EQ(limpiar_descartados(spool, DIAS_DESCARTADOS, movido + 30 * DIA + 1), 1);
  EXPECT_FALSE(fs::exists(descartados / "1.2.3-3"));
}

// The three moves are 1.1, 1.2 and 1.3; a folder holding only its ficha counts too. ZIPs go even
// when no folder matches them, other loose files stay, and the discarded folder must not be moved
// into itself.
TEST_F(Descartar, TodaLaColaMueveCadaCarpetaYBorraLosZip) {
  estudio("1.1");
  estudio("1.2");
  escribir_ficha(spool / "1.3", "Ya subido", ORIGEN_DICOM);  // solo quedó la ficha
  prueba::escribir(spool / "1.1.zip", "zip");
  prueba::escribir(spool / "huerfano.zip", "zip");
  prueba::escribir(spool / "otro.txt", "no es de la cola");
  prueba::escribir(descartados / "0.9" / "1.dcm", "ya estaba");
  EST.poner_heredados({"1.1", "1.2"});
  EST.publicar_cola(cola_de({"1.1", "1.2"}));

  EXPECT_EQ(descartar_cola(spool), 3);

  for (const char* clave : {"1.1", "1.2", "1.3"}) {
    EXPECT_FALSE(fs::exists(spool / clave)) << clave;
    EXPECT_TRUE(fs::exists(descartados / clave / FICHA)) << clave;
  }
  EXPECT_TRUE(fs::exists(descartados / "0.9" / "1.dcm"));
  EXPECT_FALSE(fs::exists(spool / "1.1.zip"));
  EXPECT_FALSE(fs::exists(spool / "huerfano.zip"));
  EXPECT_TRUE(fs::exists(spool / "otro.txt"));
  EXPECT_EQ(EST.en_cola(), 0);
  EXPECT_TRUE(EST.heredados().empty());
}

TEST_F(Descartar, SoloElZipSinCarpetaYEstudiosQueNoEstan) {
  prueba::escribir(spool / "1.5.zip", "zip");
  estudio("1.6");
  EST.poner_heredados({"1.5", "1.6"});
  EST.publicar_cola(cola_de({"1.6", "1.7"}));

  // No folder moves, hence 0, yet the ZIP is deleted and the key leaves the inherited set. The
  // queue count stays at 2 because 1.5 was never among the published entries.
  EXPECT_EQ(descartar_cola(spool, "1.5"), 0);
  EXPECT_FALSE(fs::exists(spool / "1.5.zip"));
  EXPECT_EQ(EST.heredados(), (std::set<std::string>{"1.6"}));
  EXPECT_EQ(EST.en_cola(), 2);

  EXPECT_EQ(descartar_cola(spool, "1.6"), 1);
  EXPECT_EQ(EST.en_cola(), 1);
  EXPECT_EQ(descartar_cola(spool, "1.404"), 0);
  EXPECT_EQ(EST.en_cola(), 1);

  // Una clave no sale de la cola aunque traiga separadores.
  prueba::escribir(tmp / "afuera.zip", "zip");
  // From the spool folder, this key plus .zip would resolve to the file just written in the
  // parent, so its survival shows that the key was not followed as a path.
  EXPECT_EQ(descartar_cola(spool, "../afuera"), 0);
  EXPECT_TRUE(fs::exists(tmp / "afuera.zip"));

  EXPECT_EQ(descartar_cola(tmp / "no-existe"), 0);
}

TEST_F(Descartar, UnaCarpetaQueNoSePuedeMoverSeQuedaYNoCuenta) {
#ifdef _WIN32
  GTEST_SKIP() << "el largo de ruta de Linux; en Windows lo que no se deja mover es una carpeta "
                  "con un archivo abierto, y Wine mueve igual (renombra en Linux)";
#endif
  // La carpeta larga cabe en la cola pero no en descartados/: el sistema rechaza el movimiento
  // (ENAMETOOLONG) como rechazaría una carpeta con un archivo en uso en Windows.
  const std::string clave(190, '7');
  std::string largo = spool.string();
  fs::path profunda = spool;
  while (largo.size() < 3895) {
    // What is left for this component once its separator is discounted. Components stop at 200
    // letters because Linux limits a single name to 255 bytes.
    std::size_t falta = 3895 - largo.size() - 1;
    std::string parte(std::min<std::size_t>(falta, 200), 'd');
    // With 201 missing, 200 letters would leave one byte, which the next separator would use up.
    // Dropping a letter leaves two: a separator and a one-letter name.
    if (falta - parte.size() == 1) parte.pop_back();  // nunca deja un componente vacío
    profunda /= parte;
    largo = profunda.string();
  }
  ASSERT_EQ(largo.size(), 3895u);
  // Both fixture paths are redirected before estudio() is called, since it builds its folder from
  // spool.
  spool = profunda;
  descartados = spool / DESCARTADOS;
  prueba::escribir(spool / clave / "a.dcm", "corte");
  estudio("1.2");

  // One folder that fails to move must not stop the rest: 1.2 is still moved, and only it is
  // counted.
  EXPECT_EQ(descartar_cola(spool), 1);
  EXPECT_TRUE(fs::exists(spool / clave / "a.dcm"));
  EXPECT_TRUE(fs::exists(descartados / "1.2" / "1.dcm"));
}

TEST_F(Descartar, AjenosSonLosDeOtroOrigenYLosSinFicha) {
  const std::string export_ = "/srv/Export";
  estudio("1.1");  // por DICOM
  escribir_ficha(spool / "1.2", "De la carpeta", export_);
  prueba::escribir(spool / "1.2" / "1.dcm", "");
  // This origin begins with the whole text of the other one, so a prefix comparison would wrongly
  // keep the study.
  escribir_ficha(spool / "1.3", "De otra carpeta", "/srv/Export2");
  prueba::escribir(spool / "1.4" / "1.dcm", "");  // de una versión vieja: sin ficha
  // The discarded folder has no ficha of its own, just like 1.4. If it were not skipped it would
  // pass for a foreign study and the count would be 4.
  prueba::escribir(descartados / "x" / FICHA, "");

  EXPECT_EQ(descartar_ajenos(spool, export_), 3);
  EXPECT_TRUE(fs::exists(spool / "1.2" / "1.dcm"));
  for (const char* clave : {"1.1", "1.3", "1.4"})
    EXPECT_TRUE(fs::exists(descartados / clave)) << clave;

  EXPECT_EQ(descartar_ajenos(spool, ORIGEN_DICOM), 1);  // ahora sale el de la carpeta
  EXPECT_EQ(descartar_ajenos(tmp / "no-existe", ORIGEN_DICOM), 0);
}

TEST(LimpiarDescartados, BorraPorLaHoraDeLaCarpeta) {
  CarpetaTemporal tmp;
  const double ahora = 1'750'000'000;
  auto d = tmp / DESCARTADOS;
  struct Caso {
    const char* nombre;
    double edad_s;
    bool borrado;
  };
  // The limit is inclusive: an age of exactly 30 days is already deleted. Two of the four cases
  // expire, which is the count expected below.
  const Caso casos[] = {
      {"30 días y un segundo", 30 * DIA + 1, true},
      {"justo 30 días", 30 * DIA, true},
      {"29 días", 29 * DIA, false},
      {"recién descartado", 0, false},
  };
  for (const auto& c : casos) {
    prueba::escribir(d / c.nombre / "1.dcm", "");
    poner_hora(d / c.nombre / "1.dcm", ahora);  // lo de adentro no cuenta
    // Set after writing the slice, which would otherwise refresh the folder's time.
    poner_hora(d / c.nombre, ahora - c.edad_s);
  }
  // A loose file is left alone however old it is, because the cleanup removes only folders.
  prueba::escribir(d / "suelto.dcm", "");
  poner_hora(d / "suelto.dcm", ahora - 400 * DIA);

  EXPECT_EQ(limpiar_descartados(tmp.ruta(), DIAS_DESCARTADOS, ahora), 2);
  for (const auto& c : casos) EXPECT_EQ(!fs::exists(d / c.nombre), c.borrado) << c.nombre;
  EXPECT_TRUE(fs::exists(d / "suelto.dcm"));

  CarpetaTemporal vacia;
  EXPECT_EQ(limpiar_descartados(vacia.ruta()), 0);
}

TEST(PesoLegible, EjemplosYRedondeoAlPar) {
  struct Caso {
    std::int64_t bytes;
    const char* texto;
  };
  // Below 10 units one decimal is shown, from 10 on none. Both the unit and the decimals are
  // chosen before rounding: 10239 bytes are 9.999 KB and print as 10.0 KB, and 1048575 stay in KB
  // as 1024. PB is the last unit, so 2^60 bytes give 1024 PB.
  const Caso casos[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // 1.25 exacto: la mitad va al par
      {1331, "1.3 KB"},
      {10239, "10.0 KB"},
      {10240, "10 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1503238553, "1.4 GB"},
      {372591558656, "347 GB"},
      {std::int64_t{1} << 60, "1024 PB"},
  };
  for (const auto& c : casos) EXPECT_EQ(peso_legible(c.bytes), c.texto) << c.bytes;
}

TEST(Registro, SeLeeComoConjuntoYSoloSeAgrega) {
  CarpetaTemporal tmp;
  auto registro = tmp / SUBIDOS;
  EXPECT_TRUE(cargar_registro(registro).empty());

  // Both filled lines give the same key once surrounding blanks and the CR are trimmed, and blank
  // lines add no empty key.
  prueba::escribir(registro, "1.2.3\n  1.2.3  \r\n\n\t\n");
  EXPECT_EQ(cargar_registro(registro), (std::set<std::string>{"1.2.3"}));

  anotar_en_registro(registro, "4.5");
  anotar_en_registro(registro, "6.7");
  std::string fin(FIN_DE_LINEA);
  // Compared byte by byte: an append must not rewrite or tidy what was already there, not even the
  // blank lines.
  EXPECT_EQ(prueba::leer(registro), "1.2.3\n  1.2.3  \r\n\n\t\n4.5" + fin + "6.7" + fin);
  EXPECT_EQ(cargar_registro(registro), (std::set<std::string>{"1.2.3", "4.5", "6.7"}));

  // Un agregado que se cortó a mitad de línea estropea solo esa línea, no la siguiente.
  prueba::escribir(registro, "1.2.3\n9.9");
  // The last line has no ending, so the append has to start a new line first; otherwise the two
  // keys would fuse into 9.98.8.
  anotar_en_registro(registro, "8.8");
  EXPECT_EQ(cargar_registro(registro), (std::set<std::string>{"1.2.3", "9.9", "8.8"}));
}

TEST(Registro, UnFalloSeAnotaConElTextoDelSistema) {
  CarpetaTemporal tmp;
  prueba::CapturaDeLog log;
  // The parent folder does not exist and is not created. The failure must not throw, only leave a
  // single error line in the log.
  anotar_en_registro(tmp / "no-existe" / SUBIDOS, "1.2.3");
  auto lineas = log.lineas();
  ASSERT_EQ(lineas.size(), 1u);
  EXPECT_EQ(lineas[0].nivel, "error");
  EXPECT_EQ(lineas[0].texto, C::p(C::ROJO, "✗ no se pudo anotar 1.2.3 en el registro: " +
                                               std::generic_category().message(ENOENT)));
}

#ifdef _WIN32
// Un antivirus que tiene abierto sin compartir el archivo que se reemplaza (el historial, el
// .ini, un ZIP o una instancia recién escritos): el renombrado lo espera y lo cuenta en el log.
// Uno que no lo suelta termina, acotado, en un error, y el archivo viejo sigue entero.
TEST(UsoCompartido, ElReemplazoEsperaAlQueTieneElArchivoAbierto) {
  using namespace std::chrono_literals;
  CarpetaTemporal tmp;
  const fs::path ruta = tmp / "historial.txt";
  escribir_de_una_vez(ruta, "viejo");
  prueba::CapturaDeLog log;
  {
    prueba::ArchivoRetenido antivirus(ruta);
    ASSERT_TRUE(antivirus.abierto());
    // Declared after the object that holds the file, so it is destroyed, and therefore joined,
    // first; the thread never uses a holder that is already gone.
    std::jthread soltar([&] {
      std::this_thread::sleep_for(800ms);
      antivirus.soltar();
    });
    // Starts while the file is still held, so it can only finish by retrying until the other
    // thread lets go.
    escribir_de_una_vez(ruta, "nuevo");
  }
  EXPECT_EQ(prueba::leer(ruta), "nuevo");
  EXPECT_TRUE(log.contiene("historial.txt: ")) << ::testing::PrintToString(log.textos());
  EXPECT_TRUE(log.contiene("reintentos del renombrado")) << ::testing::PrintToString(log.textos());

  prueba::escribir(tmp / "otro.tmp", "otro");
  prueba::ArchivoRetenido siempre(ruta);
  const auto antes = std::chrono::steady_clock::now();
  const auto r = plataforma::renombrar_reemplazando(tmp / "otro.tmp", ruta, 300ms);
  EXPECT_TRUE(r.error);
  EXPECT_GT(r.reintentos, 0);
  // The call was given 300 ms; the 5 seconds leave room for a slow machine and still prove that
  // the wait is bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 5s);
  // The file must be released before reading it back, since the holder does not share it.
  siempre.soltar();
  EXPECT_EQ(prueba::leer(ruta), "nuevo");
}
#endif

TEST(Historial, LineaConCamposLimpios) {
  CarpetaTemporal tmp;
  // A tab inside the name would shift the fields that follow, so it has to be stored as a space.
  anotar_en_historial(tmp.ruta(), "PÉREZ\tJOSÉ", 12, "https://visor/1");
  anotar_en_historial(tmp.ruta(), "", 3, "");
  auto lineas = lineas_de(tmp / HISTORIAL);
  ASSERT_EQ(lineas.size(), 2u);
  const std::regex fecha(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})");
  auto campos = [](const std::string& l) {
    std::vector<std::string> r;
    std::size_t ini = 0;
    // The step moves ini past the tab just found, so an empty field is kept: "a", tab, tab, "b"
    // gives "a", "" and "b". The last field has no tab after it and is added after the loop, which
    // is how an empty address still counts as the fourth.
    for (auto tab = l.find('\t'); tab != std::string::npos; tab = l.find('\t', ini = tab + 1))
      r.push_back(l.substr(ini, tab - ini));
    r.push_back(l.substr(ini));
    return r;
  };
  auto a = campos(lineas[0]), b = campos(lineas[1]);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(std::regex_match(a[0], fecha)) << a[0];
  EXPECT_EQ(a[1], "PÉREZ JOSÉ");
  EXPECT_EQ(a[2], "12");
  EXPECT_EQ(a[3], "https://visor/1");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[1], "sin nombre");
  EXPECT_EQ(b[3], "");

  auto leidas = leer_historial(tmp.ruta());
  ASSERT_EQ(leidas.size(), 2u);
  // Reading returns the newest entry first, the reverse of the order in the file.
  EXPECT_EQ(leidas[0], (EntradaHistorial{b[0], "sin nombre", "3", ""}));
  EXPECT_EQ(leidas[1], (EntradaHistorial{a[0], "PÉREZ JOSÉ", "12", "https://visor/1"}));
}

TEST(Historial, GuardaLasUltimas500) {
  CarpetaTemporal tmp;
  std::string texto;
  // The history starts exactly full, so one more entry must push out number 0 and leave number 1
  // at the front.
  for (int i = 0; i < 500; ++i) texto += "2026-01-01 10:00\tp\t" + std::to_string(i) + "\t\n";
  prueba::escribir(tmp / HISTORIAL, texto);

  anotar_en_historial(tmp.ruta(), "nuevo", 7, "u");
  auto lineas = lineas_de(tmp / HISTORIAL);
  ASSERT_EQ(lineas.size(), HISTORIAL_MAX);
  EXPECT_EQ(lineas.front(), "2026-01-01 10:00\tp\t1\t");
  EXPECT_NE(lineas.back().find("\tnuevo\t7\tu"), std::string::npos);
  for (const auto& e : fs::directory_iterator(tmp.ruta()))
    EXPECT_EQ(e.path().filename(), HISTORIAL) << "sobró un temporal";
}

TEST(Historial, LecturaDeLasUltimasSaltaLineasCortas) {
  CarpetaTemporal tmp;
  EXPECT_TRUE(leer_historial(tmp.ruta(), 6).empty());
  prueba::escribir(tmp / HISTORIAL,
                   "f0\tp0\t0\tu0\n"
                   "f1\tp1\t1\tu1\n"
                   "f2\tp2\t2\n"             // sin url
                   "f3\tp3\n"                // corta: se salta
                   "f4\tp4\t4\tu4\textra\n"  // lo de más se ignora
                   "\n"
                   "f6\tp6\t6\tu6\r\n"
                   "f7\tp7\t7\tu7\n");
  // The limit applies to lines of the file before the unusable ones are dropped. The last six run
  // from f2 to f7, including the short f3 and the blank one, so four entries come back and not
  // six.
  auto r = leer_historial(tmp.ruta(), 6);
  std::vector<EntradaHistorial> esperado = {
      {"f7", "p7", "7", "u7"},
      {"f6", "p6", "6", "u6"},
      {"f4", "p4", "4", "u4"},
      {"f2", "p2", "2", ""},
  };
  EXPECT_EQ(r, esperado);
  EXPECT_EQ(leer_historial(tmp.ruta()).size(), 6u);
}

TEST(CortesSubidos, SeAgreganSeLeenYSeGuardanLosDeLosUltimosEstudios) {
  CarpetaTemporal t;
  const fs::path carpeta = carpeta_de_subidas(t / "subidos.txt");
  EXPECT_EQ(carpeta, t / "subidos-cortes");
  // Empty optional: a study with no record is distinct from one whose list of slices is empty.
  EXPECT_FALSE(cortes_subidos(carpeta, "1.2.3"));  // sin anotación: nada que decir

  anotar_cortes_subidos(carpeta, "1.2.3", {{"1.2.3.1", 100}, {"1.2.3.2", 200}});
  // Suben los tardíos; uno que volvió cambiado queda con sus bytes nuevos.
  anotar_cortes_subidos(carpeta, "1.2.3", {{"1.2.3.3", 300}, {"1.2.3.1", 150}});
  using Cortes = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(cortes_subidos(carpeta, "1.2.3"),
            (Cortes{{"1.2.3.1", 150}, {"1.2.3.2", 200}, {"1.2.3.3", 300}}));
  // Una línea cortada a medio escribir no cuenta, y la siguiente no se le pega.
  agregar_al_final(carpeta / "1.2.3.txt", "1.2.3.4\t");
  anotar_cortes_subidos(carpeta, "1.2.3", {{"1.2.3.5", 500}});
  auto leidos = cortes_subidos(carpeta, "1.2.3");
  ASSERT_TRUE(leidos);
  EXPECT_FALSE(leidos->contains("1.2.3.4"));
  EXPECT_EQ(leidos->at("1.2.3.5"), 500u);
  // Una clave fuera de norma, más larga que un nombre de archivo, también.
  const std::string larga(300, '7');
  // 300 characters exceed the 255 bytes a Linux file name may have, so the key needs a shorter
  // name that comes out the same when reading.
  anotar_cortes_subidos(carpeta, larga, {{"x", 1}});
  EXPECT_EQ(cortes_subidos(carpeta, larga), (Cortes{{"x", 1}}));

  // Pasado el tope, se olvidan los de los estudios que subieron hace más tiempo.
  for (std::size_t k = 0; k < MAX_ESTUDIOS_ANOTADOS; ++k) {
    // After the first of these studies, the two earlier records are dated a day back so that they
    // are clearly the oldest. The loop would leave two files above the limit; exactly those two
    // must go, and 9.0, the next oldest, must survive.
    anotar_cortes_subidos(carpeta, "9." + std::to_string(k), {{"c", 1}});
    if (k == 0)
      for (const auto& e : fs::directory_iterator(carpeta))
        if (e.path().filename() != "9.0.txt") poner_hora(e.path(), ahora_epoch() - DIA);
  }
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(carpeta)) ++n;
  EXPECT_EQ(n, MAX_ESTUDIOS_ANOTADOS);
  EXPECT_FALSE(cortes_subidos(carpeta, "1.2.3"));
  EXPECT_TRUE(cortes_subidos(carpeta, "9.0"));
}
