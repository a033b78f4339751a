/*
 * Runs a local HTTPS imitation of the exam service, with scripted faults and a record of what
 * clients sent. An upload goes through crear_examen, which hands out a signed URL, recibir_zip,
 * which stores the body, and procesar, which checks the ZIP and counts its instances; a device
 * gets its credential through pedir_codigo, aprobar and consultar_codigo. Handlers run on pool
 * threads and share their maps under m_, which is not recursive. correr loads the state, prepares
 * TLS and binds the port before serving, and a watcher thread ends it.
 */
#include "servicio_local/servicio.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "servicio_local/certificados.hpp"
#include "servicio_local/revision_zip.hpp"

namespace servicio {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using httplib::Request;
using httplib::Response;
using Reloj = std::chrono::steady_clock;

namespace {

// Set by the signal handler and polled by the watcher thread in correr, which also sets it when
// listening ends so that the thread can be joined.
std::atomic<bool> senal_recibida{false};

// Una prueba que muere sin cerrar su servicio no debe dejarlo corriendo.
bool proceso_vivo(int pid) {
#ifdef _WIN32
  (void)pid;
  // On Windows the parent counts as alive, so op_.padre does not stop the service there.
  return true;
#else
  // Signal 0 delivers nothing and just tests the pid. An error such as EPERM still means the
  // process exists; ESRCH alone means it is gone.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
#endif
}

// Does no more than store a flag, since very little is allowed inside a signal handler; the
// watcher thread does the actual stopping.
extern "C" void al_recibir_senal(int) {
  senal_recibida = true;
}

// Two lowercase digits per byte, high half first: the byte 10 gives "0a".
std::string hexadecimal(const unsigned char* d, std::size_t n) {
  static const char* cifras = "0123456789abcdef";
  std::string r;
  for (std::size_t i = 0; i < n; ++i) {
    r += cifras[d[i] >> 4];
    r += cifras[d[i] & 15];
  }
  return r;
}

// The text is twice as long as the number of bytes: azar_hex(4) gives 8 characters.
std::string azar_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return hexadecimal(b.data(), b.size());
}

// Código para leer y dictar: sin letras ni cifras que se confundan.
std::string codigo_nuevo() {
  static const char* letras = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string r;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) r += '-';
    r += letras[b[i] % 32];
  }
  return r;
}

// Escapes the five characters that matter both in text and inside quoted attributes, so names and
// codes taken from requests can be put into the pages.
std::string html(std::string_view t) {
  std::string r;
  for (char c : t) {
    switch (c) {
      case '&':
        r += "&amp;";
        break;
      case '<':
        r += "&lt;";
        break;
      case '>':
        r += "&gt;";
        break;
      case '"':
        r += "&quot;";
        break;
      case '\'':
        r += "&#39;";
        break;
      default:
        r += c;
    }
  }
  return r;
}

// The title is escaped here, but cuerpo goes in as markup: callers must pass what they insert in
// it through html() first.
std::string pagina(const std::string& titulo, const std::string& cuerpo) {
  return "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>" + html(titulo) +
         "</title><style>body{font-family:sans-serif;background:#10151c;color:#e8edf2;"
         "max-width:32em;margin:4em auto;padding:0 1em}code{font-size:1.8em;color:#b6f26b}"
         "button{font-size:1.1em;padding:.6em 1.4em;background:#b6f26b;border:0;border-radius:6px;"
         "cursor:pointer}</style></head><body><h1>" +
         html(titulo) + "</h1>" + cuerpo + "</body></html>";
}

// Un nombre de archivo como segmento de URL.
std::string escapar_ruta(std::string_view t) {
  static const char* cifras = "0123456789ABCDEF";
  std::string r;
  // The unsigned type matters: a negative char would be invalid for isalnum and would give a wrong
  // index into cifras. A space becomes "%20", and UTF-8 text is escaped byte by byte.
  for (unsigned char c : t) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += cifras[c >> 4];
      r += cifras[c & 15];
    }
  }
  return r;
}

