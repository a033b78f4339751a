#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "comun/tmpfs.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/llegada.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure;
using prueba::CarpetaTemporal;
namespace fs = std::filesystem;

namespace {

constexpr double T = 1'750'000'000;  // un "ahora" fijo para las horas de los archivos

// The time is set after writing, because writing stamps the file with the current time. The
// default content is one byte, which keeps the sums in the size test simple.
void archivo_con_hora(const fs::path& ruta, double hora, const std::string& contenido = "x") {
  prueba::escribir(ruta, contenido);
  fs::last_write_time(ruta, hora_de_archivo(hora));
}

std::vector<std::string> nombres(const std::vector<fs::path>& rutas) {
  std::vector<std::string> r;
  for (const auto& p : rutas) r.push_back(p.filename().string());
  return r;
}

// The scan's order is kept, so comparing against a list also checks the sorting.
std::vector<std::string> claves(const std::vector<EstudioQuieto>& quietos) {
  std::vector<std::string> r;
  for (const auto& q : quietos) r.push_back(q.carpeta.filename().string());
  return r;
}

}  // namespace

TEST(NombreSeguro, ReglaYNombresQueWindowsNoAdmite) {
  struct Caso {
    const char* nombre;
    std::string texto;
    std::string seguro;
  };
  // Letters, digits, dot, hyphen and underscore pass; any other byte becomes an underscore, so ñ,
  // two bytes in UTF-8, gives two. Device names are compared without regard to case and only up to
  // the first dot: lpt9.tar.gz gets a prefix and x.con does not. A final dot is replaced before
  // that check, so "aux." turns into aux_, which is no longer a device.
  const Caso casos[] = {
      {"UID bien formado", "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.2"},
      {"barra", "1.2.3/4", "1.2.3_4"},
      {"blanco", "1.2.3 4", "1.2.3_4"},
      {"barra invertida y dos puntos", "C:\\x", "C__x"},
      {"no ASCII, byte por byte", "ñu", "__u"},
      {"letras, guion y guion bajo", "sin-uid_A", "sin-uid_A"},
      {"solo puntos", "...", "_"},
      {"un punto", ".", "_"},
      {"punto final", "1.2.3.", "1.2.3_"},
      {"blanco final", "1.2.3 ", "1.2.3_"},
      {"dispositivo", "CON", "_CON"},
      {"dispositivo en minúsculas", "nul", "_nul"},
      {"dispositivo en caja mezclada con extensión", "Com1.dcm", "_Com1.dcm"},
      {"dispositivo con dos extensiones", "lpt9.tar.gz", "_lpt9.tar.gz"},
      {"dispositivo PRN", "prn", "_prn"},
      {"dispositivo AUX con extensión", "AUX.txt", "_AUX.txt"},
      {"dispositivo con punto final", "aux.", "aux_"},
      {"COM con dos dígitos no es dispositivo", "COM10", "COM10"},
      {"empieza como dispositivo", "CONSOLA", "CONSOLA"},
      {"dispositivo después del primer punto", "x.con", "x.con"},
  };
  for (const auto& c : casos) EXPECT_EQ(nombre_seguro(c.texto), c.seguro) << c.nombre;
}

