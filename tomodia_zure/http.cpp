/*
 * Turns a request description into one blocking libcurl transfer and turns its outcome into a
 * response or an exception worded for the clinic. Each call gathers the extra trust certificates,
 * sets up a fresh curl handle and runs it. While it runs, C callbacks move the body, watch for
 * interruption and stalls, and leave what they saw in a per-call context. Once the transfer
 * returns, that context is examined before curl's own result code, because a callback that stops a
 * transfer leaves curl with just a generic abort code. The extra CA is the one piece of state
 * shared between calls; it sits behind a mutex and is handed out as a shared pointer to constant
 * data.
 */
#include "tomodia_zure/http.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::http {

namespace fs = std::filesystem;

namespace {

// Una respuesta en memoria es un JSON o una página de error; más que esto es otra cosa.
constexpr std::size_t MAX_RESPUESTA = 16 * 1024 * 1024;
constexpr long BUFER_SUBIDA = 512 * 1024;
// Also the lower bound of the clamp in pedir, so a very low rate limit does not lead to a buffer
// size that libcurl would adjust by itself.
constexpr long BUFER_SUBIDA_MINIMO = 16 * 1024;  // el menor que acepta libcurl

struct LiberarX509 {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificado = std::unique_ptr<X509, LiberarX509>;

// Los certificados de un archivo PEM, leídos una vez.
struct Confianza {
  fs::path ruta;
  std::vector<Certificado> certificados;
  EstadoDeCa estado;  // con falla: no se pudo usar
};

// Does not throw for a missing or unusable file: the result carries the reason in its estado, and
// callers must look there before using the certificates. The path is stored even on failure so
// that ca_extra_actual can try the same file again.
std::shared_ptr<const Confianza> cargar_confianza(const fs::path& ruta) {
  auto c = std::make_shared<Confianza>();
  c->ruta = ruta;
  auto falla = [&](FallaDeCa f, const std::string& motivo) {
    c->estado = {f, "la CA de confianza " + utf8_de_ruta(ruta) + " " + motivo};
    return c;
  };
  // With the error code argument, status does not throw on a filesystem error. Problems other than
  // a missing file or a folder fall through to the open below, which reports them with errno.
  std::error_code ec;
  auto st = fs::status(ruta, ec);
  if (st.type() == fs::file_type::not_found) return falla(FallaDeCa::no_existe, "no existe");
  if (st.type() == fs::file_type::directory)
    return falla(FallaDeCa::carpeta, "es una carpeta; tiene que ser un archivo PEM");
  std::string pem;
  // Cleared so that a value left by an earlier call is not reported as the reason. If the read
  // fails without setting errno, the message falls back to EIO.
  errno = 0;
  bool leido = false;
  try {
    std::ifstream f(ruta, std::ios::binary);
    if (f) {
      pem.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      leido = !f.bad();
    }
  } catch (const std::exception&) {
    // libstdc++ lanza desde el búfer cuando read() falla.
  }
  if (!leido)
    return falla(
        FallaDeCa::ilegible,
        "no se puede leer (" + std::generic_category().message(errno != 0 ? errno : EIO) + ")");
  if (recortar(pem).empty()) return falla(FallaDeCa::vacio, "está vacía");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // PEM_read_bio_X509 returns null both at the end of the data and at a block it cannot parse, so
  // the loop ends at the first of either and keeps the certificates already read.
  while (bio != nullptr) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    c->certificados.emplace_back(x);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an entry in this thread's OpenSSL error queue; left there,
  // it could be taken for the failure of a later TLS operation.
  ERR_clear_error();
  if (c->certificados.empty()) return falla(FallaDeCa::sin_pem, "no trae ningún certificado PEM");
  return c;
}

// Guards the ca_global pointer, not what it points to: a Confianza is not modified once loaded, so
// requests read it without the lock.
std::mutex candado_ca;
// Nunca se destruye: liberar certificados después de que OpenSSL se limpió al salir no es seguro.
std::shared_ptr<const Confianza>& ca_global = *new std::shared_ptr<const Confianza>();

// La CA extra en uso. Una que no se pudo usar se vuelve a leer en cada petición: el archivo que
// faltaba al arrancar puede aparecer después (otro programa lo escribe al arrancar).
std::shared_ptr<const Confianza> ca_extra_actual() {
  // Held during the reload too, so two requests do not replace the pointer at once. The returned
  // copy keeps the certificates alive for the caller even if poner_ca_extra swaps in another CA
  // halfway through its transfer.
  std::lock_guard g(candado_ca);
  if (ca_global && ca_global->estado.falla != FallaDeCa::ninguna)
    ca_global = cargar_confianza(ca_global->ruta);
  return ca_global;
}

// curl_global_init must run before handles are used, and call_once makes simultaneous first
// callers wait until it has finished.
void iniciar_curl() {
  static std::once_flag una_vez;
  std::call_once(una_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of a single pedir call. It lives on that call's stack and libcurl holds raw pointers to
// it, so it must outlive the handle. The callbacks run on the thread that called pedir, hence no
// lock.
struct Contexto {
  const Peticion* p = nullptr;
  std::vector<std::shared_ptr<const Confianza>> confianzas;
  std::string cuerpo;
  // An exception must not cross libcurl's C frames. The callbacks store it here and return an
  // abort value, and pedir rethrows it once curl_easy_perform is back.
  std::exception_ptr fallo;  // lo que lanzó un callback nuestro
  bool demasiado = false;
  bool interrumpido = false;
  bool atascado = false;
  // Para `sin_avance`: lo movido hasta ahora y desde cuándo no cambia.
  curl_off_t movido = -1;
  std::chrono::steady_clock::time_point desde_avance = std::chrono::steady_clock::now();
  // Last count of whole idle seconds reported through al_no_avanzar; zero means that no stall is
  // being reported at the moment.
  long long segundos_avisados = 0;
  CURL* curl = nullptr;
};

// Suma las CA extra al almacén que libcurl ya cargó con el del sistema: CURLOPT_CAINFO lo
// reemplazaría.
CURLcode al_crear_tls(CURL*, void* ssl_ctx, void* datos) {
  auto* ctx = static_cast<Contexto*>(datos);
  X509_STORE* almacen = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // X509_STORE_add_cert takes its own reference to each certificate, so the Confianza keeps its
  // own and can serve several requests at the same time.
  for (const auto& c : ctx->confianzas)
    for (const auto& x : c->certificados) X509_STORE_add_cert(almacen, x.get());
  ERR_clear_error();  // un certificado repetido no es un error
  return CURLE_OK;
}

// libcurl passes 1 as the element size, so n is the byte count. Returning anything other than n
// stops the transfer. The status is already known when body data arrives: with destino set, a 200
// streams to it, while a 404 gathers in cuerpo so the caller can read the error page.
std::size_t al_escribir(char* datos, std::size_t, std::size_t n, void* usuario) {
  auto* ctx = static_cast<Contexto*>(usuario);
  long status = 0;
  curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status);
  try {
    if (ctx->p->destino && status < 400) {
      ctx->p->destino(std::string_view(datos, n));
      return n;
    }
    // Checked before appending, so cuerpo does not pass 16777216 bytes. With 16777000 stored, a
    // chunk of 216 still fits and one of 217 sets demasiado and stops the transfer.
    if (ctx->cuerpo.size() + n > MAX_RESPUESTA) {
      ctx->demasiado = true;
      return 0;
    }
    ctx->cuerpo.append(datos, n);
    return n;
  } catch (...) {
    ctx->fallo = std::current_exception();
    return 0;
  }
}

// The interruption flag is looked at before asking for more data, so leer_cuerpo is not called
// again once the flag is on.
std::size_t al_leer(char* destino, std::size_t, std::size_t n, void* usuario) {
  auto* ctx = static_cast<Contexto*>(usuario);
  if (interrupcion().load(std::memory_order_relaxed)) {
    ctx->interrumpido = true;
    return CURL_READFUNC_ABORT;
  }
  try {
    return ctx->p->leer_cuerpo(destino, n);
  } catch (...) {
    ctx->fallo = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// A nonzero return aborts the transfer. The interruption check comes before the sin_avance test so
// that it also works for requests that do not watch for stalls.
int al_avanzar(void* usuario, curl_off_t, curl_off_t bajado, curl_off_t, curl_off_t subido) {
  auto* ctx = static_cast<Contexto*>(usuario);
  if (interrupcion().load(std::memory_order_relaxed)) {
    ctx->interrumpido = true;
    return 1;
  }
  const auto limite = ctx->p->sin_avance;
  if (limite <= std::chrono::seconds(0)) return 0;
  const auto ahora = std::chrono::steady_clock::now();
  try {
    // Bytes in both directions are added, so movement either way counts as progress. Since movido
    // starts at -1, the first call always lands here and starts the idle clock at that moment, not
    // when the context was built.
    if (bajado + subido != ctx->movido) {
      ctx->movido = bajado + subido;
      ctx->desde_avance = ahora;
      if (ctx->segundos_avisados != 0) {
        ctx->segundos_avisados = 0;
        if (ctx->p->al_no_avanzar) ctx->p->al_no_avanzar(std::chrono::seconds(0));
      }
      return 0;
    }
    const auto quieto = std::chrono::duration_cast<std::chrono::seconds>(ahora - ctx->desde_avance);
    // The limit is tested before reporting. With a limit of 5 s and a check each second,
    // al_no_avanzar gets 1, 2, 3 and 4, and at 5 the transfer is cut without another report.
    if (quieto >= limite) {
      ctx->atascado = true;
      return 1;
    }
    // Idle time is truncated to whole seconds, which prevents repeated reports: at 1.4 s it
    // reports 1, at 1.9 s nothing, at 2.2 s it reports 2. If checks come further apart, a number
    // can be skipped.
    if (quieto.count() > ctx->segundos_avisados) {
      ctx->segundos_avisados = quieto.count();
      if (ctx->p->al_no_avanzar) ctx->p->al_no_avanzar(quieto);
    }
  } catch (...) {
    ctx->fallo = std::current_exception();
    return 1;
  }
  return 0;
}

// El motivo de OpenSSL en el texto de libcurl ("…error:0A00042E:SSL routines::tlsv1 alert
// protocol version"): su código y su texto, o 0 y el texto de libcurl tal cual.
struct MotivoTls {
  unsigned long codigo = 0;
  std::string texto;
};

MotivoTls motivo_tls(std::string_view detalle) {
  MotivoTls m;
  m.texto = std::string(detalle);
  auto i = detalle.find("error:");
  if (i == std::string_view::npos) return m;
  // Six is the length of "error:", and the code is the eight hex digits after it.
  std::string hex(detalle.substr(i + 6, 8));
  char* fin = nullptr;
  unsigned long codigo = std::strtoul(hex.c_str(), &fin, 16);
  // All eight characters must be hex digits. A truncated or differently shaped code leaves codigo
  // at 0 and keeps the whole libcurl text as the reason.
  if (hex.size() != 8 || fin != hex.c_str() + 8) return m;
  m.codigo = codigo;
  if (const char* r = ERR_reason_error_string(codigo)) m.texto = r;
  return m;
}

// Reason numbers are only meaningful within their library, so the library part is checked first.
// For 0A00042E the library is ERR_LIB_SSL and the reason is 42E hex, or 1070, which is
// SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, so the result is true.
bool es_tls_viejo(unsigned long codigo) {
  if (codigo == 0 || ERR_GET_LIB(codigo) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(codigo)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
      return true;
    default:
      return false;
  }
}

// Por qué no se confió en el certificado: el texto para la clínica y el motivo de la biblioteca
// de TLS. `verificacion` es el resultado de la verificación de la cadena. El nombre lo revisa
// libcurl por su cuenta, después de la cadena, y entonces el motivo está solo en su texto
// ("… target host name …").
std::pair<std::string, std::string> certificado_rechazado(const std::string& host,
                                                          long verificacion,
                                                          const std::string& detalle) {
  const std::string del = "el certificado de " + host;
  // Must come before the X509_V_OK test: on a name mismatch found by libcurl the chain itself may
  // have verified, and the answer would then be the vaguer "no es de confianza".
  if (detalle.find("target host name") != std::string::npos)
    return {del + " es de otro servidor: no corresponde a esa dirección", detalle};
  if (verificacion == X509_V_OK) return {del + " no es de confianza", detalle};
  std::string motivo = X509_verify_cert_error_string(verificacion);
  switch (verificacion) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {del + " está vencido según el reloj de este PC: revisa la fecha y la hora de este PC",
              motivo};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {del +
                  " todavía no es válido según el reloj de este PC: revisa la fecha y la hora "
                  "de este PC",
              motivo};
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return {del + " es de otro servidor: no corresponde a esa dirección", motivo};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {del +
                  " lo firmó una autoridad que este PC no conoce: puede que un filtro de la red "
                  "(antivirus, proxy o firewall) esté interceptando las conexiones seguras",
              motivo};
    default:
      return {del + " no es de confianza", motivo};
  }
}

// `verificacion` y `detalle` son lo que libcurl dejó: el resultado de la verificación del
// certificado y su texto de error.
ErrorDeRed error_de_red(CURLcode codigo, const std::string& url, long verificacion,
                        const std::string& detalle) {
  // The messages are built from anfitrion or sin_consulta instead of the raw URL, which keeps a
  // signed query out of them.
  std::string host = anfitrion(url);
  std::string tipo, texto, motivo;  // motivo: el de la biblioteca de TLS, si lo hay
  switch (codigo) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      tipo = "nombre no resuelto";
      texto = "no se encontró la dirección de " + host;
      break;
    case CURLE_COULDNT_CONNECT:
      tipo = "sin conexión";
      texto = "no se pudo conectar con " + host;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      tipo = "tiempo agotado";
      texto = host + " no respondió a tiempo";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      tipo = "certificado no válido";
      std::tie(texto, motivo) = certificado_rechazado(host, verificacion, detalle);
      break;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      tipo = "certificado no válido";
      texto = "el certificado de " + host + " no es de confianza";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE: {
      tipo = "falla de TLS";
      auto m = motivo_tls(detalle);
      motivo = m.texto;
      // With codigo at 0, when no OpenSSL code could be read, es_tls_viejo is false and the
      // general message is used.
      texto = es_tls_viejo(m.codigo)
                  ? host +
                        " solo ofrece versiones viejas de TLS, que ya no son seguras: hay que "
                        "actualizar ese servidor o el proxy que está en el medio"
                  : "no se pudo abrir una conexión segura con " + host;
      break;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      tipo = "conexión cortada";
      texto = "se cortó la conexión con " + host;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      tipo = "dirección no válida";
      texto = "la dirección " + sin_consulta(url) + " no es una dirección HTTPS válida";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      tipo = "demasiadas redirecciones";
      texto = host + " redirige demasiadas veces";
      break;
    default:
      tipo = "falla de red";
      texto = "falló la conexión con " + host;
      break;
  }
  // The TLS reason goes in front of the curl number: an expired certificate ends in "(certificate
  // has expired, curl 60)", while a timeout, which has no such reason, ends in "(curl 28)".
  if (!motivo.empty()) motivo += ", ";
  return ErrorDeRed(
      tipo, texto + " (" + motivo + "curl " + std::to_string(static_cast<int>(codigo)) + ")");
}

// Frees the handle and the header list on every way out of pedir, including the exceptions thrown
// while options are still being set.
struct Limpieza {
  CURL* curl = nullptr;
  curl_slist* cabeceras = nullptr;
  ~Limpieza() {
    if (cabeceras != nullptr) curl_slist_free_all(cabeceras);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

}  // namespace

EstadoDeCa poner_ca_extra(fs::path ruta) {
  // The file is read before taking the lock, so a slow disk does not hold up requests that just
  // need the current CA. An empty path gives a null pointer, which means no extra CA.
  auto nueva = ruta.empty() ? nullptr : cargar_confianza(ruta);
  EstadoDeCa estado = nueva ? nueva->estado : EstadoDeCa{};
  std::lock_guard g(candado_ca);
  ca_global = std::move(nueva);
  return estado;
}

Respuesta pedir(const Peticion& p) {
  iniciar_curl();
  Contexto ctx;
  ctx.p = &p;
  if (auto global = ca_extra_actual()) ctx.confianzas.push_back(std::move(global));
  // A CA given for one request is read from disk on each call and is added to the global one, not
  // used in its place.
  if (!p.ca.empty()) ctx.confianzas.push_back(cargar_confianza(p.ca));
  // Fails before any connection is opened. Going on without the CA would end in a certificate
  // error that hides the real cause, the file.
  for (const auto& c : ctx.confianzas)
    if (c->estado.falla != FallaDeCa::ninguna)
      throw ErrorDeRed("certificado no válido", c->estado.texto);

  // Declared after ctx, so it is destroyed first: the handle is gone before the context its
  // callbacks point to.
  Limpieza l;
  l.curl = curl_easy_init();
  if (l.curl == nullptr) throw std::runtime_error("no se pudo preparar la conexión (libcurl)");
  CURL* c = l.curl;
  ctx.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
  // Any other scheme makes libcurl fail with CURLE_UNSUPPORTED_PROTOCOL, which error_de_red
  // reports as "dirección no válida".
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which is not workable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Un servidor que solo habla TLS 1.0 o 1.1 se rechaza en el saludo, con un motivo que se puede
  // explicar, y no más adelante por una firma vieja.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // En Windows, libcurl con OpenSSL no trae almacén propio: se usa el del sistema. En los demás
  // sistemas libcurl no hace nada con esta opción y usa el almacén del sistema de todos modos.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // When this is off, a 3xx is returned as an ordinary response with its target in ubicacion.
  if (p.seguir_redirecciones) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (!ctx.confianzas.empty()) {
    // El almacén guardado entre conexiones se compartiría con los certificados sumados.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // The result is checked because a libcurl whose TLS backend lacks this hook would otherwise
    // carry on without the extra certificates.
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, al_crear_tls) != CURLE_OK)
      throw ErrorDeRed("falla de TLS",
                       "esta versión de libcurl no puede sumar una CA de confianza extra");
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ctx);
  }

  using std::chrono::seconds;
  if (p.limite > seconds(0))
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(p.limite.count()));
  // Connection limit: limite_espera if set, otherwise limite, and never above limite when there is
  // one. Limits of 20 and 0 give 20, 0 and 30 give 30, 20 and 60 give 20. With both at zero,
  // libcurl's default connection timeout remains.
  seconds espera = p.limite_espera > seconds(0) ? p.limite_espera : p.limite;
  if (p.limite > seconds(0)) espera = std::min(espera, p.limite);
  if (espera > seconds(0))
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(espera.count()));
  if (p.limite_espera > seconds(0)) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(p.limite_espera.count()));
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, al_escribir);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  // libcurl turns progress calls off by default. Without this line al_avanzar would not run, and
  // neither stalls nor an interruption during a download or a silent wait would be noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, al_avanzar);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

  // If a request carries both leer_cuerpo and cuerpo, the streamed one wins. CURLOPT_UPLOAD
  // implies PUT, so any other method has to be named explicitly.
  if (p.leer_cuerpo) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.largo_cuerpo));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, al_leer);
    curl_easy_setopt(c, CURLOPT_READDATA, &ctx);
    long bufer = BUFER_SUBIDA;
    // At 1000000 bytes per second the buffer is 250000. At 40000 a quarter is 10000, raised to
    // 16384; at 4000000 it is 1000000, lowered to 524288.
    if (p.bytes_por_segundo > 0) {
      curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE,
                       static_cast<curl_off_t>(p.bytes_por_segundo));
      // Un cuarto de segundo de envío por lectura: el progreso sigue a lo que sale de verdad.
      bufer = static_cast<long>(
          std::clamp<std::uint64_t>(p.bytes_por_segundo / 4, BUFER_SUBIDA_MINIMO, BUFER_SUBIDA));
    }
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, bufer);
    if (p.metodo != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  } else if (p.cuerpo) {
    // libcurl does not copy this data, it reads it during the transfer; p outlives
    // curl_easy_perform, so the pointer stays valid. The explicit size lets the body contain null
    // bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, p.cuerpo->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.cuerpo->size()));
    if (p.metodo != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  } else if (p.metodo == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (p.metodo == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (p.metodo == "POST") {
    // A POST without a body needs an explicit empty one of length zero; otherwise libcurl would
    // try to read the body through its default read function, which is standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  }

  for (const auto& h : p.cabeceras) l.cabeceras = curl_slist_append(l.cabeceras, h.c_str());
  if (l.cabeceras != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, l.cabeceras);

  char detalle[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detalle);

  CURLcode r = curl_easy_perform(c);
  // The order matters. A stopped transfer also leaves r with an error, so the specific causes are
  // tried before r; an exception from the caller's own functions goes first and leaves pedir
  // unchanged.
  if (ctx.fallo) std::rethrow_exception(ctx.fallo);
  if (ctx.interrumpido) throw Interrumpido{};
  if (ctx.atascado)
    throw ErrorDeRed("sin avance", anfitrion(p.url) +
                                       " dejó de avanzar: " + std::to_string(p.sin_avance.count()) +
                                       " s sin mandar ni recibir nada; se cortó la conexión");
  if (ctx.demasiado)
    throw std::runtime_error(anfitrion(p.url) + " contestó con una respuesta demasiado grande");
  if (r != CURLE_OK) {
    long verificacion = X509_V_OK;
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verificacion);
    throw error_de_red(r, p.url, verificacion, detalle);
  }

  Respuesta res;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  res.cuerpo = std::move(ctx.cuerpo);
  curl_off_t tras = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &tras) == CURLE_OK && tras > 0)
    res.reintentar_tras = std::chrono::seconds(tras);
  char* destino = nullptr;
  // The string belongs to the curl handle, so it is copied into the response before the handle is
  // released on return.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK && destino != nullptr)
    res.ubicacion = destino;
  return res;
}

