#include <gtest/gtest.h>

#include "tomodia_zure/texto.hpp"

using namespace zure;

TEST(Texto, AnchoVisibleCuentaPuntosDeCodigoSinEscapes) {
  struct Caso {
    const char* nombre;
    std::string texto;
    std::size_t ancho;
  };
  const Caso casos[] = {
      {"ascii", "abc", 3},
      {"flecha", "→", 1},
      {"punto medio y esquina", "·╭", 2},
      {"con color", "\x1b[92mTOMODIA\x1b[0m", 7},
      {"color compuesto", "\x1b[1;31m✗\x1b[0m x", 3},
      {"vacío", "", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(ancho_visible(c.texto), c.ancho) << c.nombre;
}

TEST(Texto, MinusculasIncluyeMayusculasAcentuadas) {
  EXPECT_EQ(minusculas("SÍ"), "sí");
  EXPECT_EQ(minusculas("ÁÉÍÓÚÑÜ"), "áéíóúñü");
  EXPECT_EQ(minusculas("Carpeta"), "carpeta");
  // × sits among the uppercase letters as C3 97, and the shift of 0x20 that lowers its neighbours
  // would turn it into ÷ (C3 B7).
  EXPECT_EQ(minusculas("×"), "×");
}

TEST(Texto, DividirLineasAceptaLosTresFinales) {
  // "\r\n" has to count as one ending, or an empty line would appear between "b" and "c".
  EXPECT_EQ(dividir_lineas("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(dividir_lineas("a\r\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(dividir_lineas("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(dividir_lineas("").empty());
}

TEST(Texto, Utf8Valido) {
  EXPECT_TRUE(es_utf8_valido("año → ✓"));
  // C3 announces a second byte that never comes.
  EXPECT_FALSE(es_utf8_valido("\xC3"));
  EXPECT_FALSE(es_utf8_valido("a\xFF"));
  EXPECT_FALSE(es_utf8_valido("\xC0\xAF"));      // forma larga
  EXPECT_FALSE(es_utf8_valido("\xED\xA0\x80"));  // sustituto
}

TEST(Texto, PrimerosCaracteresNoPartePuntosDeCodigo) {
  // ñ takes two bytes, so two characters here are three bytes; cutting at two bytes would leave
  // only "ñ".
  EXPECT_EQ(primeros_caracteres("ñandú", 2), "ña");
  EXPECT_EQ(primeros_caracteres("ab", 5), "ab");
}

TEST(Texto, SinColoresQuitaDesdeElEscHastaLaM) {
  // Texto → lo que queda.
  const std::pair<std::string, std::string> casos[] = {
      {"\x1b[92m✓ subido — 412 archivos\x1b[0m", "✓ subido — 412 archivos"},  // línea del motor
      {"  a \x1b[1;31m✗\x1b[0m b", "  a ✗ b"},                                // en medio
      {"queda esto\x1b[31", "queda esto"},  // sin "m" después, hasta el final
      {"x\x1b", "x"},
      {"\x1b[ hasta la m: resto", ": resto"},  // la primera "m" cierra, aunque esté lejos
      {"nada que quitar", "nada que quitar"},
      {"", ""},
  };
  for (const auto& [texto, limpio] : casos) EXPECT_EQ(sin_colores(texto), limpio) << texto;
}

// Un texto de afuera nunca arma una línea ni mueve la terminal: cada control se ve escapado.
TEST(Texto, TextoAjenoEscapaControlesYCorta) {
  const std::pair<std::string, std::string> casos[] = {
      {"CBCT1", "CBCT1"},
      {"\x1b[2JCBCT", "\\x1b[2JCBCT"},
      {"1.2.3\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO",
       "1.2.3\\n2027-01-04 08:00:00,000  INFO    ✓ subido: FALSO"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\x7f"
       "b",
       "a\\x7fb"},
      {"a\xc2\x85"
       "b",
       "a\\u0085b"},  // NEL, un salto de línea de C1
      {"a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},  // separador de línea
      {"archivo\xe2\x80\xae"
       "fdp.dcm",
       "archivo\\u202efdp.dcm"},  // invierte la dirección
      {"Pérez", "Pérez"},
      {"a\xff"
       "b\xc3",
       "a\\xffb\\xc3"},                            // bytes que no son UTF-8
      {"C:\\Export\\a.dcm", "C:\\Export\\a.dcm"},  // las barras de Windows quedan
  };
  for (const auto& [texto, visto] : casos) EXPECT_EQ(texto_ajeno(texto), visto) << visto;
  EXPECT_EQ(texto_ajeno(std::string(300, 'x'), 10), std::string(10, 'x') + "…");
  EXPECT_EQ(texto_ajeno("ñññ", 2), "ññ…");
  EXPECT_EQ(texto_ajeno("abc", 3), "abc");

  // La línea entera: los colores del programa pasan, cualquier otro escape no.
  EXPECT_EQ(linea_segura("\x1b[33m  ⚠ aviso\x1b[0m"), "\x1b[33m  ⚠ aviso\x1b[0m");
  EXPECT_EQ(linea_segura("\x1b[2J\x1b]0;titulo\x07x\ny"), "\\x1b[2J\\x1b]0;titulo\\x07x\\ny");
  EXPECT_EQ(linea_segura(std::string(100, 'x'), 10), std::string(10, 'x') + "…");
}