// La clave de un estudio nunca ocupa un nombre de la cola: ni la carpeta de los descartados, ni
// la de las instancias sin estudio, ni un temporal, ni el archivo de otro estudio.
TEST(ClaveDeEstudio, NuncaCoincideConUnNombreDeLaCola) {
  // StudyInstanceUID → clave.
  const std::vector<std::pair<std::optional<std::string>, std::string>> casos = {
      {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.2"},
      {"1.2.3/4", "1.2.3_4"},  // la regla del nombre seguro
      {std::nullopt, "sin-uid"},
      {"", "sin-uid"},
      {"descartados", "_descartados"},
      {"DESCARTADOS", "_DESCARTADOS"},
      {"Sin-UID", "_Sin-UID"},
      {".recibiendo-1-2.tmp", "_.recibiendo-1-2.tmp"},  // parece un temporal
      {"1.2.zip", "1.2_zip"},                           // el archivo del estudio 1.2
      {"1.2.ZIP", "1.2_ZIP"},
      {".zip", "_zip"},
      {"descartados-2", "descartados-2"},                         // otro nombre
      {"con", "_con"},                                            // dispositivo de Windows
      {"sin-uid-0123456789abcdef", "_sin-uid-0123456789abcdef"},  // la de un grupo sin estudio
  };
  for (const auto& [uid, clave] : casos)
    EXPECT_EQ(clave_de_estudio(uid), clave) << uid.value_or("(sin UID)");

  // Sin estudio, una clave por grupo (paciente y serie), nunca la de otro grupo ni la de un UID.
  const auto a = clave_de_estudio(std::nullopt, grupo_sin_estudio("", "PEREZ^ANA", ""));
  const auto b = clave_de_estudio(std::nullopt, grupo_sin_estudio("", "GOMEZ^LUIS", ""));
  const auto c = clave_de_estudio(std::nullopt, grupo_sin_estudio("", "PEREZ^ANA", "1.2.3"));
  EXPECT_TRUE(a.starts_with("sin-uid-")) << a;
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, clave_de_estudio("", grupo_sin_estudio("", "PEREZ^ANA", "")));
  EXPECT_EQ(clave_de_estudio(std::nullopt, grupo_sin_estudio("", std::nullopt, "")), "sin-uid");
  // Un UID demasiado largo para un nombre de carpeta: cortado, con el resumen del entero.
  const std::string largo(300, '1');
  const auto k1 = clave_de_estudio(largo), k2 = clave_de_estudio(largo + "2");
  EXPECT_LE(k1.size(), MAX_NOMBRE);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1.substr(0, 100), largo.substr(0, 100));
}

// El receptor y la carpeta vigilada ponen cada instancia donde dice lugar_de_instancia.
TEST(LugarDeInstancia, ClaveCarpetaYNombre) {
  struct Caso {
    std::optional<std::string_view> estudio, instancia;
    std::string_view respaldo;
    std::string clave, archivo;
  } casos[] = {
      {"1.2.3", "1.2.3.4", "IM0001", "1.2.3", "1.2.3.4.dcm"},
      {"1.2.3/4", "", "IM 0001", "1.2.3_4", "IM_0001.dcm"},
      {std::nullopt, std::nullopt, "CON", "sin-uid", "_CON.dcm"},
  };
  for (const auto& c : casos) {
    auto l = lugar_de_instancia("/cola", c.estudio, c.instancia, c.respaldo);
    EXPECT_EQ(l.clave, c.clave) << c.clave;
    EXPECT_EQ(l.carpeta, fs::path("/cola") / c.clave);
    EXPECT_EQ(l.archivo, fs::path("/cola") / c.clave / c.archivo);
  }
  // Sin UID de instancia ni respaldo (el receptor): la hora en nanosegundos y un contador,
  // distinto cada vez aunque el reloj no haya avanzado.
  auto hora = nombre_de_instancia(std::nullopt);
  EXPECT_GE(hora.size(), 21u);
  EXPECT_TRUE(std::all_of(hora.begin(), hora.end(), [](char c) {
    return ::isdigit(c) || c == '-';
  })) << hora;
  std::set<std::string> horas;
  for (int k = 0; k < 1000; ++k) horas.insert(nombre_de_instancia(std::nullopt));
  EXPECT_EQ(horas.size(), 1000u);
}

// Dos instancias distintas nunca dan el mismo nombre; la misma siempre el mismo.
TEST(LugarDeInstancia, DosInstanciasDistintasNuncaCompartenNombre) {
  // UID que el nombre seguro juntaría, que Windows no distingue (mayúsculas), y el UID bien
  // formado que se parece a todos.
  const std::string uids[] = {"1.2.3.1/2",
                              "1.2.3.1+2",
                              "1.2.3.1_2",
                              "1.2.3.1 2",
                              "1.2.3.12",
                              "1.2.3.A",
                              "1.2.3.a",
                              "1.2.3.",
                              "1.2.3_",
                              ".1.2",
                              std::string(200, '9'),
                              std::string(200, '9') + "8"};
  std::set<std::string> nombres;
  for (const auto& u : uids) {
    auto n = nombre_de_instancia(u);
    EXPECT_LE(n.size(), MAX_NOMBRE) << u;
    EXPECT_EQ(
        n.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-"),
        std::string::npos)
        << n;
    EXPECT_EQ(n, nombre_de_instancia(u)) << u;
    EXPECT_TRUE(nombres.insert(minusculas(n)).second) << u << " → " << n;
  }
  EXPECT_EQ(nombre_de_instancia("1.2.3.12"), "1.2.3.12");  // un UID bien formado no cambia

  // Sin SOPInstanceUID: el mismo nombre de archivo de dos orígenes distintos, dos nombres; el
  // mismo origen, el mismo nombre.
  const auto a = nombre_de_instancia(std::nullopt, "IM0001", "A/IM0001.dcm|100|5");
  const auto b = nombre_de_instancia(std::nullopt, "IM0001", "B/IM0001.dcm|100|5");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("IM0001-")) << a;
  EXPECT_EQ(a, nombre_de_instancia(std::nullopt, "IM0001", "A/IM0001.dcm|100|5"));
}

