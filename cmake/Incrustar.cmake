# tomodia_incrustar(SALIDA ARCHIVO SIMBOLO): escribe en SALIDA un .cpp con los bytes de ARCHIVO como
# `extern const unsigned char SIMBOLO[]` y su largo en `extern const std::size_t SIMBOLO_bytes`,
# dentro de zure::interfaz. Se rehace cuando ARCHIVO cambia.
function(tomodia_incrustar salida archivo simbolo)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${archivo}")
  file(READ "${archivo}" hex HEX)
  file(SIZE "${archivo}" largo)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(CONFIGURE OUTPUT "${salida}" CONTENT "// Generado por cmake/Incrustar.cmake desde ${archivo}.
#include <cstddef>
namespace zure::interfaz {
extern const unsigned char ${simbolo}[];
extern const std::size_t ${simbolo}_bytes;
const unsigned char ${simbolo}[] = {
${bytes}
};
const std::size_t ${simbolo}_bytes = ${largo};
}  // namespace zure::interfaz
" @ONLY)
endfunction()
