/*
 * Exchanges queue state between processes through files in the spool. The engine's snapshot goes
 * out as one JSON object and comes back only if it parses, has the expected types and is recent
 * enough for the caller's clock. Listing and key lookup don't use that snapshot: they walk the
 * keys found in the spool, so they work with no engine running. A retry travels as a marker file
 * in the study folder, written by one function, tested by another and consumed together with the
 * rejection mark by a third.
 */
#include "tomodia_zure/cola/control.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;
using nlohmann::json;

void escribir_estado_del_motor(const fs::path& spool, const EstadoDelMotor& e) {
  json j;
  j["actualizado"] = e.actualizado;
  j["subir"] = e.subir;
  j["pausado"] = e.pausado;
  j["retenidos"] = e.retenidos;
  json esperas = json::object();
  for (const auto& [clave, espera] : e.esperas)
    esperas[clave] = {{"hasta", espera.hasta}, {"motivo", espera.motivo}};
  j["esperas"] = std::move(esperas);
  // An absent optional is written as null; the reader accepts only strings here, so null comes
  // back as an empty optional.
  j["subiendo"] = e.subiendo ? json(*e.subiendo) : json(nullptr);
  j["bloqueo"] = e.bloqueo ? json(*e.bloqueo) : json(nullptr);
  try {
    // With the replace handler, invalid UTF-8 in a reason or key becomes a replacement character;
    // the default handler would throw and the whole state would go unwritten.
    escribir_de_una_vez(spool / ESTADO_DEL_MOTOR,
                        j.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& ex) {
    log().debug(std::string("no se pudo escribir el estado del motor: ") + ex.what());
  }
}

void borrar_estado_del_motor(const fs::path& spool) {
  std::error_code ec;
  fs::remove(spool / ESTADO_DEL_MOTOR, ec);
}

std::optional<EstadoDelMotor> leer_estado_del_motor(const fs::path& spool, double ahora) {
  std::optional<std::string> texto;
  try {
    texto = leer_archivo(spool / ESTADO_DEL_MOTOR);
  } catch (const std::exception&) {
    // Una carpeta con ese nombre, un archivo que no se deja leer: como si no hubiera motor.
    return std::nullopt;
  }
  if (!texto) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the object check below
  // turns away.
  json j = json::parse(*texto, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    EstadoDelMotor e;
    e.actualizado = j.value("actualizado", 0.0);
    e.subir = j.value("subir", true);
    e.pausado = j.value("pausado", false);
    // Kept in a named variable, as is esperas below: items() only refers to its object, so looping
    // over a temporary could leave it dangling.
    const json retenidos = j.value("retenidos", json::array());
    for (const auto& r : retenidos) e.retenidos.insert(r.get<std::string>());
    const json esperas = j.value("esperas", json::object());
    for (const auto& [clave, v] : esperas.items())
      e.esperas[clave] = {v.value("hasta", 0.0), v.value("motivo", std::string())};
    if (j.contains("subiendo") && j["subiendo"].is_string())
      e.subiendo = j["subiendo"].get<std::string>();
    if (j.contains("bloqueo") && j["bloqueo"].is_string())
      e.bloqueo = j["bloqueo"].get<std::string>();
    // Idle, a state 61 s old is dropped; with an upload under way the limit is 14400 s. A missing
    // timestamp reads as 0 and so counts as stale.
    const double edad = ahora - e.actualizado;
    if (edad > (e.subiendo ? ESTADO_VIGENTE_SUBIENDO_S : ESTADO_VIGENTE_S)) return std::nullopt;
    return e;
  } catch (const json::exception&) {
    // De otra versión o escrito a mano: no sirve para mirar.
    return std::nullopt;
  }
}

std::vector<EstudioEnDisco> listar_cola(const fs::path& spool) {
  std::vector<EstudioEnDisco> r;
  for (const auto& clave : claves_en_la_cola(spool)) {
    const fs::path carpeta = spool / ruta_de_utf8(clave);
    EstudioEnDisco e;
    e.clave = clave;
    auto cortes = cortes_del_estudio(carpeta);
    // Se movió o se subió mientras tanto.
    if (cortes.archivos.empty()) continue;
    e.cortes = cortes.archivos.size();
    e.ultimo = cortes.ultimo;
    e.bytes = tamano_de_carpeta(carpeta);
    std::error_code ec;
    // On failure file_size returns the largest value, so the size is added only when ec is clear;
    // a study without a ZIP counts just its folder.
    if (auto z = fs::file_size(zip_del_estudio(carpeta), ec); !ec) e.bytes += z;
    std::tie(e.paciente, e.origen) = leer_ficha(carpeta);
    e.rechazado = esta_rechazado(carpeta);
    if (e.rechazado) {
      auto marca = leer_rechazo(carpeta);
      e.motivo_rechazo = marca.motivo;
      e.rechazo_local = marca.origen == OrigenDeRechazo::local;
    }
    e.pedido_reintento = hay_pedido_de_reintento(carpeta);
    r.push_back(std::move(e));
  }
  return r;
}

BusquedaDeEstudio buscar_estudio(const fs::path& spool, std::string_view texto) {
  BusquedaDeEstudio r;
  const std::string buscado = recortar(texto);
  if (buscado.empty()) return r;
  // Con "…" al final, como la muestran los avisos del log.
  std::string_view prefijo = buscado;
  if (termina_en(prefijo, "…")) prefijo.remove_suffix(std::string_view("…").size());
  for (const auto& clave : claves_en_la_cola(spool)) {
    // A full match wins over prefixes already collected: with keys 1.2 and 1.2.3, "1.2" picks the
    // first, while "1.2…" leaves both as candidates.
    if (clave == buscado) {
      r.clave = clave;
      r.posibles.clear();
      return r;
    }
    // A lone "…" leaves an empty prefix, which would otherwise match every key.
    if (!prefijo.empty() && clave.compare(0, prefijo.size(), prefijo) == 0)
      r.posibles.push_back(clave);
  }
  if (r.posibles.size() == 1) {
    r.clave = r.posibles.front();
    r.posibles.clear();
  }
  return r;
}

bool pedir_reintento(const fs::path& carpeta) {
  try {
    escribir_de_una_vez(carpeta / PEDIDO_REINTENTO, "pedido desde la consola\n");
    return true;
  } catch (const std::exception& e) {
    log().debug(std::string("no se pudo pedir el reintento: ") + e.what());
    return false;
  }
}

bool hay_pedido_de_reintento(const fs::path& carpeta) {
  std::error_code ec;
  return fs::exists(carpeta / PEDIDO_REINTENTO, ec);
}

void atender_pedido_de_reintento(const fs::path& carpeta) {
  std::error_code ec;
  // The mark goes before the request: if the process stops in between, the request is still there
  // to be attended again.
  fs::remove(carpeta / RECHAZADO, ec);
  fs::remove(carpeta / PEDIDO_REINTENTO, ec);
}

}  // namespace zure