std::string sha256_de_archivo(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> b(1 << 20);
  while (f) {
    // The last read usually falls short and puts the stream in a failed state, but gcount() still
    // tells how many bytes arrived, and they are hashed before the loop condition is looked at
    // again.
    f.read(b.data(), static_cast<std::streamsize>(b.size()));
    EVP_DigestUpdate(ctx, b.data(), static_cast<std::size_t>(f.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  return hexadecimal(d, n);
}

// Corta la conexión TCP bajo la petición, como un corte de red: el cliente no recibe respuesta.
void cortar_conexion(const Request& req) {
  if (req.ssl == nullptr) return;
  int fd = SSL_get_fd(req.ssl);
  // Shuts down both directions without closing the descriptor, which the HTTP library still owns
  // and will close itself.
  if (fd >= 0) ::shutdown(fd, 2);
}

void responder_json(Response& res, int status, const json& cuerpo) {
  res.status = status;
  res.set_content(cuerpo.dump(), "application/json");
}

// El cuerpo como objeto JSON; si no lo es, contesta 400 y da nada.
std::optional<json> objeto_del_cuerpo(const Request& req, Response& res) {
  // The false argument turns off exceptions: bad syntax comes back as a discarded value, which the
  // check below catches.
  json r = json::parse(req.body, nullptr, false);
  if (r.is_discarded() || !r.is_object()) {
    responder_json(res, 400, {{"error", "el cuerpo no es un objeto JSON"}});
    return std::nullopt;
  }
  return r;
}

// codigo is inserted unescaped, so it has to be a fixed word like those the callers pass; texto
// may carry data from the request and is escaped.
void responder_xml(Response& res, int status, const std::string& codigo, const std::string& texto) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + codigo +
                      "</Code><Message>" + html(texto) + "</Message></Error>",
                  "application/xml");
}

// The search resumes after the inserted text, so a request that itself contains "{peticion}" is
// not expanded again and the loop ends.
std::string reemplazar_peticion(std::string cuerpo, const std::string& peticion) {
  const std::string marca = "{peticion}";
  for (auto i = cuerpo.find(marca); i != std::string::npos;
       i = cuerpo.find(marca, i + peticion.size()))
    cuerpo.replace(i, marca.size(), peticion);
  return cuerpo;
}

// One scripted fault. poner_falla fills it from JSON and queues it, tomar_falla matches it by
// method and path prefix, and the handler or aplicar carries it out.
struct Falla {
  std::string metodo;  // vacío: cualquiera
  std::string ruta;    // prefijo del camino
  // status, no_json, respuesta, demora, cortar, atascar; perder_respuesta (al procesar: procesa
  // y corta la conexión sin contestar); duplicado_por_tamano (al crear: contesta "ya lo tengo",
  // sin URL, si hay un examen procesado del mismo estudio con un ZIP del mismo tamaño, como un
  // servicio que no mira el contenido)
  std::string tipo;
  // The status to send with "status"; with "respuesta", 0 stands for 200.
  int status = 0;
  // How long "demora" and "atascar" wait. For "atascar", zero or less means an hour.
  double segundos = 0;
  long long bytes = -1;  // para cortar o atascar a mitad del cuerpo
  std::string cuerpo;
  std::string tipo_contenido;
  std::string retry_after;  // con "status": el valor de Retry-After, si no está vacío
  // Uses left; tomar_falla removes the fault when this drops to zero.
  int veces = 1;
};

// An exam goes from created to recibido, when its ZIP is stored whole, and to procesado, when the
// ZIP passes the review. These records are saved to disk, so a restart with the same folder
// resumes them.
struct Examen {
  std::string id;
  std::string uid;
  std::string cuerpo;  // el registro como llegó, para ver el orden de los campos
  // The size declared on creation; recibir_zip refuses an upload whose Content-Length differs.
  std::uint64_t bytes = 0;
  bool recibido = false;
  bool procesado = false;
  long long archivos = 0;
  // Counts uploads that passed the header and size checks, including those that later broke off
  // partway.
  int envios = 0;
};

// A device's request to be linked, stored under its code. The code is shown to a person, while
// secreto is returned just to the device that asked and is needed to poll. Approval fills api_key,
// and entregado closes the request once the key has been handed over.
struct Vinculo {
  std::string secreto;
  std::string nombre;
  // Taken from the steady clock, so a change of the system time neither expires a code nor
  // prolongs it.
  Reloj::time_point creado;
  bool aprobado = false;
  bool entregado = false;
  std::string api_key;
};

class Servicio {
 public:
  explicit Servicio(Opciones op) : op_(std::move(op)) {}

  int correr();

 private:
  // ---- Estado ----
  std::string base() const { return "https://" + publico_ + ":" + std::to_string(puerto_); }
  // Signs "id|vence" with secreto_, so changing the exam number or the expiry in a URL breaks the
  // signature. The secret is saved with the state, which keeps URLs already handed out working
  // after a restart.
  std::string firmar(const std::string& id, const std::string& vence) const {
    std::string datos = id + "|" + vence;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secreto_.data(), static_cast<int>(secreto_.size()),
         reinterpret_cast<const unsigned char*>(datos.data()), datos.size(), d, &n);
    return hexadecimal(d, n);
  }
  std::string url_firmada(const std::string& id) const {
    // The expiry is an absolute time in Unix seconds: at 1000 with a validity of 600, the URL
    // carries vence=1600 and recibir_zip refuses it from 1601 on.
    auto vence = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                op_.vigencia_url_s);
    return base() + "/almacen/" + id + "?vence=" + vence + "&firma=" + firmar(id, vence);
  }
  fs::path zip_de(const std::string& id) const { return carpeta_ / "almacen" / (id + ".zip"); }

  // Waits on cv_ rather than sleeping, so that shutdown can wake it. The wait releases m_, which
  // lets other requests go on; a caller must not already hold m_, or this would lock up.
  void dormir(double segundos) {
    std::unique_lock g(m_);
    cv_.wait_for(g, std::chrono::duration<double>(segundos), [&] { return parando_; });
  }

  // Takes the first queued fault that fits, so faults on the same path fire in the order they were
  // added. The rfind call with position 0 is a test for "starts with".
  std::optional<Falla> tomar_falla(const Request& req) {
    std::lock_guard g(m_);
    for (auto it = fallas_.begin(); it != fallas_.end(); ++it) {
      if (!it->metodo.empty() && it->metodo != req.method) continue;
      if (req.path.rfind(it->ruta, 0) != 0) continue;
      // Copied before the erase, which destroys the queued element.
      Falla f = *it;
      // With veces at 2 the fault fires for two requests and is then erased; a value of 0 or less
      // still fires once.
      if (--it->veces <= 0) fallas_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // true si la falla ya dio la respuesta (o cortó la conexión).
  bool aplicar(const Falla& f, const Request& req, Response& res) {
    if (f.tipo == "demora") {
      // A delay just holds the request back: returning false lets the handler go on and answer
      // normally.
      dormir(f.segundos);
      return false;
    }
    if (f.tipo == "status") {
      // El cuerpo repite la petición, consulta incluida, como hacen algunos almacenamientos:
      // el cliente no debe mostrarla. En un cuerpo dado, "{peticion}" es la petición.
      if (!f.cuerpo.empty())
        res.set_content(reemplazar_peticion(f.cuerpo, req.target),
                        f.tipo_contenido.empty() ? "application/json" : f.tipo_contenido);
      else
        res.set_content(
            json{{"error", "falla de prueba " + std::to_string(f.status)}, {"peticion", req.target}}
                .dump(),
            "application/json");
      res.status = f.status;
      if (!f.retry_after.empty()) res.set_header("Retry-After", f.retry_after);
      // Una redirección como la de un almacenamiento de verdad: a la misma dirección en otro lado.
      if (f.status >= 300 && f.status < 400)
        res.set_header("Location", "https://otro-almacen.example" + req.target);
      return true;
    }
    if (f.tipo == "no_json") {
      res.status = 200;
      res.set_content(
          "<html><body><h1>Bienvenido a la red wifi</h1>Acepta las condiciones para "
          "navegar.</body></html>",
          "text/html");
      return true;
    }
    if (f.tipo == "respuesta") {
      res.status = f.status != 0 ? f.status : 200;
      res.set_content(f.cuerpo, f.tipo_contenido.empty() ? "application/json" : f.tipo_contenido);
      return true;
    }
    if (f.tipo == "cortar") {
      cortar_conexion(req);
      return true;
    }
    if (f.tipo == "atascar") {
      // Holds the request without answering, then cuts it. Shutdown ends the wait early through
      // dormir.
      dormir(f.segundos > 0 ? f.segundos : 3600);
      cortar_conexion(req);
      return true;
    }
    // Reached by types that a particular handler carries out itself, and by unknown ones: the
    // request is then handled as if there were no fault.
    return false;
  }

  // Falla de una llamada sin cuerpo grande; true si ya se respondió.
  bool falla_simple(const Request& req, Response& res) {
    auto f = tomar_falla(req);
    return f && aplicar(*f, req, res);
  }

  // La credencial del portador; responde 401 si no es una conocida y vigente.
  std::optional<std::string> autorizar(const Request& req, Response& res) {
    // Takes m_ itself and releases it on return, so handlers must call it before locking.
    auto h = req.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) != 0) {
      responder_json(res, 401, {{"error", "falta la credencial"}});
      return std::nullopt;
    }
    // 7 is the length of "Bearer ".
    std::string clave = h.substr(7);
    std::lock_guard g(m_);
    // Como el servicio: una credencial que existió y se revocó se dice distinto de una que
    // nunca existió (mal copiada), para que el cliente aconseje lo que corresponde.
    if (revocadas_.count(clave) != 0) {
      responder_json(res, 401, {{"error", "credencial revocada"}, {"revocada", true}});
      return std::nullopt;
    }
    if (claves_.count(clave) == 0) {
      responder_json(res, 401, {{"error", "credencial desconocida"}});
      return std::nullopt;
    }
    return clave;
  }

  // ---- Llamadas ----
  void crear_examen(const Request& req, Response& res);
  void recibir_zip(const Request& req, Response& res, const httplib::ContentReader& leer);
  void procesar(const Request& req, Response& res);
  void latido(const Request& req, Response& res);
  void cuenta(const Request& req, Response& res);
  void revocar(const Request& req, Response& res);
  void pedir_codigo(const Request& req, Response& res);
  void consultar_codigo(const Request& req, Response& res);
  void pagina_vincular(const Request& req, Response& res);
  void aprobar(const Request& req, Response& res);
  void visor(const Request& req, Response& res);
  void manifiesto(const Request& req, Response& res);
  void descarga(const Request& req, Response& res);
  void poner_falla(const Request& req, Response& res);
  void reiniciar(const Request& req, Response& res);
  void estado(const Request& req, Response& res);
  void anotar(const Request& req, const Response& res);

  // Revisa el ZIP: cada entrada almacenada, sin carpeta y legible como DICOM. Devuelve el número
  // de entradas o lanza con el motivo.

  Opciones op_;
  // The host name put into the URLs handed to clients; correr sets it before the first request, as
  // it does with puerto_, carpeta_ and the installer data, so handlers read them without locking.
  std::string publico_;
  int puerto_ = 0;
  fs::path carpeta_;
  // The key for the upload signatures. This random value holds for a new folder; cargar_estado
  // replaces it with the saved one.
  std::string secreto_ = azar_hex(32);
  fs::path instalador_;
  std::string sha_instalador_;

  // Guards the state declared from here down, siguiente_ included. Handlers release it during slow
  // work such as receiving a body or reviewing a ZIP, and then must look at the exam again.
  std::mutex m_;
  std::condition_variable cv_;
  // Set once, under m_, when the service is stopping; it ends the waits in dormir.
  bool parando_ = false;
  // A revoked credential stays in claves_ too, which is why autorizar has to look in revocadas_
  // first.
  std::set<std::string> claves_, revocadas_;
  std::map<std::string, std::string> nombres_de_clave_;
  std::map<std::string, Examen> examenes_;
  // The newest exam of each study. Once an exam is processed, another creation for the same study
  // redirects this entry to the new one.
  std::map<std::string, std::string> por_uid_;
  // Por StudyInstanceUID, cada SOPInstanceUID procesado y cuántas veces.
  std::map<std::string, std::map<std::string, int>> instancias_;
  std::map<std::string, Vinculo> vinculos_;
  std::vector<json> latidos_;
  std::vector<json> peticiones_;
  std::deque<Falla> fallas_;
  int siguiente_ = 1;

  // ---- Lo que sobrevive a un reinicio con la misma carpeta ----
  // Los exámenes, su numeración, las credenciales y el secreto de las URL firmadas: un programa
  // que sigue andando mientras el servicio se reinicia termina lo que estaba subiendo con la
  // misma credencial y la misma URL. Se llama con m_ tomado.
  fs::path archivo_de_estado() const { return carpeta_ / "estado.json"; }
  void guardar_estado() const;
  void cargar_estado();
};

