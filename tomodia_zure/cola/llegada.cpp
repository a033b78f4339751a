#include "tomodia_zure/cola/llegada.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

bool es_uid_bien_formado(std::string_view uid) {
  return !uid.empty() && uid.size() <= MAX_NOMBRE && uid.front() >= '0' && uid.front() <= '9' &&
         uid.back() != '.' && std::all_of(uid.begin(), uid.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

// El nombre seguro de `texto`, cortado para que quepa el resumen, con el resumen de `distingue`.
std::string con_resumen(std::string_view texto, std::string_view distingue) {
  std::string r = nombre_seguro(texto);
  if (r.size() > MAX_NOMBRE - 17) r.resize(MAX_NOMBRE - 17);
  return r + "-" + resumen_corto(distingue);
}

}  // namespace

std::string nombre_de_instancia(std::optional<std::string_view> uid_instancia,
                                std::string_view respaldo, std::string_view fuente) {
  if (uid_instancia && !uid_instancia->empty()) {
    if (es_uid_bien_formado(*uid_instancia)) return std::string(*uid_instancia);
    return con_resumen(*uid_instancia, *uid_instancia);
  }
  if (!respaldo.empty()) {
    if (!fuente.empty()) return con_resumen(respaldo, fuente);
    std::string r = nombre_seguro(respaldo);
    return r.size() > MAX_NOMBRE ? con_resumen(respaldo, respaldo) : r;
  }
  // Dos asociaciones pueden guardar en el mismo instante (en Windows el reloj va de a 100 ns).
  static std::atomic<std::uint64_t> contador{0};
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return std::to_string(ns) + "-" + std::to_string(contador.fetch_add(1));
}

std::string grupo_sin_estudio(std::string_view id_paciente,
                              std::optional<std::string_view> nombre_paciente,
                              std::string_view serie) {
  const std::string_view nombre = nombre_paciente.value_or("");
  if (id_paciente.empty() && nombre.empty() && serie.empty()) return {};
  // Los separadores no pueden venir en los valores (el lector no deja caracteres de control).
  std::string r(id_paciente);
  r.append("\n").append(nombre).append("\n").append(serie);
  return r;
}

LugarDeInstancia lugar_de_instancia(const fs::path& spool, const IdentidadDeInstancia& i) {
  LugarDeInstancia r;
  r.clave = clave_de_estudio(i.estudio, i.grupo);
  r.carpeta = spool / r.clave;
  r.archivo = r.carpeta /
              (nombre_de_instancia(i.instancia, i.respaldo, i.fuente) + std::string(EXTENSION_DCM));
  return r;
}

LugarDeInstancia lugar_de_instancia(const fs::path& spool,
                                    std::optional<std::string_view> uid_estudio,
                                    std::optional<std::string_view> uid_instancia,
                                    std::string_view respaldo) {
  return lugar_de_instancia(spool,
                            IdentidadDeInstancia{uid_estudio, uid_instancia, respaldo, {}, {}});
}

Llegada anotar_llegada(const fs::path& carpeta, const std::string& clave,
                       std::optional<std::string_view> nombre_paciente, std::string_view origen) {
  Llegada r;
  // Después de publicada la instancia: su hora en disco no es posterior a la de la llegada.
  r.cuenta = EST.sumar_recibido(clave, ahora_monotono());
  if (r.cuenta != 1) return r;
  r.paciente = nombre_de_paciente(nombre_paciente);
  if (r.paciente.empty()) r.paciente = "sin nombre";
  escribir_ficha(carpeta, r.paciente, origen);
  return r;
}

}  // namespace zure
