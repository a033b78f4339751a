#pragma once

#include <string_view>

namespace zure {

// El número sale de project() en CMakeLists.txt, el único lugar donde se escribe: version.cpp se
// genera al configurar, y el mismo número llega al recurso de Windows, al instalador y al
// manifiesto que se publica.
extern const std::string_view VERSION;
inline constexpr std::string_view NOMBRE_PROGRAMA = "Tomodia Vavo";

}  // namespace zure
