#ifdef _WIN32

// La conversión de cada tramo con las páginas de códigos de Windows: el DCMTK compilado para
// Windows no trae conversor.

#include <windows.h>

#include <string>

#include "tomodia_zure/comun_windows.hpp"
#include "tomodia_zure/juegos_de_caracteres.hpp"

namespace zure::plataforma {

namespace {

UINT pagina_de_codigos(Codificacion c) {
  switch (c) {
    case Codificacion::latin1:
      return 28591;
    case Codificacion::latin2:
      return 28592;
    case Codificacion::latin3:
      return 28593;
    case Codificacion::latin4:
      return 28594;
    case Codificacion::cirilico:
      return 28595;
    case Codificacion::arabe:
      return 28596;
    case Codificacion::griego:
      return 28597;
    case Codificacion::hebreo:
      return 28598;
    case Codificacion::latin5:
      return 28599;
    case Codificacion::latin9:
      return 28605;
    case Codificacion::tailandes:
      return 874;  // Windows-874 contiene TIS 620
    case Codificacion::japones_euc:
      return 20932;
    case Codificacion::coreano_euc:
      return 51949;
    case Codificacion::chino_gb2312:
      return 936;  // GBK contiene GB 2312
    case Codificacion::chino_gbk:
      return 936;
    case Codificacion::gb18030:
      return 54936;
  }
  return 0;
}

}  // namespace

std::optional<std::string> utf8_desde(std::string_view bytes, Codificacion codificacion) {
  UINT pagina = pagina_de_codigos(codificacion);
  if (pagina == 0 || !IsValidCodePage(pagina)) return std::nullopt;
  if (bytes.empty()) return std::string();
  int largo = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(pagina, MB_ERR_INVALID_CHARS, bytes.data(), largo, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring ancho(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(pagina, MB_ERR_INVALID_CHARS, bytes.data(), largo, ancho.data(), n) != n)
    return std::nullopt;
  return windows::utf8_de_ancho(ancho);
}

}  // namespace zure::plataforma

#endif
