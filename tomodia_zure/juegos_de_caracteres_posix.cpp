#ifndef _WIN32

// La conversión de cada tramo con el conversor de DCMTK (iconv en Debian).

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofchrenc.h>

#include "tomodia_zure/juegos_de_caracteres.hpp"

namespace zure::plataforma {

namespace {

const char* nombre_iconv(Codificacion c) {
  switch (c) {
    case Codificacion::latin1:
      return "ISO-8859-1";
    case Codificacion::latin2:
      return "ISO-8859-2";
    case Codificacion::latin3:
      return "ISO-8859-3";
    case Codificacion::latin4:
      return "ISO-8859-4";
    case Codificacion::cirilico:
      return "ISO-8859-5";
    case Codificacion::arabe:
      return "ISO-8859-6";
    case Codificacion::griego:
      return "ISO-8859-7";
    case Codificacion::hebreo:
      return "ISO-8859-8";
    case Codificacion::latin5:
      return "ISO-8859-9";
    case Codificacion::latin9:
      return "ISO-8859-15";
    case Codificacion::tailandes:
      return "TIS-620";
    case Codificacion::japones_euc:
      return "EUC-JP";
    case Codificacion::coreano_euc:
      return "EUC-KR";
    case Codificacion::chino_gb2312:
      return "GB2312";
    case Codificacion::chino_gbk:
      return "GBK";
    case Codificacion::gb18030:
      return "GB18030";
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> utf8_desde(std::string_view bytes, Codificacion codificacion) {
  const char* nombre = nombre_iconv(codificacion);
  if (nombre == nullptr) return std::nullopt;
  // Un conversor por llamada: solo se llega aquí con texto que no es ASCII, unas pocas veces por
  // instancia, y así no se comparte entre hilos.
  OFCharacterEncoding conversor;
  if (conversor.selectEncoding(nombre, "UTF-8").bad()) return std::nullopt;
  OFString r;
  if (conversor.convertString(bytes.data(), bytes.size(), r).bad()) return std::nullopt;
  return std::string(r.c_str(), r.length());
}

}  // namespace zure::plataforma

#endif
