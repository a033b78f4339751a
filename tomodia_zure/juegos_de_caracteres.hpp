#pragma once

// Texto de los atributos DICOM en UTF-8 según el juego de caracteres que declara el conjunto de
// datos (Specific Character Set, con "\" entre valores cuando usa extensiones ISO 2022). Aquí se
// entienden los términos de DICOM y las secuencias de escape; pasar cada tramo de su codificación
// a UTF-8 es cosa de cada sistema (juegos_de_caracteres_posix.cpp, _windows.cpp). Solo biblioteca
// estándar.

#include <optional>
#include <string>
#include <string_view>

namespace zure {

// Las codificaciones en que DICOM escribe texto, además de ASCII y UTF-8. Los conjuntos de dos
// bytes de ISO 2022 llegan a la costura ya en su forma EUC.
enum class Codificacion {
  latin1,        // ISO 8859-1
  latin2,        // ISO 8859-2
  latin3,        // ISO 8859-3
  latin4,        // ISO 8859-4
  cirilico,      // ISO 8859-5
  arabe,         // ISO 8859-6
  griego,        // ISO 8859-7
  hebreo,        // ISO 8859-8
  latin5,        // ISO 8859-9
  latin9,        // ISO 8859-15
  tailandes,     // TIS 620
  japones_euc,   // EUC-JP: JIS X 0208 y JIS X 0212
  coreano_euc,   // EUC-KR: KS X 1001
  chino_gb2312,  // EUC-CN: GB 2312
  chino_gbk,     // GBK
  gb18030,       // GB 18030
};

// El valor de un atributo de texto (sus bytes tal como vienen, con "\" entre valores) en UTF-8
// válido, según `juego`, el valor de Specific Character Set (vacío si el conjunto no lo trae). En
// un nombre de persona cada "^" y cada "=" vuelven al juego inicial, como pide DICOM. Si no hay
// juego, si no se conoce o si los bytes no valen en él, se toman como UTF-8 cuando lo son y si
// no como Latin-1: nunca falla. Los caracteres de control (un salto de línea dentro de un nombre,
// un escape que quedó sin entender) se quitan: el texto va a una línea de la ficha, del
// log o de la consola.
std::string texto_en_utf8(std::string_view bytes, std::string_view juego, bool nombre_de_persona);

// Sin juego declarado: los bytes si ya son UTF-8, si no leídos como Latin-1; sin caracteres de
// control.
std::string utf8_o_latin1(std::string_view bytes);

// Los bytes leídos como Windows-1252 (lo que guarda como "ANSI" el Bloc de notas de un Windows en
// castellano): como Latin-1, salvo 0x80 a 0x9F, que son €, comillas tipográficas, guiones…; los
// cinco que no tienen carácter quedan como sus puntos de código. Nunca falla; no quita nada.
std::string utf8_desde_windows_1252(std::string_view bytes);

namespace plataforma {

// La costura de cada sistema: los bytes, en esa codificación, en UTF-8; nullopt si el sistema no
// la tiene o si los bytes no valen en ella.
std::optional<std::string> utf8_desde(std::string_view bytes, Codificacion codificacion);

}  // namespace plataforma

}  // namespace zure
