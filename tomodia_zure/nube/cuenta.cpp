// La cuenta dueña de la credencial, la desvinculación y el nombre del PC.

#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/nube/nube.hpp"
#include "tomodia_zure/nube/nube_interno.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

using namespace _nube;

namespace {

// Consulting and unlinking share the address, credential and time limit built here; the method
// alone tells them apart, "GET" to read the account and "DELETE" to unlink.
http::Peticion peticion_de_cuenta(const char* metodo, const std::string& api_key,
                                  const std::string& api_url) {
  http::Peticion p;
  p.metodo = metodo;
  p.url = unir(api_url, "zure/cuenta");
  p.cabeceras = cabeceras_con_credencial(api_key);
  p.limite = limites_de_nube().cuenta;
  return p;
}

}  // namespace

// The result has three readings: the server's JSON object, an object holding only "revocada", or
// nullopt when nothing could be learned. Nullopt covers network failures and odd replies, so a
// caller must not take it as a revoked link.
std::optional<nlohmann::json> consultar_cuenta(const std::string& api_key,
                                               const std::string& api_url) {
  if (api_key.empty()) return std::nullopt;
  try {
    auto r = http::pedir(peticion_de_cuenta("GET", api_key, api_url));
    if (r.status == 200) {
      if (auto j = objeto_json(r.cuerpo)) return j;
      log().debug(
          "cuenta: respuesta no es JSON: el servidor contestó algo que no es un objeto JSON");
      return std::nullopt;
    }
    log().debug("cuenta: el servidor respondió " + std::to_string(r.status));
    // 401 and 403 are definite answers about the credential, so they become a value instead of
    // joining the unknown cases; a 500 stays nullopt.
    if (r.status == 401 || r.status == 403) return nlohmann::json{{"revocada", true}};
    return std::nullopt;
  } catch (const http::ErrorDeRed& e) {
    log().debug("cuenta: " + e.tipo() + ": " + e.what());
  } catch (const std::exception& e) {
    log().debug(std::string("cuenta: falla: ") + e.what());
  } catch (...) {
    log().debug("cuenta: falla sin texto");
  }
  return std::nullopt;
}

Desvinculo desvincular(const std::string& api_key, const std::string& api_url) {
  // Without a credential there is nothing to unlink, so this succeeds with no request.
  if (api_key.empty()) return {true, {}};
  try {
    auto r = http::pedir(peticion_de_cuenta("DELETE", api_key, api_url));
    // A refused credential counts as success, since the link being removed no longer works.
    if (r.status == 200 || r.status == 401 || r.status == 403) return {true, {}};
    return {false, "el servidor respondió " + std::to_string(r.status)};
  } catch (const http::ErrorDeRed& e) {
    return {false, e.tipo()};
  } catch (const Interrumpido&) {
    return {false, "interrumpido"};
  } catch (...) {
    return {false, "falla de red"};
  }
}

std::string _nombre_del_pc() {
  return primeros_caracteres(plataforma::nombre_de_host(), 40);
}

}  // namespace zure