TEST(Llegada, LaPrimeraDeCadaEstudioEscribeLaFicha) {
  // A count left over from another test would make this arrival look like a later one, and no
  // ficha would be written.
  EST.volver_al_inicio();
  CarpetaTemporal tmp;
  auto a = anotar_llegada(tmp / "1.2.3", "1.2.3", "PEREZ^ANA", ORIGEN_DICOM);
  EXPECT_EQ(a.cuenta, 1);
  EXPECT_EQ(a.paciente, nombre_de_paciente("PEREZ^ANA"));
  EXPECT_EQ(leer_ficha(tmp / "1.2.3"), std::make_pair(a.paciente, std::string(ORIGEN_DICOM)));

  // La segunda no toca la ficha.
  auto b = anotar_llegada(tmp / "1.2.3", "1.2.3", "OTRO", "/srv/Export");
  // The count alone decides: from the second arrival on, the patient comes back empty and the new
  // name and origin are ignored.
  EXPECT_EQ(b.cuenta, 2);
  EXPECT_TRUE(b.paciente.empty());
  EXPECT_EQ(leer_ficha(tmp / "1.2.3").first, a.paciente);

  // Se cuenta por la clave del estudio; sin paciente, "sin nombre".
  const std::string clave = clave_de_estudio(std::nullopt);
  auto c = anotar_llegada(tmp / clave, clave, std::nullopt, ORIGEN_DICOM);
  EXPECT_EQ(c.paciente, "sin nombre");
  EXPECT_EQ(anotar_llegada(tmp / clave, clave, std::nullopt, ORIGEN_DICOM).cuenta, 2);
  // Both arrivals without a UID were added under the same key, sin-uid.
  EXPECT_EQ(EST.recibiendo().at(clave), 2);
  EST.volver_al_inicio();
}

TEST(TextoDeOrigen, UnaSolaFormaPorCarpeta) {
#ifdef _WIN32
  // Both kinds of slash end up as backslashes, and a drive's root keeps its final one, since D:
  // alone is a different path.
  EXPECT_EQ(texto_de_origen(R"(D:\srv\Export\)"), R"(D:\srv\Export)");
  EXPECT_EQ(texto_de_origen("D:/srv/./Export//"), R"(D:\srv\Export)");
  EXPECT_EQ(texto_de_origen(R"(D:\srv\Export)"), texto_de_origen("D:/srv/Export/"));
  EXPECT_EQ(texto_de_origen("D:/"), R"(D:\)");
#else
  // A final slash, a "." step and doubled slashes all disappear, so one folder has one text. The
  // root is the exception, because its slash is the whole path.
  EXPECT_EQ(texto_de_origen("/srv/Export/"), "/srv/Export");
  EXPECT_EQ(texto_de_origen("/srv/./Export//"), "/srv/Export");
  EXPECT_EQ(texto_de_origen("/srv/Export"), texto_de_origen("/srv/Export/"));
  EXPECT_EQ(texto_de_origen("/"), "/");
#endif
}

TEST(Ficha, EscribirCreaLaCarpetaYSeLeeDeVuelta) {
  CarpetaTemporal tmp;
  auto carpeta = tmp / "estudios" / "1.2.3";
  // Neither the study folder nor its parent exists yet; writing the ficha creates both.
  escribir_ficha(carpeta, "PÉREZ^JOSÉ", ORIGEN_DICOM);
  std::string fin(FIN_DE_LINEA);
  // The ficha is two lines, patient and then origin, each closed with FIN_DE_LINEA. The name is
  // stored as given, carets included.
  EXPECT_EQ(prueba::leer(carpeta / FICHA), "PÉREZ^JOSÉ" + fin + std::string(ORIGEN_DICOM) + fin);
  EXPECT_EQ(leer_ficha(carpeta),
            std::make_pair(std::string("PÉREZ^JOSÉ"), std::string(ORIGEN_DICOM)));

  escribir_ficha(carpeta, "OTRO", "/srv/Export");  // reemplaza la anterior
  EXPECT_EQ(leer_ficha(carpeta), std::make_pair(std::string("OTRO"), std::string("/srv/Export")));
}

