/*
 * Keeps the program's shared state in one struct, `c_`, behind one mutex: counters, the published
 * queue, studies being received, contacts, and what has already been warned about. Each method
 * takes `candado_`, does a short read or change, and hands results back by value, so callers work
 * on snapshots and hold no reference into `c_`. `std::mutex` is not recursive, so a method that
 * holds the lock must not call another public one. Two getters called in a row may see different
 * moments; `copia` or `vista` give fields that belong together.
 */
#include "tomodia_zure/estado.hpp"

#include "tomodia_zure/log_repetido.hpp"

#include <algorithm>
#include <utility>

namespace zure {

// Allocated and not deleted here, so no static destructor tears it down at exit while some thread
// or other destructor may still be using it.
Estado& EST = *new Estado;

namespace {
using Candado = std::lock_guard<std::mutex>;
}

Estado::Campos Estado::copia() const {
  Candado g(candado_);
  return c_;
}

Estado::Vista Estado::vista() const {
  // The return value is built before `g` is destroyed, so the copy is complete before another
  // thread can write.
  Candado g(candado_);
  // Slices on purpose: just the `Vista` part of `c_` is copied, without the cost of the rest.
  return static_cast<const Vista&>(c_);
}

int Estado::sumar_recibido(const std::string& clave, double cuando) {
  Candado g(candado_);
  // A time of zero or less counts the item but records no arrival.
  if (cuando > 0) {
    // Sin motor que las tome (solo el receptor) no crecen: perder una solo deja ese estudio para
    // la revisión por las horas en disco.
    if (c_.llegadas.size() >= MAX_LLEGADAS && !c_.llegadas.contains(clave))
      c_.llegadas.erase(c_.llegadas.begin());
    auto& ultima = c_.llegadas[clave];
    // Times may come out of order and the latest wins: after 100, a 90 leaves 100. A new key
    // starts at 0, so its first positive time is taken.
    ultima = std::max(ultima, cuando);
  }
  return ++c_.recibiendo[clave];
}

std::uint64_t Estado::descartes() const {
  Candado g(candado_);
  return c_.descartes;
}

std::map<std::string, double> Estado::tomar_llegadas() {
  Candado g(candado_);
  // Reading and emptying happen under one lock, so an arrival noted meanwhile goes to this batch
  // or the next, neither lost nor delivered twice.
  return std::exchange(c_.llegadas, {});
}

void Estado::quitar_recibiendo(const std::string& clave) {
  Candado g(candado_);
  c_.recibiendo.erase(clave);
  // The sender goes together with the count; `llegadas` keeps its entry, which leaves through
  // `tomar_llegadas`.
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
  // The size has to be read before the move on the next line empties `cola`.
  c_.en_cola = static_cast<int>(cola.size());
  c_.cola = std::move(cola);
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
  // Goes up on both kinds of discard, so comparing two readings of `descartes()` reveals one that
  // happened in between.
  ++c_.descartes;
  c_.en_cola = 0;
  c_.cola.clear();
  c_.heredados.clear();
  c_.recibiendo.clear();
  c_.emisores.clear();
}

void Estado::descartado(const std::string& clave, int movidos) {
  Candado g(candado_);
  ++c_.descartes;
  // The count stops at zero: with 3 queued and 5 moved it becomes 0, not -2.
  c_.en_cola = std::max(0, c_.en_cola - movidos);
  c_.heredados.erase(clave);
  c_.recibiendo.erase(clave);
  c_.emisores.erase(clave);
  // With nothing moved, the published list stays as it was, though the discard is still counted
  // and the key's other traces are gone.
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
  // `exchange` returns the old value, so just the first caller gets true, even if several threads
  // race. The flag is passed by reference and touched only once the lock is held.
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
  // When full, the whole set is emptied before inserting, so memory stays bounded and keys already
  // announced can return true again.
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
  // Zero means the space problem is over and removes the entry, so a value found by
  // `zip_sin_lugar` is above zero.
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
  // Compared before the overwrite below, or the old reason would be lost. True for a new path or a
  // changed reason; the same reason again returns false but still refreshes the stored record.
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
  // Handing out a separate list lets the caller go through it and call `olvidar_saltado` without
  // holding the lock or invalidating its loop.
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
  // Trimmed after inserting, so the size settles at `MAX_COPIADOS`. The entry dropped is the first
  // in container order, whatever its age.
  if (c_.copiados.size() > MAX_COPIADOS) c_.copiados.erase(c_.copiados.begin());
}

void Estado::contar_contacto(double cuando) {
  Candado g(candado_);
  ++c_.contactos;
  c_.ultimo_contacto = cuando;
}

// Refreshes the time of the last contact without counting a new one, unlike `contar_contacto`.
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

// Remembers the most recently used keys through two indexes that must change together: key to
// turn, and turn to key. Keys A, B, A take turns 1, 2, 3, leaving A at 3 and B at 2, so B would be
// evicted first. Returns true if the key was not remembered, which includes one evicted earlier.
// Long keys that share their first `LARGO_CLAVE_RECHAZO` characters count as one.
bool Estado::anotar_rechazo(const std::string& clave) {
  std::string corta = clave.substr(0, LARGO_CLAVE_RECHAZO);
  Candado g(candado_);
  const std::uint64_t ahora = ++c_.rechazos_vistos;
  auto [it, nueva] = c_.rechazos_avisados.try_emplace(std::move(corta), ahora);
  // The old turn must go before `it->second` is overwritten; otherwise a stale turn would later
  // evict a key still in use.
  if (!nueva) c_.rechazos_por_uso.erase(it->second);
  it->second = ahora;
  c_.rechazos_por_uso.emplace(ahora, it->first);
  if (c_.rechazos_avisados.size() > MAX_RECHAZOS_AVISADOS) {
    auto vieja = c_.rechazos_por_uso.begin();
    // The key is read through `vieja`, so this erase has to come before the one that invalidates
    // that iterator.
    c_.rechazos_avisados.erase(vieja->second);
    c_.rechazos_por_uso.erase(vieja);
  }
  return nueva;
}

void Estado::volver_al_inicio() {
  {
    // The inner block frees the lock before `avisos_repetidos()` is called, so the two are not
    // nested. Replacing all of `c_` also resets both rejection indexes and their turn counter
    // together.
    Candado g(candado_);
    c_ = Campos{};
  }
  // Lo que se calló de los avisos que se repiten es parte de lo que una prueba deja atrás.
  avisos_repetidos().olvidar();
}

}  // namespace zure
