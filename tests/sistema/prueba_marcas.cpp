/*
 * Checks the rows of MARCAS and the two lookups by id, por_id and hay_carpeta. The first test
 * fixes the order and the deciding fields of the rows, the second the form of their texts, and the
 * last two feed both lookups good and bad ids. The por_id cases point at rows 1 and 7, so they
 * lean on the order fixed by the first test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "marcas/marcas.hpp"
#include "tomodia_zure/texto.hpp"

using namespace zure::marcas;

TEST(Marcas, OchoFilasEnOrdenConSusCamposDecisivos) {
  struct Fila {
    std::string_view id, via, carpeta;
    std::size_t modelos;
    bool con_nota_version;
  };
  const Fila filas[] = {
      {"carestream", "dicom", "export", 6, true}, {"sirona", "dicom", "no", 6, true},
      {"dexis", "dicom", "no", 6, true},          {"morita", "dicom", "no", 5, true},
      {"planmeca", "dicom", "export", 8, true},   {"vatech", "dicom", "no", 6, true},
      {"newtom", "carpeta", "export", 6, false},  {"otra", "carpeta", "export", 0, false},
  };
  // Stops the test here on a mismatch: the loop indexes filas up to the size of MARCAS, and an
  // extra row would read past its end.
  ASSERT_EQ(MARCAS.size(), std::size(filas));
  for (std::size_t i = 0; i < MARCAS.size(); ++i) {
    const Marca& m = MARCAS[i];
    SCOPED_TRACE(std::string(filas[i].id));
    EXPECT_EQ(m.id, filas[i].id);
    EXPECT_EQ(m.via, filas[i].via);
    EXPECT_EQ(m.carpeta, filas[i].carpeta);
    EXPECT_EQ(m.modelos_lista.size(), filas[i].modelos);
    EXPECT_EQ(!m.nota_version.empty(), filas[i].con_nota_version);
  }
}

TEST(Marcas, TextosBienFormados) {
  // Besides empty and invalid UTF-8, this rejects blanks at either end, because trimming must
  // leave the text unchanged.
  auto limpio = [](std::string_view t) {
    return !t.empty() && zure::es_utf8_valido(t) && zure::recortar(t) == t;
  };
  std::set<std::string_view> ids;
  for (const Marca& m : MARCAS) {
    SCOPED_TRACE(std::string(m.id));
    EXPECT_TRUE(ids.insert(m.id).second) << "id repetido";
    // Digits and hyphens fail too, as does each byte of a UTF-8 accented letter.
    for (char c : m.id) EXPECT_TRUE(c >= 'a' && c <= 'z') << "id fuera de ASCII en minúsculas";
    for (std::string_view t : {m.nombre, m.modelos, m.ojo, m.carpeta_nota}) EXPECT_TRUE(limpio(t));
    if (!m.nota_version.empty()) {
      EXPECT_TRUE(limpio(m.nota_version));
    }
    EXPECT_GE(m.pasos.size(), 2u);
    EXPECT_LE(m.pasos.size(), 4u);
    for (std::string_view p : m.pasos) EXPECT_TRUE(limpio(p)) << p;
    for (std::string_view mod : m.modelos_lista) EXPECT_TRUE(limpio(mod)) << mod;
  }
}

TEST(Marcas, PorIdDistingueMayusculasYNoRecorta) {
  struct Caso {
    const char* nombre;
    std::string_view ident;
    // Compared by address: por_id has to return the row inside MARCAS, not a copy, and nullptr
    // when nothing matches.
    const Marca* fila;
  };
  const Caso casos[] = {
      {"exacto", "sirona", &MARCAS[1]},
      {"la última", "otra", &MARCAS[7]},
      {"vacío", "", nullptr},
      {"con mayúscula inicial", "Sirona", nullptr},
      {"en mayúsculas", "SIRONA", nullptr},
      {"con blanco", " sirona", nullptr},
      {"desconocido", "siemens", nullptr},
  };
  for (const auto& c : casos) EXPECT_EQ(por_id(c.ident), c.fila) << c.nombre;
}

TEST(Marcas, HayCarpetaSoloDondeElSoftwareExporta) {
  struct Caso {
    std::string_view ident;
    bool hay;
  };
  // carestream and planmeca have a folder although their via is "dicom", so the expected answer
  // goes with the "export" value of carpeta, not with via.
  const Caso casos[] = {
      {"carestream", true},   {"planmeca", true}, {"newtom", true},  {"otra", true},
      {"sirona", false},      {"dexis", false},   {"morita", false}, {"vatech", false},
      {"desconocida", false}, {"", false},        {"Otra", false},
  };
  for (const auto& c : casos) EXPECT_EQ(hay_carpeta(c.ident), c.hay) << c.ident;
}
