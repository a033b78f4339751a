#pragma once

// Piezas compartidas por los archivos del cliente de la nube; no es parte de su interfaz.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tomodia_zure/http.hpp"

namespace zure::_nube {

// "{base}/{ruta}" con una sola barra entre las dos.
std::string unir(std::string_view base, std::string_view ruta);

// Authorization y User-Agent de las llamadas con credencial.
std::vector<std::string> cabeceras_con_credencial(const std::string& api_key);

// El cuerpo como objeto JSON; nullopt si no lo es.
std::optional<nlohmann::json> objeto_json(const std::string& cuerpo);

// Texto de un campo de texto; vacío si falta o no es texto.
std::string texto_de(const nlohmann::json& objeto, const char* campo);

// Reemplaza en `texto` cada secreto (y su forma escapada) por "…".
std::string sin_secretos(std::string texto, const std::vector<std::string>& secretos);

// Los secretos que lleva una URL: su consulta entera y cada valor largo de la consulta.
std::vector<std::string> secretos_de_url(std::string_view url);

}  // namespace zure::_nube