// Both the SSL feature bit and the protocol list are consulted, since libcurl can be built with
// TLS and still have https left out. The list ends with a null pointer.
bool https_disponible() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (curl == nullptr || (curl->features & CURL_VERSION_SSL) == 0 || curl->protocols == nullptr)
    return false;
  for (const char* const* p = curl->protocols; *p != nullptr; ++p)
    if (std::string_view(*p) == "https") return true;
  return false;
}

// The port appears only when the URL spells it out: host nube with port 8443 gives "nube:8443",
// and without a port just "nube". A URL that does not parse is returned without its query or
// fragment.
std::string anfitrion(std::string_view url) {
  std::string texto(url);
  CURLU* u = curl_url();
  std::string r;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, texto.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* puerto = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) r = host;
    if (curl_url_get(u, CURLUPART_PORT, &puerto, 0) == CURLUE_OK) r += std::string(":") + puerto;
    curl_free(host);
    curl_free(puerto);
  }
  curl_url_cleanup(u);
  return r.empty() ? sin_consulta(url) : r;
}

std::string sin_consulta(std::string_view url) {
  // When neither character is present, find_first_of gives npos and substr returns the whole URL.
  // "/a?firma=x#y" becomes "/a".
  auto corte = url.find_first_of("?#");
  return std::string(url.substr(0, corte));
}

// Everything outside the unreserved characters is percent-encoded, so "a b&c" becomes "a%20b%26c"
// and cannot split the query. It must be applied to a single value, not to a whole URL, whose
// separators would be encoded too.
std::string escapar(std::string_view valor) {
  iniciar_curl();
  char* e = curl_easy_escape(nullptr, valor.data(), static_cast<int>(valor.size()));
  if (e == nullptr) return {};
  std::string r(e);
  curl_free(e);
  return r;
}

}  // namespace zure::http
