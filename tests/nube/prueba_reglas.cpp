// Reglas del cliente que no necesitan red: clasificación, registro del examen, progreso.

#include <gtest/gtest.h>

#include <sstream>

#include "comun/dicom_prueba.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/nube/nube.hpp"

using namespace zure;
using namespace prueba;

// Checks the rules that turn raw input into what the client sends or reports: server errors, birth
// dates, the exam record, upload progress and web addresses. Most tests walk a table whose rows
// pair an input with its expected result. The exam test goes further and writes DICOM files to a
// temporary folder, reads their headers back and builds the record from them. The progress test
// reads the global EST, so it resets it first.
TEST(Clasificar, CadaFilaDeLaTabla) {
  const std::string largo(500, 'x');
  const std::string cuenta =
      "Se desconectó desde Tomodia → Ajustes → Dispositivos. Hay que volver a vincular el equipo.";
  const std::string estudio = "Es algo de este estudio en particular, no de la conexión.";
  // permanente and global are separate: 401, 402 and 403 set both, 400, 413 and 422 set only
  // permanente, and the remaining statuses set neither and carry no advice. largo has 500
  // characters so that both cuts show: 120 for a 422 and 160 for a 503.
  struct Caso {
    int status;
    std::string texto;
    std::string mensaje;
    bool permanente, global;
    std::string consejo;
  } casos[] = {
      {401, "x", "la cuenta rechazó a este equipo (401)", true, true, cuenta},
      {403, "x", "la cuenta rechazó a este equipo (403)", true, true, cuenta},
      {402, "x", "la cuenta no tiene espacio (402)", true, true,
       "Hay que liberar espacio o ampliar el plan en Tomodia. Los exámenes quedan en la cola, no "
       "se pierden."},
      {413, "x", "el examen es más grande de lo que acepta el servidor (413)", true, false,
       "Este estudio no va a entrar por más que se reintente."},
      {400, "falta name", "el servidor no entendió este examen (400): falta name", true, false,
       estudio},
      {422, largo, "el servidor no entendió este examen (422): " + largo.substr(0, 120), true,
       false, estudio},
      // Se cuentan caracteres, no bytes.
      {422, std::string(130, 'n') + "ñ",
       "el servidor no entendió este examen (422): " + std::string(120, 'n'), true, false, estudio},
      {503, largo, "503: " + largo.substr(0, 160), false, false, ""},
      {500, "", "500: ", false, false, ""},
      {404, "no existe", "404: no existe", false, false, ""},
  };
  for (const auto& c : casos) {
    auto e = clasificar(c.status, c.texto);
    EXPECT_EQ(e.what(), c.mensaje) << c.status;
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.permanente, c.permanente) << c.status;
    EXPECT_EQ(e.global_, c.global) << c.status;
    EXPECT_EQ(e.consejo, c.consejo) << c.status;
  }
}

