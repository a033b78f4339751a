// La conversión de cada tramo con el conversor de DCMTK (iconv en Debian).

#include <iterator>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofchrenc.h>

#include "tomodia_zure/juegos_de_caracteres.hpp"

namespace zure::plataforma {

namespace {

// En el orden de Codificacion.
constexpr const char* NOMBRES_ICONV[] = {"ISO-8859-1", "ISO-8859-2",  "ISO-8859-3", "ISO-8859-4",
                                         "ISO-8859-5", "ISO-8859-6",  "ISO-8859-7", "ISO-8859-8",
                                         "ISO-8859-9", "ISO-8859-15", "TIS-620",    "EUC-JP",
                                         "EUC-KR",     "GB2312",      "GBK",        "GB18030"};
static_assert(std::size(NOMBRES_ICONV) == static_cast<std::size_t>(Codificacion::gb18030) + 1);

}  // namespace

std::optional<std::string> utf8_desde(std::string_view bytes, Codificacion codificacion) {
  const char* nombre = NOMBRES_ICONV[static_cast<std::size_t>(codificacion)];
  // Un conversor por llamada: solo se llega aquí con texto que no es ASCII, unas pocas veces por
  // instancia, y así no se comparte entre hilos.
  OFCharacterEncoding conversor;
  if (conversor.selectEncoding(nombre, "UTF-8").bad()) return std::nullopt;
  OFString r;
  if (conversor.convertString(bytes.data(), bytes.size(), r).bad()) return std::nullopt;
  return std::string(r.c_str(), r.length());
}

}  // namespace zure::plataforma