TEST(Ficha, LecturaTolerante) {
  struct Caso {
    const char* nombre;
    std::optional<std::string> contenido;  // nullopt: no hay ficha
    std::string paciente;
    std::string origen;
  };
  // LF, CR LF and a lone CR all end a line, and a missing second line leaves the origin empty. One
  // invalid byte discards the whole ficha, even the origin line that could be read, and gives the
  // same result as having no ficha.
  const Caso casos[] = {
      {"LF", "Ana\n/srv/x\n", "Ana", "/srv/x"},
      {"CR LF", "Ana\r\n/srv/x\r\n", "Ana", "/srv/x"},
      {"CR", "Ana\r/srv/x\r", "Ana", "/srv/x"},
      {"sin final de línea", "Ana\n/srv/x", "Ana", "/srv/x"},
      {"una sola línea", "Ana\n", "Ana", ""},
      {"vacía", "", "", ""},
      {"no es UTF-8", "Ana\xff\n/srv/x\n", "", ""},
      {"no existe", std::nullopt, "", ""},
  };
  for (const auto& c : casos) {
    CarpetaTemporal tmp;
    if (c.contenido) prueba::escribir(tmp / FICHA, *c.contenido);
    EXPECT_EQ(leer_ficha(tmp.ruta()), std::make_pair(c.paciente, c.origen)) << c.nombre;
  }
}

TEST(Rechazo, MarcaDeDosLineasQueNoCreaLaCarpeta) {
  CarpetaTemporal tmp;
  auto carpeta = tmp / "1.2.3";
  // Unlike the ficha, the mark must not create the folder, or a study that was just discarded
  // would reappear in the queue.
  escribir_rechazo(carpeta, "no", "");  // el estudio ya se descartó: nada que marcar
  EXPECT_FALSE(fs::exists(carpeta));
  EXPECT_FALSE(esta_rechazado(carpeta));
  EXPECT_EQ(motivo_de_rechazo(carpeta), "");

  fs::create_directories(carpeta);
  // A line break in the reason becomes a space; left in, it would push the rest of the reason into
  // the second line of the mark.
  escribir_rechazo(carpeta, "formato no admitido\nen este plan", "");
  std::string fin(FIN_DE_LINEA);
  EXPECT_EQ(prueba::leer(carpeta / RECHAZADO), "formato no admitido en este plan" + fin + fin);
  EXPECT_TRUE(esta_rechazado(carpeta));
  EXPECT_EQ(motivo_de_rechazo(carpeta), "formato no admitido en este plan");

  // No third line means the rejection came from the server, so a two-line mark has a defined
  // origin.
  EXPECT_EQ(leer_rechazo(carpeta).origen, OrigenDeRechazo::servidor);

  // Lo que este equipo no pudo leer lo dice en una tercera línea.
  escribir_rechazo(carpeta, "0.dcm no se puede leer", "mándalo otra vez", OrigenDeRechazo::local);
  EXPECT_EQ(prueba::leer(carpeta / RECHAZADO), "0.dcm no se puede leer" + fin + "mándalo otra vez" +
                                                   fin + std::string(LINEA_RECHAZO_LOCAL) + fin);
  EXPECT_EQ(leer_rechazo(carpeta).motivo, "0.dcm no se puede leer");
  EXPECT_EQ(leer_rechazo(carpeta).origen, OrigenDeRechazo::local);

  // The file's existence is what rejects the study: an empty mark still counts, with no reason and
  // the server as its origin.
  prueba::escribir(carpeta / RECHAZADO, "");
  EXPECT_TRUE(esta_rechazado(carpeta));
  EXPECT_EQ(motivo_de_rechazo(carpeta), "");
  EXPECT_EQ(leer_rechazo(carpeta).origen, OrigenDeRechazo::servidor);
}

