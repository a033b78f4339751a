# Avisos como errores solo para el código propio: las bibliotecas de terceros
# entran como SYSTEM y no cuentan.
add_library(tomodia_avisos INTERFACE)
target_compile_options(tomodia_avisos INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Werror
  # GCC 12 da falsos positivos de -Wrestrict dentro de std::string (PR 105651).
  -Wno-restrict)

if(TOMODIA_SANITIZAR)
  # Con los sanitizadores GCC 12 ve valores "quizá sin iniciar" dentro de libstdc++ (std::regex,
  # std::function) que no lo están.
  target_compile_options(tomodia_avisos INTERFACE -Wno-maybe-uninitialized)
  set(_banderas -fsanitize=${TOMODIA_SANITIZAR} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_banderas})
  add_link_options(${_banderas})
endif()