// Writes a full snapshot to a second file and renames it over the old one, so an interruption
// while writing leaves the previous state readable. Links, heartbeats, faults, the request log and
// instancias_ are left out and start empty after a restart. A failure to write is not reported:
// the service goes on with what it has in memory.
void Servicio::guardar_estado() const {
  json e;
  e["siguiente"] = siguiente_;
  // Stored in hexadecimal because the secret is treated as raw bytes, while JSON strings have to
  // be valid UTF-8.
  e["secreto"] =
      hexadecimal(reinterpret_cast<const unsigned char*>(secreto_.data()), secreto_.size());
  json ex = json::array();
  for (const auto& [id, x] : examenes_)
    ex.push_back({{"id", x.id},
                  {"uid", x.uid},
                  {"cuerpo", x.cuerpo},
                  {"bytes", x.bytes},
                  {"recibido", x.recibido},
                  {"procesado", x.procesado},
                  {"archivos", x.archivos},
                  {"envios", x.envios}});
  e["examenes"] = std::move(ex);
  e["claves"] = claves_;
  e["revocadas"] = revocadas_;
  e["nombres_de_clave"] = nombres_de_clave_;
  // Placed in the same folder, so the rename stays within one file system.
  const fs::path temporal = fs::path(archivo_de_estado()) += ".nuevo";
  {
    // The inner block closes the stream before the rename; Windows does not rename a file that is
    // open this way.
    std::ofstream f(temporal, std::ios::binary | std::ios::trunc);
    f << e.dump(1);
    if (!f) return;
  }
  std::error_code ec;
  fs::rename(temporal, archivo_de_estado(), ec);
}

// Runs before the server listens, hence without the lock. A missing file is the normal first start
// and changes nothing. Saved credentials are added to those that correr already took from the
// options.
void Servicio::cargar_estado() {
  std::ifstream f(archivo_de_estado(), std::ios::binary);
  if (!f) return;
  json e = json::parse(f, nullptr, false);
  if (!e.is_object()) {
    std::fprintf(stderr, "  %s no se entiende: se empieza de cero\n",
                 archivo_de_estado().string().c_str());
    return;
  }
  try {
    siguiente_ = e.value("siguiente", 1);
    std::string secreto;
    const std::string hex = e.value("secreto", std::string());
    // Undoes hexadecimal(): "6162" becomes the two bytes "ab". The i + 1 condition leaves out an
    // odd digit at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      secreto.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (!secreto.empty()) secreto_ = secreto;
    // Cada lista en su variable: recorrer lo que devuelve value() recorrería un temporal ya muerto.
    const json examenes = e.value("examenes", json::array());
    const json claves = e.value("claves", json::array());
    const json revocadas = e.value("revocadas", json::array());
    const json nombres = e.value("nombres_de_clave", json::object());
    for (const auto& x : examenes) {
      Examen ex;
      ex.id = x.value("id", std::string());
      ex.uid = x.value("uid", std::string());
      ex.cuerpo = x.value("cuerpo", std::string());
      ex.bytes = x.value("bytes", std::uint64_t{0});
      ex.recibido = x.value("recibido", false);
      ex.procesado = x.value("procesado", false);
      ex.archivos = x.value("archivos", 0LL);
      ex.envios = x.value("envios", 0);
      if (ex.id.empty()) continue;
      // Exams were saved in order of id, so if one study has ex-000001 and ex-000002, the second
      // overwrites the first here and the entry again points to the newest.
      if (!ex.uid.empty()) por_uid_[ex.uid] = ex.id;
      examenes_[ex.id] = std::move(ex);
    }
    for (const auto& k : claves) claves_.insert(k.get<std::string>());
    for (const auto& k : revocadas) revocadas_.insert(k.get<std::string>());
    for (const auto& [k, v] : nombres.items()) nombres_de_clave_[k] = v.get<std::string>();
  } catch (const json::exception& ex) {
    std::fprintf(stderr, "  %s no se entiende (%s): se sigue con lo leído\n",
                 archivo_de_estado().string().c_str(), ex.what());
  }
}

