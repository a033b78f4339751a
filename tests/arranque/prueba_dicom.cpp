/*
 * Exercises header reading by writing small DICOM files in several encodings and reading them back
 * with leer_cabecera, then checking the values against those put in. Further tests cover files
 * that are not DICOM, the lookup of transfer syntaxes by UID, and the display form of patient
 * names.
 */
#include <gtest/gtest.h>

#include "comun/dicom_prueba.hpp"
#include "comun/utilidades.hpp"
#include "tomodia_zure/dicom.hpp"

using namespace zure;
using namespace prueba;

TEST(Cabecera, SeLeeEnCadaFormaDeArchivo) {
  CarpetaTemporal t;
  struct Caso {
    const char* nombre;
    Sintaxis sintaxis;
    bool meta;
    bool preambulo;
    // Empty for the file without meta information, since that is where the transfer syntax UID is
    // stored.
    std::string uid_sintaxis;
  };
  const Caso casos[] = {
      {"explícita", Sintaxis::explicita, true, true, "1.2.840.10008.1.2.1"},
      {"implícita", Sintaxis::implicita, true, true, "1.2.840.10008.1.2"},
      {"big endian", Sintaxis::big_endian, true, true, "1.2.840.10008.1.2.2"},
      {"deflate", Sintaxis::deflate, true, true, "1.2.840.10008.1.2.1.99"},
      {"JPEG-LS", Sintaxis::jpeg_ls, true, true, "1.2.840.10008.1.2.4.80"},
      {"RLE", Sintaxis::rle, true, true, "1.2.840.10008.1.2.5"},
      {"JPEG 2000", Sintaxis::jpeg2000, true, true, "1.2.840.10008.1.2.4.90"},
      {"sin preámbulo", Sintaxis::explicita, true, false, "1.2.840.10008.1.2.1"},
      {"sin meta", Sintaxis::implicita, false, true, ""},
  };
  int n = 0;
  for (const auto& c : casos) {
    Instancia i;
    i.estudio = uid_nuevo();
    i.instancia = uid_nuevo();
    i.sintaxis = c.sintaxis;
    i.meta = c.meta;
    i.preambulo = c.preambulo;
    i.extra["Manufacturer"] = "ACME";
    // The counter gives each case its own file, as all share one temporary folder.
    auto ruta = crear_dicom(t / (std::to_string(++n) + ".dcm"), i);
    auto cab = leer_cabecera(ruta);
    ASSERT_TRUE(cab) << c.nombre;
    EXPECT_EQ(cab->valor("StudyInstanceUID"), i.estudio) << c.nombre;
    EXPECT_EQ(cab->valor("SOPInstanceUID"), i.instancia) << c.nombre;
    EXPECT_EQ(cab->valor("PatientName"), "PEREZ^JUAN") << c.nombre;
    EXPECT_EQ(cab->valor("Manufacturer"), "ACME") << c.nombre;
    EXPECT_EQ(cab->sintaxis(), c.uid_sintaxis) << c.nombre;
    // The test never sets this tag, so it must read as no value.
    EXPECT_FALSE(cab->texto("StudyDescription")) << c.nombre;
  }
}

TEST(Cabecera, NoDicomDaNada) {
  CarpetaTemporal t;
  // Long enough to hold the 128-byte preamble and the DICM mark, so the content has to be what
  // rejects it; the empty file covers the short case.
  escribir(t / "x.dcm", std::string(1000, 'x'));
  escribir(t / "vacio.dcm", "");
  EXPECT_FALSE(leer_cabecera(t / "x.dcm"));
  EXPECT_FALSE(leer_cabecera(t / "vacio.dcm"));
  EXPECT_FALSE(leer_cabecera(t / "no-existe.dcm"));
}

TEST(Cabecera, NombresDeSintaxisRegistrados) {
  EXPECT_EQ(nombre_de_sintaxis("1.2.840.10008.1.2.1"), "Explicit VR Little Endian");
  EXPECT_EQ(nombre_de_sintaxis("1.2.840.10008.1.2.4.80"), "JPEG-LS Lossless Image Compression");
  EXPECT_TRUE(sintaxis_encapsulada("1.2.840.10008.1.2.4.90"));
  EXPECT_TRUE(sintaxis_encapsulada("1.2.840.10008.1.2.4.201"));
  // Deflate compresses the whole data set, not the pixel data in fragments, so it is not
  // encapsulated. An unknown UID gives false as well.
  EXPECT_FALSE(sintaxis_encapsulada("1.2.840.10008.1.2.1.99"));
  EXPECT_FALSE(sintaxis_encapsulada("1.2.3.4"));
  EXPECT_TRUE(diccionario_dicom_cargado());
}

TEST(NombreDePaciente, OrdenDeLaClinica) {
  struct Caso {
    std::optional<std::string_view> valor;
    std::string esperado;
  };
  // Family name, comma, then given and middle names; the prefix DR is dropped. With one part
  // missing there is no comma. After "=", the second group only has its ^ turned into a space.
  const Caso casos[] = {
      {"PEREZ^JUAN^CARLOS^DR^", "PEREZ, JUAN CARLOS"},
      {"^JUAN", "JUAN"},
      {"PEREZ^^^", "PEREZ"},
      {"", ""},
      {std::nullopt, ""},
      {" PEREZ ^ JUAN ", "PEREZ, JUAN"},
      {"Yamada^Tarou=山田^太郎", "Yamada, Tarou=山田 太郎"},
  };
  for (const auto& c : casos) EXPECT_EQ(nombre_de_paciente(c.valor), c.esperado);
}
