/*
 * The banner and information functions here print nothing; those that return a value return an
 * empty one.
 */
#include "tomodia_zure/registro.hpp"

namespace zure {

const std::string_view LOGO = "\n";

std::string texto_cabecera(std::string_view, int, std::string_view, const std::vector<std::string>&) {
  return {};
}

void cabecera(std::string_view, int, std::string_view) {}

std::vector<std::string> ips_locales() { return {}; }

void mostrar_info(const std::filesystem::path&) {}

}  // namespace zure