void Servicio::crear_examen(const Request& req, Response& res) {
  auto falla = tomar_falla(req);
  // "duplicado_por_tamano" is kept for later, since it depends on the exam that the body refers
  // to; the other types act here, before the credential is checked.
  if (falla && falla->tipo != "duplicado_por_tamano" && aplicar(*falla, req, res)) return;
  if (!autorizar(req, res)) return;
  auto cuerpo = objeto_del_cuerpo(req, res);
  if (!cuerpo) return;
  json r = std::move(*cuerpo);
  for (const char* campo : {"name", "exam_type", "patient_name", "patient_id", "upload_mode"}) {
    if (!r.contains(campo) || !r[campo].is_string()) {
      responder_json(res, 422, {{"error", std::string("falta el campo ") + campo}});
      return;
    }
  }
  // The unsigned test refuses negative numbers, decimals and numbers sent as text; zero is refused
  // separately.
  if (r["upload_mode"] != "zip" || !r.contains("zip_size_bytes") ||
      !r["zip_size_bytes"].is_number_unsigned() || r["zip_size_bytes"].get<std::uint64_t>() == 0) {
    responder_json(res, 422, {{"error", "upload_mode debe ser zip y zip_size_bytes un entero"}});
    return;
  }
  std::string uid = r.value("source_study_uid", "");
  // Held until the answer is ready, so two simultaneous creations for one study cannot both miss
  // the existing exam and make one each.
  std::lock_guard g(m_);
  Examen* ex = nullptr;
  bool duplicado = false;
  const auto bytes = r["zip_size_bytes"].get<std::uint64_t>();
  if (!uid.empty() && por_uid_.count(uid) != 0) {
    ex = &examenes_[por_uid_[uid]];
    // Al crear, lo único que se sabe del ZIP es su tamaño: no alcanza para saber si es lo que ya
    // se tiene. Un examen sin procesar se reanuda; después de procesado, lo que venga del mismo
    // estudio (cortes que llegaron tarde, un reenvío) es otro examen, y se ve al procesarlo.
    if (ex->procesado) {
      // La falla de prueba: el "ya lo tengo" de un servicio que compara solo el tamaño.
      if (falla && falla->tipo == "duplicado_por_tamano" && ex->bytes == bytes) {
        responder_json(
            res, 200,
            {{"id", ex->id}, {"duplicate", true}, {"viewer_url", base() + "/visor/" + ex->id}});
        return;
      }
      // Dropping the pointer makes the code below create a new exam and redirect por_uid_ to it;
      // the processed one stays under its own number.
      ex = nullptr;
    } else {
      duplicado = true;
    }
  }
  if (ex == nullptr) {
    char id[32];
    // Pads to six digits: 7 gives "ex-000007". The letters, digits and hyphen fit the pattern that
    // the routes accept for an id.
    std::snprintf(id, sizeof id, "ex-%06d", siguiente_++);
    ex = &examenes_[id];
    ex->id = id;
    ex->uid = uid;
    if (!uid.empty()) por_uid_[uid] = id;
  }
  // A resumed exam takes the new body and size too, so the upload that follows is compared with
  // the latest declaration.
  ex->cuerpo = req.body;
  std::string visor = base() + "/visor/" + ex->id;
  ex->bytes = bytes;
  guardar_estado();
  // Each creation signs a new URL, so a client whose URL expired gets a usable one by creating the
  // exam again. A resumed exam keeps its id and is answered with duplicate true.
  responder_json(res, 200,
                 {{"id", ex->id},
                  {"duplicate", duplicado},
                  {"upload_url", url_firmada(ex->id)},
                  {"process_url", base() + "/api/v1/exams/" + ex->id + "/procesar"},
                  {"viewer_url", visor}});
}

// Receives the ZIP to disk as it arrives. The signed URL is the credential here, so autorizar is
// not called. The checks run from signature to expiry, headers and declared size, before the body
// is read, and the exam is marked as received after the file has its final name.
void Servicio::recibir_zip(const Request& req, Response& res, const httplib::ContentReader& leer) {
  auto falla = tomar_falla(req);
  // These two faults act in the middle of the body, so they wait for the reading loop below
  // instead of going through aplicar.
  bool a_mitad = falla && (falla->tipo == "cortar" || falla->tipo == "atascar");
  if (falla && !a_mitad && aplicar(*falla, req, res)) return;

  const std::string id = req.matches[1];
  const std::string vence = req.get_param_value("vence");
  const std::string firma = req.get_param_value("firma");
  // Has to come before vence is converted to a number: once the signature matches, the text is one
  // that url_firmada produced, so std::stoll can read it.
  if (firma.empty() || firma != firmar(id, vence)) {
    responder_xml(res, 403, "SignatureDoesNotMatch",
                  "la firma no coincide (firma recibida: " + firma + ")");
    return;
  }
  auto ahora = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  if (vence.empty() || std::stoll(vence) < ahora) {
    responder_xml(res, 403, "AccessDenied", "la URL firmada venció");
    return;
  }
  // A client that sends its usual Bearer credential along with the signed URL is turned away here.
  if (req.has_header("Authorization")) {
    responder_xml(res, 400, "InvalidArgument", "una URL firmada no lleva Authorization");
    return;
  }
  if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
    responder_xml(res, 411, "MissingContentLength", "no se acepta un cuerpo por trozos");
    return;
  }
  if (!req.has_header("Content-Length")) {
    responder_xml(res, 411, "MissingContentLength", "falta Content-Length");
    return;
  }
  if (req.get_header_value("Content-Type") != "application/zip") {
    responder_xml(res, 403, "SignatureDoesNotMatch", "el tipo de contenido no es el firmado");
    return;
  }
  std::uint64_t largo = std::stoull(req.get_header_value("Content-Length"));
  {
    // The lock covers just the lookup and the counter; holding it through the body would block the
    // other requests for the whole upload.
    std::lock_guard g(m_);
    auto it = examenes_.find(id);
    if (it == examenes_.end()) {
      responder_xml(res, 404, "NoSuchUpload", "no hay un examen con ese número");
      return;
    }
    if (it->second.bytes != largo) {
      responder_xml(res, 400, "IncompleteBody",
                    "el largo no es el declarado al crear el examen (" +
                        std::to_string(it->second.bytes) + ")");
      return;
    }
    ++it->second.envios;
  }

  fs::path final_ = zip_de(id);
  // Un nombre a medias por envío: uno atascado de una prueba anterior que despierta después (los
  // números de examen vuelven a empezar con cada prueba) solo borra el suyo.
  static std::atomic<unsigned long long> envios{0};
  fs::path parcial = final_;
  // The third upload since the start, for ex-000001, is written to "ex-000001.zip.3.parcial".
  parcial += "." + std::to_string(++envios) + ".parcial";
  std::vector<char> bufer(1 << 20);
  std::ofstream f;
  // The buffer is set before open because the standard library may ignore it afterwards, and bufer
  // is declared before f so that it outlives the stream.
  f.rdbuf()->pubsetbuf(bufer.data(), static_cast<std::streamsize>(bufer.size()));
  f.open(parcial, std::ios::binary | std::ios::trunc);
  // Where a scripted cut happens: the given number of bytes or, without one, half the body, so
  // 1000 bytes are cut at 500. -1 means no cut.
  long long umbral =
      a_mitad ? (falla->bytes >= 0 ? falla->bytes : static_cast<long long>(largo / 2)) : -1;
  std::uint64_t recibidos = 0;
  bool cortado = false;
  bool ok = leer([&](const char* datos, std::size_t n) {
    // The piece that would pass the threshold is dropped whole. With a threshold of 500 and pieces
    // of 400 bytes, the first is written and the second triggers the cut, leaving 400 received.
    if (umbral >= 0 && recibidos + n > static_cast<std::uint64_t>(umbral)) {
      if (falla->tipo == "atascar") dormir(falla->segundos > 0 ? falla->segundos : 3600);
      cortar_conexion(req);
      cortado = true;
      return false;
    }
    f.write(datos, static_cast<std::streamsize>(n));
    recibidos += n;
    // Returning false after a failed write makes the reader stop asking for data.
    return static_cast<bool>(f);
  });
  f.close();
  // Set before the returns below so that anotar can log the count for broken uploads as well.
  res.set_header("X-Bytes-Recibidos", std::to_string(recibidos));
  std::error_code ec;
  if (cortado) {
    fs::remove(parcial, ec);
    return;
  }
  // The stream is checked after close(), so an error while flushing the last bytes also counts as
  // a failed upload.
  if (!ok || !f || recibidos != largo) {
    fs::remove(parcial, ec);
    responder_xml(
        res, 400, "IncompleteBody",
        "llegaron " + std::to_string(recibidos) + " de " + std::to_string(largo) + " bytes");
    return;
  }
  // The final name is given just to a complete body, and a repeated upload replaces the earlier
  // ZIP.
  fs::rename(parcial, final_, ec);
  if (ec) {
    responder_xml(res, 500, "InternalError", "no se pudo guardar");
    return;
  }
  std::lock_guard g(m_);
  examenes_[id].recibido = true;
  guardar_estado();
  res.status = 200;
  res.set_header("ETag", "\"" + id + "\"");
}

