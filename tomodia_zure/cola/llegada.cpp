#include "tomodia_zure/cola/llegada.hpp"

#include <chrono>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"

namespace zure {

namespace fs = std::filesystem;

std::string nombre_de_instancia(std::optional<std::string_view> uid_instancia,
                                std::string_view respaldo) {
  if (uid_instancia && !uid_instancia->empty()) return nombre_seguro(*uid_instancia);
  if (!respaldo.empty()) return nombre_seguro(respaldo);
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return std::to_string(ns);
}

LugarDeInstancia lugar_de_instancia(const fs::path& spool,
                                    std::optional<std::string_view> uid_estudio,
                                    std::optional<std::string_view> uid_instancia,
                                    std::string_view respaldo) {
  LugarDeInstancia r;
  r.clave = clave_de_estudio(uid_estudio);
  r.carpeta = spool / r.clave;
  r.archivo =
      r.carpeta / (nombre_de_instancia(uid_instancia, respaldo) + std::string(EXTENSION_DCM));
  return r;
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