// Una cola con de todo: orden de nombres, archivos que no cuentan, carpetas que no son estudios.
class ColaConEstudios : public ::testing::Test {
 protected:
  void SetUp() override {
    const double viejo = T - 1000;
    // The cuts are created out of name order and with different times, so the order expected later
    // can only come from sorting by name. The newest, b.dcm, is 1000 s old and decides for the
    // study.
    archivo_con_hora(spool / "1.3" / "b.dcm", viejo);
    archivo_con_hora(spool / "1.3" / "a.dcm", viejo - 5);
    archivo_con_hora(spool / "1.3" / "c.dcm", viejo - 9);
    archivo_con_hora(spool / "1.3" / "notas.txt", T);               // no es .dcm: no cuenta
    archivo_con_hora(spool / "1.3" / ".c.dcm.99-1.tmp", T);         // a medio escribir
    archivo_con_hora(spool / "1.3" / "sub" / "z.dcm", T, "12345");  // no se mira dentro
    escribir_ficha(spool / "1.3", "Ana", ORIGEN_DICOM);             // hora de ahora: no cuenta
    archivo_con_hora(spool / "1.20" / "x.dcm", viejo);
    archivo_con_hora(spool / "2" / "y.dcm", T - 10);          // llegando todavía
    escribir_ficha(spool / "3", "Solo ficha", ORIGEN_DICOM);  // subido: sin .dcm
    prueba::escribir(spool / "3" / RECHAZADO, "no\n\n");
    archivo_con_hora(spool / "suelto.dcm", viejo);  // no está en una carpeta
    archivo_con_hora(spool / "1.3.zip", viejo, "zipzip");
    archivo_con_hora(spool / DESCARTADOS / "9" / "v.dcm", viejo, "descartado");
  }

  CarpetaTemporal tmp;
  fs::path spool = tmp / "estudios";
};

TEST_F(ColaConEstudios, QuietosEnOrdenDeNombresConSusCortesOrdenados) {
  auto quietos = estudios_quietos(spool, 180, T);
  // Names are sorted as text, so 1.20 comes before 1.3. Study 1.3 is quiet although its notes, its
  // temporary and sub/z.dcm are dated T, because only .dcm files directly in the folder count.
  ASSERT_EQ(claves(quietos), (std::vector<std::string>{"1.20", "1.3"}));
  EXPECT_EQ(quietos[0].carpeta, spool / "1.20");
  EXPECT_EQ(nombres(quietos[1].archivos), (std::vector<std::string>{"a.dcm", "b.dcm", "c.dcm"}));
  EXPECT_EQ(quietos[1].archivos[0], spool / "1.3" / "a.dcm");

  // El que sigue llegando entra cuando pasa el período.
  EXPECT_EQ(claves(estudios_quietos(spool, 180, T + 170)),
            (std::vector<std::string>{"1.20", "1.3", "2"}));
}

TEST_F(ColaConEstudios, ClavesEnLaColaSonLasCarpetasConCortes) {
  // Study 2 is included although it is still arriving, since this list does not look at times.
  // Study 3 has only its ficha and mark, so it is left out.
  EXPECT_EQ(claves_en_la_cola(spool), (std::set<std::string>{"1.20", "1.3", "2"}));
  EXPECT_TRUE(claves_en_la_cola(tmp / "no-existe").empty());
}

TEST_F(ColaConEstudios, UnaRevisionDaLoMismoQueLasDosLlamadas) {
  // Los cinco archivos de un byte de 1.3 y los 5 de sub/, 1.20, 2, las fichas, la marca, el
  // suelto y el zip; nada de descartados/.
  const std::uint64_t esperado = fs::file_size(spool / "1.3" / FICHA) + 5 + 5 + 1 + 1 +
                                 fs::file_size(spool / "3" / FICHA) +
                                 fs::file_size(spool / "3" / RECHAZADO) + 1 + 6;
  // Size covers more than the scan does: sub/, the loose file and the zip add bytes here, though
  // none of them makes a study quiet or keeps it awake.
  EXPECT_EQ(tamano_de_la_cola(spool), esperado);

  // Study 2 got its last cut at T - 10, so at T + 170 it is exactly 180 s old. The two instants
  // cover it both still waiting and already quiet.
  for (double ahora : {T, T + 170}) {
    auto r = revisar_cola(spool, 180, ahora);
    auto solos = estudios_quietos(spool, 180, ahora);
    EXPECT_EQ(r.bytes, esperado);
    // The comparison has to stop the test on failure, because the loop below indexes both lists by
    // the size of one.
    ASSERT_EQ(claves(r.quietos), claves(solos));
    for (std::size_t i = 0; i < solos.size(); ++i)
      EXPECT_EQ(r.quietos[i].archivos, solos[i].archivos);
  }
}