TEST(FechaDeNacimiento, OchoDigitosEnRango) {
  // After trimming, the value must be eight digits with year 1900 to 2100, month 1 to 12 and day 1
  // to 31; otherwise the result is empty. The day is not checked against its month, so 20200231
  // gives 2020-02-31.
  struct Caso {
    std::optional<std::string_view> valor;
    std::string esperada;
  } casos[] = {
      {"19850101", "1985-01-01"},
      {" 19850101 ", "1985-01-01"},
      {"20200231", "2020-02-31"},
      {"21001231", "2100-12-31"},
      {"19000101", "1900-01-01"},
      {"18991231", ""},
      {"21010101", ""},
      {"19851301", ""},
      {"19850001", ""},
      {"19850132", ""},
      {"19850100", ""},
      {"1985-01-01", ""},
      {"1985010", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : casos)
    EXPECT_EQ(fecha_de_nacimiento(c.valor), c.esperada) << c.valor.value_or("(ausente)");
}

TEST(DatosDelExamen, CamposEnOrdenYOpcionales) {
  CarpetaTemporal t;
  const std::string desc250(250, 'd');
  // claves holds the exact keys in order, so it also proves which ones are left out. patient_name
  // and patient_id are present even when empty. In "solo fecha" the birth date 18991231 is out of
  // range, so birth_date is missing. A description of 250 characters stays whole in name but is
  // cut to 200 in reason.
  struct Caso {
    const char* nombre;
    std::map<std::string, std::string> extra;
    bool con_uid;
    std::string paciente;
    std::vector<std::string> claves;
    std::string name;
    std::optional<std::string> reason, birth;
  } casos[] = {
      {"sin descripción ni fecha",
       {},
       false,
       "",
       {"name", "exam_type", "patient_name", "patient_id", "upload_mode", "zip_size_bytes"},
       "CBCT",
       {},
       {}},
      {"completo",
       {{"StudyDescription", " Maxilar "},
        {"StudyDate", "20240105"},
        {"PatientID", " 77 "},
        {"PatientBirthDate", "19850101"}},
       true,
       "PEREZ^JUAN",
       {"name", "exam_type", "patient_name", "patient_id", "upload_mode", "zip_size_bytes",
        "source_study_uid", "birth_date", "reason"},
       "Maxilar 20240105",
       "Maxilar",
       "1985-01-01"},
      {"solo fecha",
       {{"StudyDate", "20240105"}, {"PatientBirthDate", "18991231"}},
       true,
       "",
       {"name", "exam_type", "patient_name", "patient_id", "upload_mode", "zip_size_bytes",
        "source_study_uid"},
       "CBCT 20240105",
       {},
       {}},
      {"descripción larga",
       {{"StudyDescription", desc250}},
       false,
       "",
       {"name", "exam_type", "patient_name", "patient_id", "upload_mode", "zip_size_bytes",
        "reason"},
       desc250,
       desc250.substr(0, 200),
       {}},
  };
  // n goes up only when the file is named, so the first and third cases are written with meta and
  // the other two without, as 1.dcm to 4.dcm.
  int n = 0;
  for (const auto& c : casos) {
    Instancia i;
    i.estudio = c.con_uid ? uid_nuevo() : "";
    i.instancia = uid_nuevo();
    i.paciente = c.paciente;
    i.extra = c.extra;
    // Sin meta ni preámbulo, como los que copia la entrada por carpeta.
    i.meta = (n % 2) == 0;
    auto ruta = crear_dicom(t / (std::to_string(++n) + ".dcm"), i);
    auto cab = leer_cabecera(ruta);
    ASSERT_TRUE(cab) << c.nombre;
    auto r = datos_del_examen(*cab, 1234);
    std::vector<std::string> claves;
    // The keys are gathered before any r["..."] below, because operator[] on a JSON object that is
    // not const adds a missing key. For the same reason the optional fields are read only where
    // the case expects them.
    for (auto it = r.begin(); it != r.end(); ++it) claves.push_back(it.key());
    EXPECT_EQ(claves, c.claves) << c.nombre;
    EXPECT_EQ(r["name"], c.name) << c.nombre;
    EXPECT_EQ(r["exam_type"], "cbct");
    EXPECT_EQ(r["upload_mode"], "zip");
    EXPECT_EQ(r["zip_size_bytes"], 1234);
    EXPECT_EQ(r["patient_name"], c.paciente.empty() ? "" : "PEREZ, JUAN") << c.nombre;
    if (c.con_uid) {
      EXPECT_EQ(r["source_study_uid"], i.estudio);
    }
    if (c.reason) {
      EXPECT_EQ(r["reason"], *c.reason) << c.nombre;
    }
    if (c.birth) {
      EXPECT_EQ(r["birth_date"], *c.birth) << c.nombre;
    }
    EXPECT_EQ(r["patient_id"], c.extra.count("PatientID") ? "77" : "") << c.nombre;
  }
}

TEST(LectorConProgreso, PublicaLaFraccionSinPasarDeUno) {
  EST.volver_al_inicio();
  // El archivo creció después de tomar su tamaño: 300 bytes para un total de 200.
  std::istringstream datos(std::string(300, 'z'));
  LectorConProgreso lector(datos, 200, "1.2.3");
  EXPECT_EQ(lector.largo(), 200u);
  char b[100];
  std::vector<double> fracciones;
  // Each read takes up to 100 bytes, so the fractions are 100/200 = 0.5, 200/200 = 1.0 and 300/200
  // = 1.5, which is capped at 1.0. The fourth read returns 0 and ends the loop.
  while (std::size_t k = lector.leer(b, sizeof b)) {
    (void)k;
    auto a = EST.actividad();
    ASSERT_TRUE(a && a->fraccion);
    EXPECT_EQ(a->estudio, "1.2.3");
    EXPECT_EQ(a->fase, "subiendo");
    fracciones.push_back(*a->fraccion);
  }
  EXPECT_EQ(fracciones, (std::vector<double>{0.5, 1.0, 1.0}));

  // Un archivo vacío cuenta con total 1: nada de dividir por cero.
  std::istringstream vacio;
  LectorConProgreso nada(vacio, 0, "x");
  EXPECT_EQ(nada.largo(), 1u);
  EXPECT_EQ(nada.leer(b, sizeof b), 0u);

  // Uno que se achicó no termina en silencio: el servidor esperaría el resto.
  std::istringstream corto(std::string(50, 'c'));
  LectorConProgreso achicado(corto, 200, "x");
  EXPECT_EQ(achicado.leer(b, sizeof b), 50u);
  // The first read hands over the 50 bytes there are. Only the next one, at the end of the data
  // with 150 bytes still owed, throws.
  EXPECT_THROW(achicado.leer(b, sizeof b), std::runtime_error);
}

TEST(Vinculacion, BaseWebYDireccion) {
  // "/api/v1" is removed wherever it appears, not only at the end: the second row keeps its final
  // slash and the last row loses both copies. A URL without it passes unchanged.
  struct Caso {
    std::string api_url, web;
  } casos[] = {
      {"https://tomodia.com/api/v1", "https://tomodia.com"},
      {"https://tomodia.com/api/v1/", "https://tomodia.com/"},
      {"https://127.0.0.1:8443/otra/api", "https://127.0.0.1:8443/otra/api"},
      {"https://x.test/api/v1/api/v1", "https://x.test"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(web_de(c.api_url), c.web) << c.api_url;
    EXPECT_EQ(url_de_vinculacion(c.api_url), c.web + "/api/dispositivos/vincular") << c.api_url;
  }
}

TEST(NombreDelPc, ElDelAnfitrionCortadoA40) {
  auto n = _nombre_del_pc();
  // The name depends on the machine that runs the test, so only its limits can be checked.
  EXPECT_LE(n.size(), 40u);
  EXPECT_FALSE(n.empty());
}
