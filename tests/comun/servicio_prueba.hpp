#pragma once

// El servicio Tomodia local como proceso real, para las pruebas del cliente y las de punta a
// punta. Cada instancia arranca el suyo, con su propia CA de prueba, en un puerto libre.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comun/utilidades.hpp"
#include "tomodia_zure/http.hpp"

namespace prueba {

class ServicioDePrueba {
 public:
  struct Opciones {
    std::vector<std::string> claves{"clave-de-prueba"};
    std::vector<std::string> argumentos;  // más opciones de servicio-local
    fs::path carpeta;  // la de sus datos; vacía: una temporal nueva, que se borra al final
    int puerto = 0;    // 0: uno libre
  };
  ServicioDePrueba() : ServicioDePrueba(Opciones{}) {}
  explicit ServicioDePrueba(Opciones op);
  ~ServicioDePrueba();
  ServicioDePrueba(const ServicioDePrueba&) = delete;
  ServicioDePrueba& operator=(const ServicioDePrueba&) = delete;

  int puerto() const { return puerto_; }
  std::string base() const;     // https://127.0.0.1:<puerto>
  std::string api_url() const;  // base() + "/api/v1"
  const fs::path& ca() const { return ca_; }
  const fs::path& datos() const { return carpeta_; }
  const std::string& clave() const { return claves_.front(); }

  // Falla para las próximas llamadas con ese método (vacío: cualquiera) cuyo camino empieza por
  // `ruta`. `detalle`: "tipo" (status, no_json, respuesta, demora, cortar, atascar;
  // perder_respuesta al procesar: procesa y corta sin contestar; duplicado_por_tamano al crear:
  // "ya lo tengo" sin URL si hay un examen procesado del estudio con un ZIP del mismo tamaño) y,
  // según el tipo, "retry_after" (con "status"), "status", "cuerpo", "tipo_contenido", "segundos",
  // "bytes" (dónde cortar o atascar un cuerpo) y "veces" (1 por omisión). Las fallas se toman en el
  // orden en que se pusieron. En el "cuerpo" de un "status", "{peticion}" se reemplaza por la
  // petición recibida, con su consulta.
  void falla(const std::string& metodo, const std::string& ruta, nlohmann::json detalle) const;

  // Lo que el servicio recibió: "peticiones", "examenes", "latidos", "vinculos" e "instancias"
  // (por StudyInstanceUID, cuántas veces se procesó cada SOPInstanceUID).
  nlohmann::json estado() const;
  // Peticiones recibidas con ese método y camino que empieza por `ruta`.
  std::vector<nlohmann::json> peticiones(const std::string& metodo, const std::string& ruta) const;
  // Olvida exámenes, códigos, latidos, revocaciones, peticiones y fallas.
  void reiniciar() const;

  // Una llamada cualquiera al servicio, confiando en su CA.
  zure::http::Respuesta pedir(const std::string& metodo, const std::string& ruta,
                              std::optional<std::string> cuerpo = std::nullopt,
                              std::vector<std::string> cabeceras = {}) const;
  // Aprueba el código como el botón "Conectar este equipo" de la página de confirmación.
  void aprobar(const std::string& codigo) const;

  std::string salida() const { return proceso_->salida() + proceso_->error(); }

 private:
  std::unique_ptr<CarpetaTemporal> datos_;
  fs::path carpeta_;
  std::unique_ptr<Proceso> proceso_;
  std::vector<std::string> claves_;
  fs::path ca_;
  int puerto_ = 0;
};

// Un servicio para todo el conjunto de pruebas (arrancarlo cuesta una CA y un proceso),
// reiniciado antes de cada prueba y con su CA como la de confianza extra mientras dura.
class ConServicio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servicio_ = new ServicioDePrueba(); }
  static void TearDownTestSuite() {
    delete servicio_;
    servicio_ = nullptr;
  }
  void SetUp() override {
    servicio_->reiniciar();
    zure::http::poner_ca_extra(servicio_->ca());
  }
  void TearDown() override { zure::http::poner_ca_extra({}); }

  static inline ServicioDePrueba* servicio_ = nullptr;
};

}  // namespace prueba
