#include "tomodia_zure/estado.hpp"

#include "tomodia_zure/log_repetido.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace zure {

Estado& EST = *new Estado;

namespace {
using Candado = std::lock_guard<std::mutex>;
}

Estado::Campos Estado::copia() const {
  Candado g(candado_);
  return c_;
}

Estado::Vista Estado::vista() const {
  Candado g(candado_);
  return static_cast<const Vista&>(c_);
}

int Estado::sumar_recibido(const std::string& clave, double cuando) {
  Candado g(candado_);
  if (cuando > 0) {
    // Sin motor que las tome (solo el receptor) no crecen: perder una solo deja ese estudio para
    // la revisión por las horas en disco.
    if (c_.llegadas.size() >= MAX_LLEGADAS && !c_.llegadas.contains(clave))
      c_.llegadas.erase(c_.llegadas.begin());
    auto& ultima = c_.llegadas[clave];
    ultima = std::max(ultima, cuando);
  }
  const int n = ++c_.recibiendo[clave];
  // Los cortes del que está llegando, a la vista sin esperar a la revisión. Los nuevos van al
  // final: se buscan desde ahí.
  for (auto it = c_.cola.rbegin(); it != c_.cola.rend(); ++it) {
    if (it->uid != clave) continue;
    if (it->espera == PorQueEspera::llegando) it->cortes = std::max(it->cortes, n);
    break;
  }
  return n;
}

std::uint64_t Estado::descartes() const {
  Candado g(candado_);
  return c_.descartes;
}

std::map<std::string, double> Estado::tomar_llegadas() {
  Candado g(candado_);
  return std::exchange(c_.llegadas, {});
}

void Estado::quitar_recibiendo(const std::string& clave) {
  Candado g(candado_);
  c_.recibiendo.erase(clave);
  // Lo que se anotó al llegar ya lo cuenta la revisión, que lo vio quieto.
  std::erase_if(c_.cola, [&](const EntradaCola& e) {
    return e.uid == clave && e.espera == PorQueEspera::llegando;
  });
  c_.en_cola = static_cast<int>(c_.cola.size());
  c_.emisores.erase(clave);
}

void Estado::poner_emisor(const std::string& clave, const std::string& quien) {
  Candado g(candado_);
  c_.emisores[clave] = quien;
}

