#pragma once

// Una CA de prueba hecha en el momento y un certificado de servidor firmado por ella.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace servicio {

struct LiberarX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct LiberarClave {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Certificado = std::unique_ptr<X509, LiberarX509>;
using Clave = std::unique_ptr<EVP_PKEY, LiberarClave>;

struct Identidad {
  Certificado ca;
  Certificado servidor;
  Clave clave_servidor;
};

// Desde cuándo y hasta cuándo vale el certificado del servidor, en segundos desde ahora. Las
// pruebas lo ponen en el pasado o en el futuro para ver cómo se explica cada falla.
struct Vigencia {
  long desde_s = -3600;
  long hasta_s = 365L * 24 * 3600;
};

// La CA y un certificado para los nombres dados (DNS o IP, se reconoce solo). Lanza si OpenSSL
// falla.
Identidad crear_identidad(const std::vector<std::string>& nombres, Vigencia vigencia = {});

// Escribe un certificado en PEM. Lanza si no se puede.
void escribir_pem(const X509* certificado, const std::filesystem::path& ruta);
// Escribe una clave privada en PEM, sin cifrar y solo para el dueño. Lanza si no se puede.
void escribir_clave_pem(EVP_PKEY* clave, const std::filesystem::path& ruta);
// Lee un certificado o una clave en PEM; nulos si falta o no se entiende.
Certificado leer_pem(const std::filesystem::path& ruta);
Clave leer_clave_pem(const std::filesystem::path& ruta);

}  // namespace servicio