// Looks at the exam under the lock, reviews its ZIP without it, and locks again to record the
// result. Repeating the call for a processed exam returns the same count and adds nothing to
// instancias_, so a client that lost the answer can retry.
void Servicio::procesar(const Request& req, Response& res) {
  auto falla = tomar_falla(req);
  const bool perder = falla && falla->tipo == "perder_respuesta";
  if (falla && !perder && aplicar(*falla, req, res)) return;
  // Procesa de verdad y después corta: el cliente no se entera de que quedó procesado.
  struct Perder {
    const Request& req;
    bool activo;
    // Runs on whichever return is taken, errors included. The object is declared before the lock
    // guards, so it is destroyed after them: the state is already saved and m_ is free when the
    // connection is cut.
    ~Perder() {
      if (activo) cortar_conexion(req);
    }
  } perder_al_salir{req, perder};
  if (!autorizar(req, res)) return;
  const std::string id = req.matches[1];
  std::string visor = base() + "/visor/" + id;
  {
    std::lock_guard g(m_);
    auto it = examenes_.find(id);
    if (it == examenes_.end()) {
      responder_json(res, 404, {{"error", "no hay un examen con ese número"}});
      return;
    }
    if (!it->second.recibido) {
      responder_json(res, 409, {{"error", "el archivo del examen no llegó"}});
      return;
    }
    if (it->second.procesado) {
      responder_json(res, 200,
                     {{"id", id}, {"files_extracted", it->second.archivos}, {"viewer_url", visor}});
      return;
    }
  }
  std::vector<std::string> instancias;
  try {
    // Done without m_ because it reads the whole ZIP. A refusal arrives as an exception whose text
    // goes to the client with 422, and the exam stays unprocessed.
    instancias = revisar_zip(zip_de(id));
  } catch (const std::exception& e) {
    responder_json(res, 422, {{"error", e.what()}});
    return;
  }
  const auto n = static_cast<long long>(instancias.size());
  std::lock_guard g(m_);
  auto& ex = examenes_[id];
  // Another request may have processed the same exam while the lock was free; without this second
  // look its instances would be counted twice.
  if (ex.procesado) {
    responder_json(res, 200, {{"id", id}, {"files_extracted", ex.archivos}, {"viewer_url", visor}});
    return;
  }
  ex.procesado = true;
  ex.archivos = n;
  // Cuántas veces llegó cada instancia del estudio: las pruebas ven así lo perdido y lo repetido.
  for (const auto& i : instancias) ++instancias_[ex.uid][i];
  guardar_estado();
  responder_json(res, 200, {{"id", id}, {"files_extracted", n}, {"viewer_url", visor}});
}

void Servicio::latido(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  if (!autorizar(req, res)) return;
  auto cuerpo = objeto_del_cuerpo(req, res);
  if (!cuerpo) return;
  json r = std::move(*cuerpo);
  std::lock_guard g(m_);
  // Keeps the text as it was sent, so that estado can show the exact body.
  latidos_.push_back({{"cuerpo", req.body}});
  res.status = 204;
}