TEST(EstudiosQuietos, ElPeriodoSeCumpleJustoAlTerminar) {
  CarpetaTemporal tmp;
  archivo_con_hora(tmp / "1.2" / "a.dcm", T - 500);
  archivo_con_hora(tmp / "1.2" / "b.dcm", T - 180);  // el más nuevo decide
  // The limit is inclusive: b.dcm is exactly 180 s old at T and the study is quiet. Half a second
  // earlier it is 179.5 s old and the study still waits, however old a.dcm is.
  EXPECT_EQ(estudios_quietos(tmp.ruta(), 180, T).size(), 1u);
  EXPECT_TRUE(estudios_quietos(tmp.ruta(), 180, T - 0.5).empty());
}

TEST(EstudiosQuietos, SinColaNoHayNingunoYUnaColaIlegibleLanza) {
  CarpetaTemporal tmp;
  // A queue that does not exist yet is an ordinary empty queue, not an error.
  EXPECT_TRUE(estudios_quietos(tmp / "no-existe", 180).empty());
  EXPECT_TRUE(revisar_cola(tmp / "no-existe", 180).quietos.empty());
  EXPECT_EQ(tamano_de_la_cola(tmp / "no-existe"), 0u);

  prueba::escribir(tmp / "es-un-archivo", "x");
  // A path that exists but cannot be listed makes both scans throw, so a broken queue is not
  // mistaken for an empty one. The size function reports 0 instead, the same as for a missing
  // queue.
  EXPECT_THROW(estudios_quietos(tmp / "es-un-archivo", 180), fs::filesystem_error);
  EXPECT_THROW(revisar_cola(tmp / "es-un-archivo", 180), fs::filesystem_error);
  EXPECT_EQ(tamano_de_la_cola(tmp / "es-un-archivo"), 0u);
}

TEST(EspacioLibre, CeroEsQueNoSeSabe) {
  CarpetaTemporal tmp;
  EXPECT_GT(espacio_libre(tmp.ruta()), 0u);
  // Two missing levels: the function returns 0 instead of throwing, so a caller must not read 0 as
  // a full disk.
  EXPECT_EQ(espacio_libre(tmp / "no-existe" / "tampoco"), 0u);
}

// El piso se mide en un disco de verdad: un tmpfs de 8 MB, con un piso de 2 MB en vez de los 2 GB
// de la cola, para no depender de cuánto tenga libre la máquina.
TEST(LugarEnLaCola, LoQueQuedaLibreDespuesDeEscribirNoBajaDelPiso) {
  CarpetaTemporal montaje;
  if (auto motivo = prueba::montar_tmpfs(montaje.ruta(), "8m"); !motivo.empty())
    GTEST_SKIP() << motivo;
  struct Desmontar {
    const fs::path& ruta;
    ~Desmontar() { prueba::desmontar_tmpfs(ruta); }
  } desmontar{montaje.ruta()};
  constexpr std::uint64_t MB = 1048576;
  // La cola todavía no existe: cuenta el disco de la carpeta más cercana que sí.
  const fs::path spool = montaje / "cola" / "estudios";
  const auto libre = espacio_libre(montaje.ruta());
  ASSERT_GT(libre, 7 * MB);
  struct Caso {
    std::uint64_t bytes, piso;
    bool cabe;
  } casos[] = {
      {libre - 2 * MB, 2 * MB, true},       // queda justo el piso
      {libre - 2 * MB + 1, 2 * MB, false},  // un byte de más
      {0, libre + 1, false},                // el disco ya está debajo del piso
      {UINT64_MAX, 0, false},               // un tamaño declarado enorme no da la vuelta
  };
  for (const auto& c : casos) {
    auto r = lugar_en_la_cola(spool, c.bytes, c.piso);
    EXPECT_EQ(r.cabe, c.cabe) << c.bytes << " con piso " << c.piso;
    EXPECT_EQ(r.libre, libre);
  }
  EXPECT_FALSE(fs::exists(spool));  // mirar no crea nada
}
