// La conversión de cada tramo con las páginas de códigos de Windows: el DCMTK compilado para
// Windows no trae conversor.

#include <windows.h>

#include <iterator>
#include <string>

#include "tomodia_zure/juegos_de_caracteres.hpp"
#include "tomodia_zure/plataforma/comun_windows.hpp"

namespace zure::plataforma {

namespace {

// En el orden de Codificacion. Windows-874 contiene TIS 620 y GBK (936) contiene GB 2312.
constexpr UINT PAGINAS[] = {28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598,
                            28599, 28605, 874,   20932, 51949, 936,   936,   54936};
static_assert(std::size(PAGINAS) == static_cast<std::size_t>(Codificacion::gb18030) + 1);

// Windows trae EUC-KR (51949) y GB 18030 (54936); Wine no. Donde faltan, la página que los
// contiene: UHC (949) tiene entero a EUC-KR, y GBK (936) tiene los caracteres de uno y dos bytes
// de GB 18030 (uno de cuatro bytes no vale en GBK y el texto va por el camino de lo que no se
// entiende).
UINT pagina_de(Codificacion codificacion) {
  UINT pagina = PAGINAS[static_cast<std::size_t>(codificacion)];
  if (IsValidCodePage(pagina)) return pagina;
  if (codificacion == Codificacion::coreano_euc) return 949;
  if (codificacion == Codificacion::gb18030) return 936;
  return pagina;
}

}  // namespace

std::optional<std::string> utf8_desde(std::string_view bytes, Codificacion codificacion) {
  UINT pagina = pagina_de(codificacion);
  if (!IsValidCodePage(pagina)) return std::nullopt;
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