void Servicio::cuenta(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  if (!autorizar(req, res)) return;
  std::uint64_t usado = 0;
  std::error_code ec;
  // Adds up what is in the storage folder at this moment, including uploads still being written
  // and ZIPs from before a reiniciar, which does not delete files.
  for (fs::directory_iterator it(carpeta_ / "almacen", ec), fin; !ec && it != fin; it.increment(ec))
    usado += it->is_regular_file(ec) ? it->file_size(ec) : 0;
  // An ordered object, so the fields go out in the order they are assigned.
  ojson r;
  r["email"] = "clinica@tomodia.test";
  r["clinica"] = "Clínica de prueba";
  r["nombre"] = "Dra. Prueba";
  r["plan"] = "prueba";
  r["prueba"] = true;
  r["almacenamiento"] = {{"usado", usado}, {"limite", 10'000'000'000ULL}};
  res.status = 200;
  res.set_content(r.dump(), "application/json");
}

void Servicio::revocar(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  auto clave = autorizar(req, res);
  if (!clave) return;
  std::lock_guard g(m_);
  // The credential is added here and not taken out of claves_. A later call with it gets 401 with
  // "revocada" true, instead of the answer for an unknown credential.
  revocadas_.insert(*clave);
  guardar_estado();
  responder_json(res, 200, {{"revocada", true}});
}

// Asks for no credential, since the device does not have one yet. The code serves to open the
// approval page, and the secret to collect the result through consultar_codigo.
void Servicio::pedir_codigo(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  json r = json::parse(req.body, nullptr, false);
  if (r.is_discarded() || !r.is_object() || !r.contains("nombre") || !r["nombre"].is_string()) {
    responder_json(res, 400, {{"error", "falta el nombre del equipo"}});
    return;
  }
  // Held from the search for an unused code until it is stored, so two devices cannot end up with
  // the same one.
  std::lock_guard g(m_);
  std::string codigo = codigo_nuevo();
  while (vinculos_.count(codigo) != 0) codigo = codigo_nuevo();
  Vinculo v;
  v.secreto = azar_hex(24);
  v.nombre = r["nombre"].get<std::string>();
  v.creado = Reloj::now();
  vinculos_[codigo] = v;
  responder_json(
      res, 200,
      {{"codigo", codigo}, {"secreto", v.secreto}, {"url", base() + "/es/vincular?c=" + codigo}});
}

void Servicio::consultar_codigo(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  std::string codigo = req.get_param_value("codigo");
  std::string secreto = req.get_param_value("secreto");
  std::lock_guard g(m_);
  auto it = vinculos_.find(codigo);
  // An unknown code, a wrong secret and a key already handed over get the same answer, so the
  // caller cannot tell which one it was.
  if (it == vinculos_.end() || it->second.secreto != secreto || it->second.entregado) {
    responder_json(res, 404, {{"estado", "invalido"}});
    return;
  }
  auto& v = it->second;
  // Checked before the expiry: if the person approved in time, the device can still collect the
  // key after the code has run out.
  if (v.aprobado) {
    // The key is handed over once. If this answer gets lost, the next poll gets 404 and the device
    // has to ask for another code.
    v.entregado = true;
    responder_json(res, 200, {{"estado", "aprobado"}, {"api_key", v.api_key}});
    return;
  }
  if (Reloj::now() - v.creado > std::chrono::seconds(op_.vida_codigo_s)) {
    responder_json(res, 410, {{"estado", "vencido"}});
    return;
  }
  responder_json(res, 200, {{"estado", "pendiente"}});
}

// Opening the link just shows the request; approval needs the POST from the button, so a browser
// or preview that loads the page does not connect the device.
void Servicio::pagina_vincular(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  std::string codigo = req.get_param_value("c");
  std::lock_guard g(m_);
  auto it = vinculos_.find(codigo);
  res.status = 200;
  // The comparison with end() comes first because the other conditions read through the iterator.
  if (it == vinculos_.end() || it->second.entregado ||
      Reloj::now() - it->second.creado > std::chrono::seconds(op_.vida_codigo_s)) {
    res.status = 404;
    res.set_content(pagina("Conectar un equipo",
                           "<p>Este código no existe o ya venció. Vuelve a "
                           "intentarlo desde el programa.</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  std::string nombre = it->second.nombre.empty() ? "(sin nombre)" : it->second.nombre;
  std::string cuerpo;
  if (it->second.aprobado) {
    cuerpo = "<p>El equipo <b>" + html(nombre) + "</b> ya quedó conectado.</p>";
  } else {
    cuerpo =
        "<p>Un equipo pide subir estudios a la cuenta <b>clinica@tomodia.test</b>.</p>"
        "<p>Equipo: <b>" +
        html(nombre) + "</b></p><p>Código: <code>" + html(codigo) +
        "</code></p><p>Confirma solo si es el código que muestra el programa en ese PC.</p>"
        "<form method=\"post\" action=\"/es/vincular\"><input type=\"hidden\" name=\"c\" "
        "value=\"" +
        html(codigo) +
        "\"><button type=\"submit\">Conectar este equipo</button>"
        "</form>";
  }
  res.set_content(pagina("Conectar un equipo", cuerpo), "text/html; charset=utf-8");
}

// Here the code arrives in the submitted form. Expiry is checked again because the page may have
// been left open past the code's life, even for a request that was already approved.
void Servicio::aprobar(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  std::string codigo = req.get_param_value("c");
  std::lock_guard g(m_);
  auto it = vinculos_.find(codigo);
  if (it == vinculos_.end() || it->second.entregado ||
      Reloj::now() - it->second.creado > std::chrono::seconds(op_.vida_codigo_s)) {
    res.status = 404;
    res.set_content(pagina("Conectar un equipo", "<p>Este código no existe o ya venció.</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  auto& v = it->second;
  // A second press of the button finds the request approved and shows the same page without making
  // another key.
  if (!v.aprobado) {
    v.aprobado = true;
    v.api_key = "tmd_test_" + azar_hex(20);
    // The key works from this moment, before the device has collected it, and it is saved so that
    // it outlives a restart.
    claves_.insert(v.api_key);
    nombres_de_clave_[v.api_key] = v.nombre;
    guardar_estado();
  }
  res.status = 200;
  res.set_content(pagina("Listo", "<p>El equipo <b>" + html(v.nombre) +
                                      "</b> quedó conectado a la cuenta. Ya puedes volver al "
                                      "programa.</p>"),
                  "text/html; charset=utf-8");
}

// Takes neither a credential nor a scripted fault.
void Servicio::visor(const Request& req, Response& res) {
  std::string id = req.matches[1];
  std::lock_guard g(m_);
  auto it = examenes_.find(id);
  if (it == examenes_.end()) {
    res.status = 404;
    res.set_content(pagina("Examen", "<p>No hay un examen con ese número.</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  // The names are read from the saved creation body; if it cannot be parsed as an object, the page
  // shows them empty.
  json r = json::parse(it->second.cuerpo, nullptr, false);
  std::string nombre = r.is_object() ? r.value("name", "") : "";
  std::string paciente = r.is_object() ? r.value("patient_name", "") : "";
  res.set_content(
      pagina("Examen " + id, "<p>" + html(nombre) + "</p><p>Paciente: " + html(paciente) +
                                 "</p><p>Archivos: " + std::to_string(it->second.archivos) +
                                 (it->second.procesado ? "" : " (sin procesar)") + "</p>"),
      "text/html; charset=utf-8");
}

void Servicio::manifiesto(const Request& req, Response& res) {
  if (falla_simple(req, res)) return;
  ojson r;
  r["version"] = op_.version_ofrecida;
  // The name is escaped because it may contain spaces, as the generated installer's does.
  r["url"] = base() + "/descargas/" + escapar_ruta(instalador_.filename().string());
  r["sha256"] = sha_instalador_;
  res.status = 200;
  res.set_content(r.dump(), "application/json");
}

// Serves the installer in pieces through a provider that the library calls after this method has
// returned.
void Servicio::descarga(const Request& req, Response& res) {
  auto falla = tomar_falla(req);
  bool a_mitad = falla && (falla->tipo == "cortar" || falla->tipo == "atascar");
  if (falla && !a_mitad && aplicar(*falla, req, res)) return;
  // Just the exact name of the prepared installer matches, so text from the request is not used as
  // a path on disk.
  if (req.matches[1] != instalador_.filename().string()) {
    res.status = 404;
    res.set_content("no existe", "text/plain");
    return;
  }
  std::error_code ec;
  auto largo = fs::file_size(instalador_, ec);
  if (ec) {
    res.status = 500;
    return;
  }
  long long umbral =
      a_mitad ? (falla->bytes >= 0 ? falla->bytes : static_cast<long long>(largo / 2)) : -1;
  // The fault is a local that is gone when the provider runs, so what it needs is copied here.
  std::string tipo_falla = falla ? falla->tipo : "";
  double segundos = falla ? falla->segundos : 0;
  // Shared because the provider is stored as a std::function, which must be copyable, and a stream
  // is not.
  auto archivo = std::make_shared<std::ifstream>(instalador_, std::ios::binary);
  res.status = 200;
  res.set_content_provider(largo, "application/octet-stream",
                           [this, archivo, umbral, tipo_falla, segundos, &req](
                               std::size_t desde, std::size_t cuanto, httplib::DataSink& sumidero) {
                             // `cuanto` es todo lo que falta: se manda de a poco y, con una
                             // falla a mitad, hasta `umbral` bytes justos antes de cortar.
                             std::size_t n = std::min<std::size_t>(cuanto, 1 << 16);
                             // With umbral at 100000 the first call sends 65536 bytes, the second
                             // is trimmed to 34464, and the third starts at 100000 and cuts the
                             // connection.
                             if (umbral >= 0) {
                               const auto hasta = static_cast<std::size_t>(umbral);
                               if (desde >= hasta) {
                                 if (tipo_falla == "atascar")
                                   dormir(segundos > 0 ? segundos : 3600);
                                 cortar_conexion(req);
                                 return false;
                               }
                               n = std::min(n, hasta - desde);
                             }
                             std::vector<char> b(n);
                             // Each call says where it starts, so the position is set from desde
                             // instead of relying on the previous read.
                             archivo->seekg(static_cast<std::streamoff>(desde));
                             archivo->read(b.data(), static_cast<std::streamsize>(b.size()));
                             auto k = archivo->gcount();
                             // The file became shorter than the length already announced;
                             // returning false aborts the transfer.
                             if (k <= 0) return false;
                             sumidero.write(b.data(), static_cast<std::size_t>(k));
                             return true;
                           });
}

void Servicio::poner_falla(const Request& req, Response& res) {
  json r = json::parse(req.body, nullptr, false);
  if (r.is_discarded() || !r.is_object() || !r.contains("tipo")) {
    responder_json(res, 400, {{"error", "falta el tipo de falla"}});
    return;
  }
  Falla f;
  f.metodo = r.value("metodo", "");
  // Without a path the fault fits any request whose handler looks for faults. The three control
  // routes do not look, so a test can still reset or query the service.
  f.ruta = r.value("ruta", "/");
  f.tipo = r.value("tipo", "");
  f.status = r.value("status", 0);
  f.segundos = r.value("segundos", 0.0);
  f.bytes = r.value("bytes", -1LL);
  f.cuerpo = r.value("cuerpo", "");
  f.tipo_contenido = r.value("tipo_contenido", "");
  f.retry_after = r.value("retry_after", "");
  f.veces = r.value("veces", 1);
  std::lock_guard g(m_);
  fallas_.push_back(f);
  responder_json(res, 200, {{"ok", true}});
}

// Returns to the starting state between tests, but keeps the signing secret and the ZIP files on
// disk. A URL from before still has a valid signature: it gets 404 until its exam number is in use
// again, and then it refers to the new exam.
void Servicio::reiniciar(const Request&, Response& res) {
  std::lock_guard g(m_);
  fallas_.clear();
  peticiones_.clear();
  latidos_.clear();
  examenes_.clear();
  por_uid_.clear();
  instancias_.clear();
  vinculos_.clear();
  revocadas_.clear();
  siguiente_ = 1;
  // Drops the credentials granted by aprobar and keeps those in the options, including the one
  // that correr may have generated.
  claves_ = std::set<std::string>(op_.claves_api.begin(), op_.claves_api.end());
  nombres_de_clave_.clear();
  guardar_estado();
  responder_json(res, 200, {{"ok", true}});
}

// The whole picture is taken under a single lock, so the lists agree with one another.
void Servicio::estado(const Request&, Response& res) {
  std::lock_guard g(m_);
  json r;
  r["peticiones"] = peticiones_;
  r["latidos"] = latidos_;
  r["examenes"] = json::array();
  for (const auto& [id, ex] : examenes_)
    r["examenes"].push_back({{"id", id},
                             {"uid", ex.uid},
                             {"cuerpo", ex.cuerpo},
                             {"bytes", ex.bytes},
                             {"recibido", ex.recibido},
                             {"procesado", ex.procesado},
                             {"archivos", ex.archivos},
                             {"envios", ex.envios},
                             {"zip", ex.recibido ? zip_de(id).string() : ""}});
  r["instancias"] = json::object();
  for (const auto& [uid, deste] : instancias_) r["instancias"][uid] = deste;
  r["vinculos"] = json::array();
  for (const auto& [codigo, v] : vinculos_)
    r["vinculos"].push_back({{"codigo", codigo}, {"nombre", v.nombre}, {"aprobado", v.aprobado}});
  r["fallas_pendientes"] = fallas_.size();
  responder_json(res, 200, r);
}

// Registered as the server's logger, so it runs once the response is known. The control routes are
// left out so that tests see just the program's traffic. Of the credential it notes whether one
// came, not its value, and req.path leaves out the query with the signature.
void Servicio::anotar(const Request& req, const Response& res) {
  if (req.path.rfind("/_pruebas/", 0) == 0) return;
  json p{{"metodo", req.method},
         {"ruta", req.path},
         {"status", res.status},
         {"authorization", req.has_header("Authorization")},
         {"user_agent", req.get_header_value("User-Agent")},
         {"content_type", req.get_header_value("Content-Type")},
         {"content_length", req.get_header_value("Content-Length")},
         {"transfer_encoding", req.get_header_value("Transfer-Encoding")},
         {"bytes_recibidos", res.get_header_value("X-Bytes-Recibidos")}};
  std::printf("%s %s → %d\n", req.method.c_str(), req.path.c_str(), res.status);
  std::fflush(stdout);
  std::lock_guard g(m_);
  peticiones_.push_back(std::move(p));
}

int Servicio::correr() {
  publico_ = op_.publico.empty() ? (op_.anfitrion == "0.0.0.0" ? "localhost" : op_.anfitrion)
                                 : op_.publico;
  carpeta_ = op_.carpeta;
  if (carpeta_.empty()) carpeta_ = fs::temp_directory_path() / ("tomodia-servicio-" + azar_hex(4));
  fs::create_directories(carpeta_ / "almacen");
  claves_ = std::set<std::string>(op_.claves_api.begin(), op_.claves_api.end());
  cargar_estado();
  // Neither the options nor the saved state brought a credential. The new one also goes into
  // op_.claves_api, so that it is printed below and comes back after reiniciar.
  if (claves_.empty()) {
    op_.claves_api.push_back("tmd_test_" + azar_hex(20));
    claves_.insert(op_.claves_api.back());
  }

  instalador_ = op_.instalador;
  std::optional<std::string> sha_publicado;
  // A publication folder takes precedence over the other options: its ultima.json sets the
  // version, the hash and the installer's name, and the start fails if the file named there is
  // absent.
  if (!op_.publicacion.empty()) {
    std::ifstream f(op_.publicacion / "ultima.json", std::ios::binary);
    if (!f) throw std::runtime_error("la publicación no trae ultima.json");
    const json m = json::parse(f, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("version") || !m.contains("url") ||
        !m.contains("sha256"))
      throw std::runtime_error("la publicación no trae un ultima.json con version, url y sha256");
    op_.version_ofrecida = m["version"].get<std::string>();
    const std::string url = m["url"].get<std::string>();
    // Takes what follows the last slash: "descargas/a.exe" gives "a.exe". Without a slash,
    // find_last_of gives npos, which plus 1 is 0, and the whole text is used.
    instalador_ = op_.publicacion / url.substr(url.find_last_of('/') + 1);
    if (!fs::is_regular_file(instalador_))
      throw std::runtime_error("la publicación no trae " + instalador_.string());
    sha_publicado = m["sha256"].get<std::string>();
  }
  if (instalador_.empty()) {
    instalador_ = carpeta_ / ("Tomodia Vavo " + op_.version_ofrecida + ".exe");
    std::ofstream f(instalador_, std::ios::binary | std::ios::trunc);
    std::string linea = "Instalador de prueba de Tomodia Vavo " + op_.version_ofrecida + "\n";
    // At least 760000 bytes, so a download takes more than eleven pieces of 64 KiB and a cut in
    // the middle has something to interrupt.
    for (int i = 0; i < 20000; ++i) f << linea;
  }
  // A published hash is served as it stands, not recomputed from the file.
  sha_instalador_ = sha_publicado ? *sha_publicado : sha256_de_archivo(instalador_);

  std::unique_ptr<httplib::SSLServer> svr;
  fs::path ca;
  // With a certificate supplied, no test CA is made: ca stays empty and its line is not printed.
  if (!op_.cert.empty()) {
    svr =
        std::make_unique<httplib::SSLServer>(op_.cert.string().c_str(), op_.clave.string().c_str());
  } else {
    std::vector<std::string> nombres{"localhost", "127.0.0.1", "::1"};
    if (std::find(nombres.begin(), nombres.end(), publico_) == nombres.end())
      nombres.push_back(publico_);
    constexpr long DIA_S = 24 * 3600;
    Vigencia vigencia;
    // Valid from thirty days ago until yesterday, so the certificate has expired as soon as it is
    // made.
    if (op_.certificado == "vencido") vigencia = {-30 * DIA_S, -DIA_S};
    if (op_.certificado == "futuro") vigencia = {DIA_S, 30 * DIA_S};
    // Replaces the whole list, localhost included, so that checking the host name fails on the
    // client.
    if (op_.certificado == "otro-nombre") nombres = {"otro.servidor.example"};
    ca = carpeta_ / "ca.pem";
    // Con la misma carpeta y los mismos nombres, la misma CA y el mismo certificado: el programa
    // que confía en ca.pem sigue confiando después de un reinicio.
    const fs::path cert = carpeta_ / "servidor.pem", clave = carpeta_ / "servidor.key",
                   para = carpeta_ / "nombres.txt";
    // The certificate kind followed by one name per line. It is compared with nombres.txt, so
    // changing either the kind or a name leads to a new CA and certificate.
    std::string firma_de_nombres = op_.certificado;
    for (const auto& n : nombres) firma_de_nombres += "\n" + n;
    Certificado guardado;
    Clave clave_guardada;
    if (std::ifstream f(para); f) {
      std::string leido((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (leido == firma_de_nombres && leer_pem(ca)) {
        guardado = leer_pem(cert);
        clave_guardada = leer_clave_pem(clave);
      }
    }
    if (guardado && clave_guardada) {
      svr = std::make_unique<httplib::SSLServer>(guardado.get(), clave_guardada.get());
    } else {
      auto id = crear_identidad(nombres, vigencia);
      escribir_pem(id.ca.get(), ca);
      escribir_pem(id.servidor.get(), cert);
      escribir_clave_pem(id.clave_servidor.get(), clave);
      // Written after the PEM files: a first start interrupted halfway leaves no nombres.txt, and
      // the next one makes a new identity.
      std::ofstream(para, std::ios::binary | std::ios::trunc) << firma_de_nombres;
      svr = std::make_unique<httplib::SSLServer>(id.servidor.get(), id.clave_servidor.get());
    }
  }
  if (!svr->is_valid()) {
    std::fprintf(stderr, "no se pudo preparar TLS con el certificado dado\n");
    return 1;
  }
  if (op_.tls_maximo == "1.1") {
    // OpenSSL 3 no negocia TLS 1.0 ni 1.1 salvo en el nivel de seguridad 0.
    SSL_CTX* ctx = svr->ssl_context();
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    // The minimum has to come down as well; with a maximum below it, no version would be left to
    // negotiate.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }

  svr->set_tcp_nodelay(true);
  svr->set_read_timeout(60, 0);
  svr->set_write_timeout(60, 0);
  // A request held by "demora" or "atascar" occupies one of these 32 threads while it waits; the
  // rest go on serving.
  svr->new_task_queue = [] { return new httplib::ThreadPool(32); };

  svr->Post("/api/v1/exams", [this](const Request& q, Response& r) { crear_examen(q, r); });
  // Takes the reader variant so that recibir_zip gets the body in pieces and can refuse by the
  // headers before it is read into memory.
  svr->Put(R"(/almacen/([A-Za-z0-9-]+))",
           [this](const Request& q, Response& r, const httplib::ContentReader& l) {
             recibir_zip(q, r, l);
           });
  svr->Post(R"(/api/v1/exams/([A-Za-z0-9-]+)/procesar)",
            [this](const Request& q, Response& r) { procesar(q, r); });
  svr->Post("/api/v1/zure/latido", [this](const Request& q, Response& r) { latido(q, r); });
  svr->Get("/api/v1/zure/cuenta", [this](const Request& q, Response& r) { cuenta(q, r); });
  svr->Delete("/api/v1/zure/cuenta", [this](const Request& q, Response& r) { revocar(q, r); });
  svr->Post("/api/dispositivos/vincular",
            [this](const Request& q, Response& r) { pedir_codigo(q, r); });
  svr->Get("/api/dispositivos/vincular",
           [this](const Request& q, Response& r) { consultar_codigo(q, r); });
  svr->Get("/es/vincular", [this](const Request& q, Response& r) { pagina_vincular(q, r); });
  svr->Post("/es/vincular", [this](const Request& q, Response& r) { aprobar(q, r); });
  svr->Get(R"(/visor/([A-Za-z0-9-]+))", [this](const Request& q, Response& r) { visor(q, r); });
  svr->Get("/ultima.json", [this](const Request& q, Response& r) { manifiesto(q, r); });
  svr->Get(R"(/descargas/(.+))", [this](const Request& q, Response& r) { descarga(q, r); });
  svr->Post("/_pruebas/falla", [this](const Request& q, Response& r) { poner_falla(q, r); });
  svr->Post("/_pruebas/reiniciar", [this](const Request& q, Response& r) { reiniciar(q, r); });
  svr->Get("/_pruebas/estado", [this](const Request& q, Response& r) { estado(q, r); });
  svr->set_logger([this](const Request& q, const Response& r) { anotar(q, r); });

  // With port 0 the system picks a free one. Binding comes before the messages because base()
  // needs the real number.
  if (op_.puerto == 0) {
    puerto_ = svr->bind_to_any_port(op_.anfitrion);
  } else {
    puerto_ = svr->bind_to_port(op_.anfitrion, op_.puerto) ? op_.puerto : -1;
  }
  if (puerto_ <= 0) {
    std::fprintf(stderr, "no se pudo escuchar en %s:%d\n", op_.anfitrion.c_str(), op_.puerto);
    return 1;
  }

  std::signal(SIGINT, al_recibir_senal);
  std::signal(SIGTERM, al_recibir_senal);
  // Watches for the signal and, if there is a parent process, for its end, ten times a second.
  // Stopping happens here because it takes a mutex and calls the server, neither of which a signal
  // handler may do.
  std::thread vigia([&] {
    while (!senal_recibida) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (op_.padre != 0 && !proceso_vivo(op_.padre)) break;
    }
    {
      // Set under m_ so that a thread about to sleep in dormir cannot miss the notice. Without
      // waking those threads, the server would wait for them before finishing, up to an hour with
      // "atascar".
      std::lock_guard g(m_);
      parando_ = true;
    }
    cv_.notify_all();
    svr->stop();
  });

  std::printf("Servicio Tomodia local\n");
  std::printf("  datos en: %s\n", carpeta_.string().c_str());
  if (!ca.empty()) std::printf("  CA de prueba: %s\n", ca.string().c_str());
  for (const auto& k : op_.claves_api) std::printf("  credencial de prueba: %s\n", k.c_str());
  std::printf("  api_url = %s/api/v1\n", base().c_str());
  std::printf("  manifiesto: %s/ultima.json\n", base().c_str());
  std::printf("escuchando en %s\n", base().c_str());
  // When the output goes to a pipe it is held in a buffer; flushing lets whoever started the
  // service read the address at once.
  std::fflush(stdout);

  // Blocks until the watcher calls stop() or listening fails.
  svr->listen_after_bind();
  // Makes the watcher leave its loop if listening ended on its own. The join is required:
  // destroying a thread that was not joined terminates the program, and this one uses locals of
  // this method.
  senal_recibida = true;
  vigia.join();
  return 0;
}

}  // namespace

int correr(Opciones opciones) {
  Servicio s(std::move(opciones));
  return s.correr();
}

}  // namespace servicio