std::optional<std::string> Estado::emisor(const std::string& clave) const {
  Candado g(candado_);
  auto it = c_.emisores.find(clave);
  if (it == c_.emisores.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, int> Estado::recibiendo() const {
  Candado g(candado_);
  return c_.recibiendo;
}

void Estado::contar_subido(double cuando) {
  Candado g(candado_);
  ++c_.subidos;
  c_.ultimo_ok = cuando;
}

void Estado::contar_fallido() {
  Candado g(candado_);
  ++c_.fallidos;
}

int Estado::subidos() const {
  Candado g(candado_);
  return c_.subidos;
}

int Estado::fallidos() const {
  Candado g(candado_);
  return c_.fallidos;
}

std::optional<double> Estado::ultimo_ok() const {
  Candado g(candado_);
  return c_.ultimo_ok;
}

void Estado::poner_ultima_revision(double cuando) {
  Candado g(candado_);
  c_.ultima_revision = cuando;
}

std::optional<double> Estado::ultima_revision() const {
  Candado g(candado_);
  return c_.ultima_revision;
}

void Estado::publicar_cola(std::vector<EntradaCola> cola) {
  Candado g(candado_);
  // Lo que llegó después de la revisión que armó `cola` sigue a la vista: está en recibiendo
  // (el motor no lo tomó ni se descartó) y no en la revisión.
  std::set<std::string> nuevas;
  for (const auto& e : cola) nuevas.insert(e.uid);
  for (auto& e : c_.cola)
    if (e.espera == PorQueEspera::llegando && !nuevas.contains(e.uid) &&
        c_.recibiendo.contains(e.uid))
      cola.push_back(std::move(e));
  c_.en_cola = static_cast<int>(cola.size());
  c_.cola = std::move(cola);
}

void Estado::llega_a_la_cola(const std::string& clave, std::string paciente, std::string origen) {
  Candado g(candado_);
  for (const auto& e : c_.cola)
    if (e.uid == clave) return;
  EntradaCola e;
  e.uid = clave;
  auto it = c_.recibiendo.find(clave);
  e.cortes = it == c_.recibiendo.end() ? 1 : it->second;
  e.paciente = std::move(paciente);
  e.origen = std::move(origen);
  e.espera = PorQueEspera::llegando;
  c_.cola.push_back(std::move(e));
  c_.en_cola = static_cast<int>(c_.cola.size());
}

void Estado::devuelto_a_la_cola(EntradaCola e, bool heredado) {
  Candado g(candado_);
  if (heredado) c_.heredados.insert(e.uid);
  for (const auto& x : c_.cola)
    if (x.uid == e.uid) return;
  c_.cola.push_back(std::move(e));
  c_.en_cola = static_cast<int>(c_.cola.size());
}

void Estado::subido_de_la_cola(const std::string& clave) {
  Candado g(candado_);
  std::erase_if(c_.cola, [&](const EntradaCola& e) { return e.uid == clave; });
  c_.en_cola = static_cast<int>(c_.cola.size());
  c_.con_error.erase(clave);
}

void Estado::poner_espera(const std::string& clave, PorQueEspera espera,
                          std::optional<double> reintento_en, std::string motivo) {
  Candado g(candado_);
  for (auto& e : c_.cola) {
    if (e.uid != clave) continue;
    e.espera = espera;
    e.reintento_en = reintento_en;
    e.motivo = std::move(motivo);
    e.rechazado = espera == PorQueEspera::rechazado;
    return;
  }
}

void Estado::poner_marcha(Marcha m) {
  Candado g(candado_);
  c_.marcha = m;
}

Marcha Estado::marcha() const {
  Candado g(candado_);
  return c_.marcha;
}

void Estado::sin_conexion(double cuando) {
  Candado g(candado_);
  if (!c_.sin_conexion_desde) c_.sin_conexion_desde = cuando;
}

void Estado::con_conexion() {
  Candado g(candado_);
  c_.sin_conexion_desde.reset();
}

void Estado::anotar_error(const std::string& clave) {
  Candado g(candado_);
  c_.con_error.insert(clave);
}

void Estado::nueva_corrida(Marcha m) {
  Candado g(candado_);
  c_.marcha = m;
  c_.bloqueo.reset();
  c_.sin_conexion_desde.reset();
  c_.con_error.clear();
  c_.actividad.reset();
}

int Estado::en_cola() const {
  Candado g(candado_);
  return c_.en_cola;
}

std::vector<EntradaCola> Estado::cola() const {
  Candado g(candado_);
  return c_.cola;
}

void Estado::descartada_la_cola() {
  Candado g(candado_);
  ++c_.descartes;
  c_.en_cola = 0;
  c_.cola.clear();
  c_.heredados.clear();
  c_.recibiendo.clear();
  c_.con_error.clear();
  c_.emisores.clear();
}

void Estado::descartado(const std::string& clave, int movidos) {
  Candado g(candado_);
  ++c_.descartes;
  c_.en_cola = std::max(0, c_.en_cola - movidos);
  c_.heredados.erase(clave);
  c_.recibiendo.erase(clave);
  c_.con_error.erase(clave);
  c_.emisores.erase(clave);
  if (movidos > 0) std::erase_if(c_.cola, [&](const EntradaCola& e) { return e.uid == clave; });
}

void Estado::poner_heredados(std::set<std::string> claves) {
  Candado g(candado_);
  c_.heredados = std::move(claves);
}

std::set<std::string> Estado::heredados() const {
  Candado g(candado_);
  return c_.heredados;
}

bool Estado::es_heredado(const std::string& clave) const {
  Candado g(candado_);
  return c_.heredados.contains(clave);
}

void Estado::quitar_heredado(const std::string& clave) {
  Candado g(candado_);
  c_.heredados.erase(clave);
}

void Estado::poner_bloqueo(std::optional<std::string> texto) {
  Candado g(candado_);
  c_.bloqueo = std::move(texto);
}

std::optional<std::string> Estado::bloqueo() const {
  Candado g(candado_);
  return c_.bloqueo;
}

void Estado::poner_cola_llena(bool llena) {
  Candado g(candado_);
  c_.cola_llena = llena;
}

bool Estado::cola_llena() const {
  Candado g(candado_);
  return c_.cola_llena;
}

void Estado::poner_actividad(std::optional<Actividad> actividad) {
  Candado g(candado_);
  c_.actividad = std::move(actividad);
}

std::optional<Actividad> Estado::actividad() const {
  Candado g(candado_);
  return c_.actividad;
}

namespace {
bool encender(std::mutex& m, bool& bandera) {
  Candado g(m);
  return !std::exchange(bandera, true);
}
}  // namespace

bool Estado::encender_carpeta_avisada() {
  return encender(candado_, c_.carpeta_avisada);
}
bool Estado::encender_aviso_marca() {
  return encender(candado_, c_.aviso_marca);
}
bool Estado::encender_aviso_comprimido() {
  return encender(candado_, c_.aviso_comprimido);
}

bool Estado::zip_hecho(const std::string& firma) const {
  Candado g(candado_);
  return c_.zips_hechos.contains(firma);
}

void Estado::anotar_zip_hecho(const std::string& firma) {
  Candado g(candado_);
  c_.zips_hechos.insert(firma);
}

bool Estado::anotar_zip_roto(const std::string& ruta) {
  Candado g(candado_);
  return c_.zips_rotos.insert(ruta).second;
}

bool Estado::anotar_aviso_del_recorrido(const std::string& clave) {
  Candado g(candado_);
  if (c_.avisos_del_recorrido.size() >= MAX_AVISOS_DEL_RECORRIDO) c_.avisos_del_recorrido.clear();
  return c_.avisos_del_recorrido.insert(clave).second;
}

bool Estado::encender_aviso_hora_de_acceso() {
  return encender(candado_, c_.aviso_hora_de_acceso);
}

std::optional<std::uint64_t> Estado::zip_sin_lugar(const std::string& firma) const {
  Candado g(candado_);
  auto it = c_.zips_sin_lugar.find(firma);
  if (it == c_.zips_sin_lugar.end()) return std::nullopt;
  return it->second;
}

void Estado::anotar_zip_sin_lugar(const std::string& firma, std::uint64_t hace_falta) {
  Candado g(candado_);
  if (hace_falta == 0)
    c_.zips_sin_lugar.erase(firma);
  else
    c_.zips_sin_lugar[firma] = hace_falta;
}

std::optional<Saltado> Estado::saltado(const std::string& ruta) const {
  Candado g(candado_);
  auto it = c_.saltados.find(ruta);
  if (it == c_.saltados.end()) return std::nullopt;
  return it->second;
}

bool Estado::anotar_saltado(const std::string& ruta, const Saltado& s) {
  Candado g(candado_);
  auto [it, nueva] = c_.saltados.try_emplace(ruta, s);
  bool avisar = nueva || it->second.motivo != s.motivo;
  it->second = s;
  return avisar;
}

void Estado::olvidar_saltado(const std::string& ruta) {
  Candado g(candado_);
  c_.saltados.erase(ruta);
}

std::vector<std::string> Estado::rutas_saltadas() const {
  Candado g(candado_);
  std::vector<std::string> r;
  r.reserve(c_.saltados.size());
  for (const auto& [ruta, s] : c_.saltados) r.push_back(ruta);
  return r;
}

std::optional<Copiado> Estado::copiado(const std::string& ruta) const {
  Candado g(candado_);
  auto it = c_.copiados.find(ruta);
  if (it == c_.copiados.end()) return std::nullopt;
  return it->second;
}

void Estado::anotar_copiado(const std::string& ruta, Copiado c) {
  Candado g(candado_);
  c_.copiados.insert_or_assign(ruta, std::move(c));
  if (c_.copiados.size() > MAX_COPIADOS) c_.copiados.erase(c_.copiados.begin());
}

void Estado::contar_contacto(double cuando) {
  Candado g(candado_);
  ++c_.contactos;
  c_.ultimo_contacto = cuando;
}

void Estado::tocar_contacto(double cuando) {
  Candado g(candado_);
  c_.ultimo_contacto = cuando;
}

int Estado::contactos() const {
  Candado g(candado_);
  return c_.contactos;
}

std::optional<double> Estado::ultimo_contacto() const {
  Candado g(candado_);
  return c_.ultimo_contacto;
}

void Estado::poner_ultimo_ae(std::string ae) {
  Candado g(candado_);
  c_.ultimo_ae = std::move(ae);
}

std::optional<std::string> Estado::ultimo_ae() const {
  Candado g(candado_);
  return c_.ultimo_ae;
}

void Estado::poner_ultimo_fallo_dicom(std::string texto) {
  Candado g(candado_);
  c_.ultimo_fallo_dicom = std::move(texto);
}

std::optional<std::string> Estado::ultimo_fallo_dicom() const {
  Candado g(candado_);
  return c_.ultimo_fallo_dicom;
}

bool Estado::anotar_rechazo(const std::string& clave) {
  std::string corta = clave.substr(0, LARGO_CLAVE_RECHAZO);
  Candado g(candado_);
  const std::uint64_t ahora = ++c_.rechazos_vistos;
  auto [it, nueva] = c_.rechazos_avisados.try_emplace(std::move(corta), ahora);
  if (!nueva) c_.rechazos_por_uso.erase(it->second);
  it->second = ahora;
  c_.rechazos_por_uso.emplace(ahora, it->first);
  if (c_.rechazos_avisados.size() > MAX_RECHAZOS_AVISADOS) {
    auto vieja = c_.rechazos_por_uso.begin();
    c_.rechazos_avisados.erase(vieja->second);
    c_.rechazos_por_uso.erase(vieja);
  }
  return nueva;
}

Salud salud_de(const Estado::Vista& v, bool heredados_permitidos) {
  const bool rechazados =
      std::any_of(v.cola.begin(), v.cola.end(), [](const EntradaCola& e) { return e.rechazado; });
  if ((v.bloqueo && !v.bloqueo->empty()) || v.cola_llena || rechazados ||
      (!v.heredados.empty() && !heredados_permitidos))
    return Salud::necesita_atencion;
  if (v.marcha == Marcha::apagado) return Salud::apagado;
  if (v.marcha == Marcha::detenido || v.marcha == Marcha::solo_recibir) return Salud::detenido;
  if (v.sin_conexion_desde) return Salud::sin_conexion;
  return Salud::sincronizando;
}

namespace {
std::string falta(double segundos) {
  const auto s = static_cast<long long>(std::ceil(std::max(segundos, 0.0)));
  if (s == 0) return "ya";
  if (s < 120) return fmt::format("en {} s", s);
  return fmt::format("en {} min", (s + 59) / 60);
}
}  // namespace

std::string texto_de_espera(const EntradaCola& e, double ahora) {
  switch (e.espera) {
    case PorQueEspera::su_turno:
      return {};
    case PorQueEspera::llegando:
      return "llegando";
    case PorQueEspera::decision:
      return "esperando tu decisión (mira el aviso de arriba)";
    case PorQueEspera::rechazado:
      return "el servidor lo rechazó — no se reintenta";
    case PorQueEspera::detenido:
      return "sincronización detenida";
    case PorQueEspera::solo_recibir:
      return "guardado (modo solo-recibir)";
    case PorQueEspera::reintento:
    case PorQueEspera::cuenta:
      break;
  }
  std::string motivo = e.motivo;
  if (motivo.empty())
    motivo = e.espera == PorQueEspera::cuenta ? "el servicio pidió esperar" : "falló";
  if (!e.reintento_en) return motivo;
  const std::string cuando = falta(*e.reintento_en - ahora);
  return motivo + " · reintento " + (cuando == "ya" ? "ahora" : cuando);
}

void Estado::volver_al_inicio() {
  {
    Candado g(candado_);
    c_ = Campos{};
  }
  // Lo que se calló de los avisos que se repiten es parte de lo que una prueba deja atrás.
  avisos_repetidos().olvidar();
}

}  // namespace zure
