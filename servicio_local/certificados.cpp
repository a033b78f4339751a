/*
 * Makes a short-lived certificate authority and a server certificate signed by it, and writes or
 * reads them as PEM. crear_identidad drives the helpers: a P-256 key, the fields both certificates
 * share, their names, then the extensions, and the signature last because it covers everything set
 * before it. The CA's private key is a local of that call, so no other certificate can be issued
 * later from the same CA. The writers throw on failure, while the readers return null so that a
 * caller can fall back to a new identity.
 */
#include "servicio_local/certificados.hpp"

#include <cstdio>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace servicio {

namespace {

// Reports the oldest error in this thread's OpenSSL queue; ERR_get_error also removes it, so call
// this right after the operation being checked.
void revisar(bool ok, const char* que) {
  if (ok) return;
  char texto[256] = {};
  ERR_error_string_n(ERR_get_error(), texto, sizeof texto);
  throw std::runtime_error(std::string("OpenSSL: ") + que + ": " + texto);
}

Clave clave_nueva() {
  Clave k(EVP_EC_gen("P-256"));
  revisar(k != nullptr, "clave EC");
  return k;
}

void poner_nombre(X509_NAME* nombre, const char* cn) {
  X509_NAME_add_entry_by_txt(nombre, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tomodia (prueba local)"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(nombre, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
}

// valor uses OpenSSL's configuration syntax, as in "critical,CA:TRUE". X509_add_ext stores a copy,
// so the extension is freed here.
void extension(X509* x, X509V3_CTX* ctx, int nid, const std::string& valor) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, valor.c_str());
  revisar(e != nullptr, "extensión");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

Certificado base(EVP_PKEY* clave, Vigencia vigencia) {
  Certificado x(X509_new());
  revisar(x != nullptr, "X509_new");
  // Versions count from zero: 2 is X.509 v3, the one that admits extensions.
  X509_set_version(x.get(), 2);
  unsigned char serie[16];
  RAND_bytes(serie, sizeof serie);
  // With the top bit clear the serial fits in 16 DER bytes, without a leading zero byte.
  serie[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serie, sizeof serie, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), vigencia.desde_s);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), vigencia.hasta_s);
  X509_set_pubkey(x.get(), clave);
  return x;
}

bool es_ip(const std::string& s) {
  return s.find_first_not_of("0123456789.") == std::string::npos ||
         s.find(':') != std::string::npos;
}

}  // namespace

Identidad crear_identidad(const std::vector<std::string>& nombres, Vigencia vigencia) {
  Identidad id;
  Clave clave_ca = clave_nueva();
  // The CA keeps the default validity, so a server certificate set in the past or future is the
  // only one out of date.
  id.ca = base(clave_ca.get(), Vigencia{});
  poner_nombre(X509_get_subject_name(id.ca.get()), "CA de prueba de Tomodia");
  X509_set_issuer_name(id.ca.get(), X509_get_subject_name(id.ca.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, id.ca.get(), id.ca.get(), nullptr, nullptr, 0);
  extension(id.ca.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  extension(id.ca.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  extension(id.ca.get(), &ctx, NID_subject_key_identifier, "hash");
  revisar(X509_sign(id.ca.get(), clave_ca.get(), EVP_sha256()) > 0, "firmar la CA");

  id.clave_servidor = clave_nueva();
  id.servidor = base(id.clave_servidor.get(), vigencia);
  poner_nombre(X509_get_subject_name(id.servidor.get()),
               nombres.empty() ? "localhost" : nombres[0].c_str());
  X509_set_issuer_name(id.servidor.get(), X509_get_subject_name(id.ca.get()));
  // The issuer is now the CA: the authority key identifier below is taken from the subject key
  // identifier it was given above.
  X509V3_set_ctx(&ctx, id.ca.get(), id.servidor.get(), nullptr, nullptr, 0);
  std::string san;
  for (const auto& n : nombres) {
    if (!san.empty()) san += ",";
    // "localhost" and "::1" become "DNS:localhost,IP:::1".
    san += (es_ip(n) ? "IP:" : "DNS:") + n;
  }
  extension(id.servidor.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  extension(id.servidor.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  extension(id.servidor.get(), &ctx, NID_ext_key_usage, "serverAuth");
  extension(id.servidor.get(), &ctx, NID_subject_alt_name, san);
  extension(id.servidor.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  revisar(X509_sign(id.servidor.get(), clave_ca.get(), EVP_sha256()) > 0, "firmar el servidor");
  return id;
}

void escribir_pem(const X509* certificado, const std::filesystem::path& ruta) {
  std::FILE* f = std::fopen(ruta.string().c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("no se pudo escribir " + ruta.string());
  bool ok = PEM_write_X509(f, certificado) == 1;
  // fclose goes first in the condition so the file is closed even after a failed write; it also
  // reports errors from flushing the buffer.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("no se pudo escribir " + ruta.string());
}

void escribir_clave_pem(EVP_PKEY* clave, const std::filesystem::path& ruta) {
  std::FILE* f = std::fopen(ruta.string().c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("no se pudo escribir " + ruta.string());
  // The permissions are narrowed while the file is still empty, before the key is written.
  std::filesystem::permissions(
      ruta, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  bool ok = PEM_write_PrivateKey(f, clave, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("no se pudo escribir " + ruta.string());
}

Certificado leer_pem(const std::filesystem::path& ruta) {
  std::FILE* f = std::fopen(ruta.string().c_str(), "rb");
  if (f == nullptr) return nullptr;
  Certificado c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

Clave leer_clave_pem(const std::filesystem::path& ruta) {
  std::FILE* f = std::fopen(ruta.string().c_str(), "rb");
  if (f == nullptr) return nullptr;
  Clave k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return k;
}

}  // namespace servicio
