// La vinculación por código: el PC pide un código, la persona lo confirma en el navegador con
// su cuenta abierta, y el PC recibe su credencial sin que nadie escriba la contraseña en él.

#include <thread>

#include "tomodia_zure/nube/nube.hpp"
#include "tomodia_zure/nube/nube_interno.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

using namespace _nube;
using nlohmann::json;

namespace {

const std::string NO_SE_ENTIENDE =
    "Tomodia contestó algo que no se entiende. Puede haber un portal de wifi o un proxy "
    "respondiendo en su lugar.";
const std::string PERDIDA = "Se perdió la conexión con Tomodia. Se sigue intentando…";
const std::string VENCIDO = "El código venció. Vuelve a intentarlo.";

// Un campo como texto: los números también, la ausencia y null como vacío.
std::string como_texto(const json& objeto, const char* campo) {
  // A code sent as the number 482913 comes back as "482913"; any other non-text value comes back
  // as its JSON text.
  auto it = objeto.find(campo);
  if (it == objeto.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// 404 is tested first because it has its own cause; then 503, for example, takes the server branch
// and 403 the last one.
std::string texto_de_rechazo(long status, const std::string& cuerpo) {
  std::string s = std::to_string(status);
  std::string texto;
  if (status == 404)
    texto =
        "Esta versión de Tomodia todavía no tiene la conexión por código (404). Hay que "
        "publicar la web con la función de vincular dispositivos.";
  else if (status >= 500)
    texto = "Tomodia falló al crear el código (" + s +
            "). Suele ser que a la base de datos le falta la tabla device_links: hay que correr "
            "la migración.";
  else
    texto = "Tomodia rechazó la petición (" + s + ").";
  std::string detalle;
  // A JSON object without "error" adds no detail; a body that is not an object, such as a proxy's
  // HTML page, is quoted itself, trimmed and cut to VINCULO_DETALLE.
  if (auto j = objeto_json(cuerpo))
    detalle = primeros_caracteres(como_texto(*j, "error"), VINCULO_DETALLE);
  else
    detalle = primeros_caracteres(recortar(cuerpo), VINCULO_DETALLE);
  if (!detalle.empty()) texto += "\n\nDijo: " + detalle;
  return texto;
}

}  // namespace

std::string web_de(std::string_view api_url) {
  std::string r(api_url);
  const std::string_view quitar = "/api/v1";
  // The search resumes at i because erasing moves the rest of the text there: in
  // "host/api/v1/api/v1" the second copy lands where the first one was. Whatever follows a copy is
  // kept.
  for (auto i = r.find(quitar); i != std::string::npos; i = r.find(quitar, i))
    r.erase(i, quitar.size());
  return r;
}

std::string url_de_vinculacion(std::string_view api_url) {
  return web_de(api_url) + "/api/dispositivos/vincular";
}

// Each way out before the polling loop either reports one error or is a silent stop. The loop ends
// in a saved credential, an error, or the expiry notice at the bottom.
void vincular_pc(const std::string& api_url, const AvisosDeVinculacion& avisos,
                 const std::function<void(const std::string&)>& guardar_credencial,
                 const std::optional<std::string>& nombre, RelojDeVinculacion reloj,
                 const std::function<bool()>& parar) {
  auto hay_que_parar = [&] { return parar && parar(); };
  // reloj is taken by value so that its missing functions can be filled in here without touching
  // the caller's copy.
  if (!reloj.ahora) reloj.ahora = [] { return std::chrono::steady_clock::now(); };
  if (!reloj.esperar) {
    // En trozos cortos: al cerrar el programa no se espera la pausa entera.
    reloj.esperar = [&](std::chrono::seconds s) {
      const auto fin = std::chrono::steady_clock::now() + s;
      while (!hay_que_parar() && std::chrono::steady_clock::now() < fin)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
  }
  auto error = [&](const std::string& t) {
    if (avisos.error) avisos.error(t);
  };

  const std::string web = web_de(api_url);
  const std::string url = url_de_vinculacion(api_url);

  // Pedir el código. Sin credencial ni agente propio: todavía no hay credencial.
  http::Respuesta r;
  try {
    http::Peticion p;
    p.metodo = "POST";
    p.url = url;
    p.cabeceras = {"Content-Type: application/json"};
    p.cuerpo = json{{"nombre", nombre ? *nombre : _nombre_del_pc()}}.dump();
    p.limite = limites_de_nube().pedir_codigo;
    r = http::pedir(p);
  } catch (const std::exception& e) {
    // Only ErrorDeRed carries a tipo() to show; anything else thrown while building or sending the
    // request gets the generic text.
    auto* red = dynamic_cast<const http::ErrorDeRed*>(&e);
    error("No se pudo llegar a Tomodia (" +
          (red != nullptr ? red->tipo() : std::string("falla de red")) +
          "). Revisa que este PC tenga internet y que el antivirus o el proxy no estén "
          "bloqueando " +
          web + ".");
    return;
  }
  if (r.status >= 400) {
    error(texto_de_rechazo(r.status, r.cuerpo));
    return;
  }
  auto j = objeto_json(r.cuerpo);
  const std::string codigo = j ? como_texto(*j, "codigo") : "";
  const std::string secreto = j ? como_texto(*j, "secreto") : "";
  // Without a JSON object both strings are empty, so past this check j has a value and can be
  // dereferenced.
  if (codigo.empty() || secreto.empty()) {
    error(NO_SE_ENTIENDE);
    return;
  }
  std::string pagina = como_texto(*j, "url");
  if (pagina.empty()) pagina = web + "/es/vincular?c=" + http::escapar(codigo);
  // The request may have blocked up to its limit, so a stop asked for meanwhile is honoured before
  // the screen is touched.
  if (hay_que_parar()) return;
  if (avisos.mostrar_codigo) avisos.mostrar_codigo(codigo, pagina);

  // Consultar hasta la aprobación, el vencimiento o el plazo.
  const auto plazo = reloj.ahora() + VINCULO_VIDA;
  int fallos = 0;
  // This string holds the secret, so it must not go into any message; the screen gets only codigo
  // and pagina.
  const std::string consulta =
      url + "?codigo=" + http::escapar(codigo) + "&secreto=" + http::escapar(secreto);
  // The pause comes before each query, so 900 s at 2 s apart allow at most 450 queries, fewer when
  // the answers are slow.
  while (reloj.ahora() < plazo && !hay_que_parar()) {
    reloj.esperar(VINCULO_PAUSA);
    // A reloj.esperar given by the caller may know nothing about parar, so the stop is checked
    // again before going to the network.
    if (hay_que_parar()) return;
    std::optional<json> estado;
    try {
      http::Peticion p;
      p.url = consulta;
      p.limite = limites_de_nube().consultar_codigo;
      // El status no cuenta: una respuesta se juzga solo por su "estado".
      estado = objeto_json(http::pedir(p).cuerpo);
    } catch (...) {
      // Una consulta que falla cuenta como fallo, igual que una respuesta que no sirve: abajo.
    }
    if (!estado) {
      // Equality makes the notice appear once per run of failures, at the 30th in a row, after at
      // least 60 s of pauses. Polling goes on afterwards, and a usable answer resets the count, so
      // a later outage can warn again.
      if (++fallos == VINCULO_FALLOS && avisos.espera) avisos.espera(PERDIDA);
      continue;
    }
    fallos = 0;
    const std::string e = como_texto(*estado, "estado");
    if (e == "aprobado") {
      const std::string api_key = como_texto(*estado, "api_key");
      // An approval without a key must not reach guardar_credencial, or an empty credential would
      // be stored as if it were good.
      if (api_key.empty()) {
        error(NO_SE_ENTIENDE);
        return;
      }
      try {
        // An empty guardar_credencial throws std::bad_function_call, which ends in the handler
        // below like a failed save. vinculado is called only once this returns.
        guardar_credencial(api_key);
      } catch (const std::exception& ex) {
        // The exception text comes from the caller's code and could quote the key, so both secrets
        // are blanked before it is shown.
        error("Tomodia aprobó este equipo, pero no se pudo guardar la conexión en este PC (" +
              sin_secretos(ex.what(), {api_key, secreto}) + "). Vuelve a intentarlo.");
        return;
      } catch (...) {
        error(
            "Tomodia aprobó este equipo, pero no se pudo guardar la conexión en este PC. "
            "Vuelve a intentarlo.");
        return;
      }
      if (avisos.vinculado) avisos.vinculado();
      return;
    }
    // Any other state, including a missing "estado", means keep waiting. These two share the
    // expiry message with the end of the period.
    if (e == "vencido" || e == "invalido") break;
  }
  // The loop also ends when parar turns true, and that must not be reported as an expired code.
  if (hay_que_parar()) return;
  error(VENCIDO);
}

}  // namespace zure
