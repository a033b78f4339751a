#include "tomodia_zure/nube/nube.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>

#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/zip.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/nube/entregas.hpp"
#include "tomodia_zure/nube/nube_interno.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

namespace zure {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Piezas compartidas ----

namespace _nube {

// Leaves exactly one slash at the joint however the parts come: a base ending in "//" with
// "/exams" still ends in "/exams".
std::string unir(std::string_view base, std::string_view ruta) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!ruta.empty() && ruta.front() == '/') ruta.remove_prefix(1);
  std::string r(base);
  r += '/';
  r += ruta;
  return r;
}

std::vector<std::string> cabeceras_con_credencial(const std::string& api_key) {
  return {"Authorization: Bearer " + api_key, "User-Agent: " + agente_de_usuario()};
}

std::optional<json> objeto_json(const std::string& cuerpo) {
  // The false argument turns off parse exceptions, so bad text comes back as a discarded value.
  // Arrays and bare numbers are refused too, which lets callers look up fields without checking
  // the type.
  json j = json::parse(cuerpo, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string texto_de(const json& objeto, const char* campo) {
  auto it = objeto.find(campo);
  if (it == objeto.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string sin_secretos(std::string texto, const std::vector<std::string>& secretos) {
  for (const auto& s : secretos) {
    // An empty secret would match at every position, and the loop below would insert marks without
    // end.
    if (s.empty()) continue;
    for (const auto& forma : {s, http::escapar(s)}) {
      // The search resumes three bytes on because "…" takes three bytes in UTF-8, so the mark
      // itself is not scanned again. Both the raw and the escaped form are masked, as a server may
      // echo either.
      for (auto i = texto.find(forma); i != std::string::npos; i = texto.find(forma, i + 3))
        texto.replace(i, forma.size(), "…");
    }
  }
  return texto;
}

// Returns the whole query plus its longer values, because an error reply may quote one value
// alone. For "?sig=abcdefgh&e=60" the result is "sig=abcdefgh&e=60" and "abcdefgh"; "60" is under
// the 8 characters required.
std::vector<std::string> secretos_de_url(std::string_view url) {
  std::vector<std::string> r;
  auto q = url.find('?');
  if (q == std::string_view::npos) return r;
  auto consulta = url.substr(q + 1);
  consulta = consulta.substr(0, consulta.find('#'));
  r.emplace_back(consulta);
  std::size_t i = 0;
  while (i <= consulta.size()) {
    auto fin = consulta.find('&', i);
    if (fin == std::string_view::npos) fin = consulta.size();
    auto par = consulta.substr(i, fin - i);
    auto igual = par.find('=');
    // Los valores cortos (una fecha de vencimiento, un número) no son secretos y reemplazarlos
    // ensuciaría el texto.
    if (igual != std::string_view::npos && par.size() - igual - 1 >= 8)
      r.emplace_back(par.substr(igual + 1));
    // After the last pair fin equals the query's size, so this step goes past it and ends the
    // loop.
    i = fin + 1;
  }
  return r;
}

}  // namespace _nube

using namespace _nube;

// Hands out a mutable reference to a single instance, so a change applies to requests built
// afterwards, not to one already under way.
LimitesDeNube& limites_de_nube() {
  static LimitesDeNube limites;
  return limites;
}

namespace {
// Atomic because it may be set from one thread while another uploads. It is read when the ZIP
// request is built, so a new value takes effect with the next upload.
std::atomic<int> limite_subida_kbps{0};
}  // namespace

void poner_limite_de_subida_kbps(int kbps) {
  limite_subida_kbps = std::max(kbps, 0);
}

int limite_de_subida_kbps() {
  return limite_subida_kbps;
}

std::string agente_de_usuario() {
  return "Tomodia-Vavo/" + std::string(VERSION);
}

// ---- Clasificación ----

ErrorDeSubida clasificar(int status, std::string_view texto) {
  auto s = std::to_string(status);
  // The account cases (401, 403, 402) set both flags, since they would stop any study; 413, 400
  // and 422 set only the first, since the trouble lies in this study. Other codes keep the
  // constructor's defaults. The text must arrive already masked, because it is cut here.
  switch (status) {
    case 401:
    case 403:
      return ErrorDeSubida("la cuenta rechazó a este equipo (" + s + ")", status, true, true,
                           "Se desconectó desde Tomodia → Ajustes → Dispositivos. Hay que volver "
                           "a vincular el equipo.");
    case 402:
      return ErrorDeSubida("la cuenta no tiene espacio (402)", status, true, true,
                           "Hay que liberar espacio o ampliar el plan en Tomodia. Los exámenes "
                           "quedan en la cola, no se pierden.");
    case 413:
      return ErrorDeSubida("el examen es más grande de lo que acepta el servidor (413)", status,
                           true, false, "Este estudio no va a entrar por más que se reintente.");
    case 400:
    case 422:
      return ErrorDeSubida(
          "el servidor no entendió este examen (" + s + "): " + primeros_caracteres(texto, 120),
          status, true, false, "Es algo de este estudio en particular, no de la conexión.");
    default:
      return ErrorDeSubida(s + ": " + primeros_caracteres(texto, 160), status);
  }
}

// ---- Registro del examen ----

std::string fecha_de_nacimiento(std::optional<std::string_view> valor) {
  // A missing value becomes empty text and fails the length test. The digit test must come before
  // the stoi calls, which would throw on letters. "19800517" gives "1980-05-17", while "00000000"
  // is dropped because its year is below 1900.
  std::string v = recortar(valor.value_or(""));
  if (v.size() != 8 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  int anio = std::stoi(v.substr(0, 4));
  int mes = std::stoi(v.substr(4, 2));
  int dia = std::stoi(v.substr(6, 2));
  if (anio < 1900 || anio > 2100 || mes < 1 || mes > 12 || dia < 1 || dia > 31) return {};
  return v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2);
}

namespace {

std::string descripcion_de(const Cabecera& c) {
  return c.valor("StudyDescription");
}

std::string nombre_de_examen(const Cabecera& c) {
  std::string desc = descripcion_de(c);
  // The fallback serves the name only; datos_del_examen reads the description again and leaves out
  // "reason" when it is empty.
  if (desc.empty()) desc = "CBCT";
  return recortar(desc + " " + c.valor("StudyDate"));
}

}  // namespace

// Name and identifier of the patient are sent even when empty, while the study UID, birth date and
// reason are left out if there is no value. subir reads "patient_name" back as a string, so that
// field must stay present.
nlohmann::ordered_json datos_del_examen(const Cabecera& primera, std::uint64_t bytes_zip) {
  nlohmann::ordered_json r;
  r["name"] = nombre_de_examen(primera);
  r["exam_type"] = "cbct";
  r["patient_name"] = nombre_de_paciente(primera.texto("PatientName"));
  r["patient_id"] = primera.valor("PatientID");
  r["upload_mode"] = "zip";
  r["zip_size_bytes"] = bytes_zip;
  if (auto uid = primera.valor("StudyInstanceUID"); !uid.empty()) r["source_study_uid"] = uid;
  if (auto nac = fecha_de_nacimiento(primera.texto("PatientBirthDate")); !nac.empty())
    r["birth_date"] = nac;
  if (auto desc = descripcion_de(primera); !desc.empty())
    r["reason"] = primeros_caracteres(desc, 200);
  return r;
}

// ---- Progreso ----

LectorConProgreso::LectorConProgreso(std::istream& archivo, std::uint64_t tamano,
                                     std::string estudio)
    : archivo_(archivo),
      tamano_(tamano),
      total_(std::max<std::uint64_t>(tamano, 1)),
      estudio_(std::move(estudio)) {}

std::size_t LectorConProgreso::leer(char* destino, std::size_t n) {
  // Checked before each block so that an interruption can stop a long transfer midway instead of
  // waiting for its end.
  comprobar_interrupcion();
  auto k = archivo_.rdbuf()->sgetn(destino, static_cast<std::streamsize>(n));
  // Con el largo ya anunciado, un archivo que termina antes dejaría al servidor esperando bytes
  // que no van a llegar.
  if (k < 0 || (k == 0 && n > 0 && leidos_ < tamano_))
    throw std::runtime_error("no se pudo leer entero el ZIP del estudio");
  leidos_ += static_cast<std::uint64_t>(k);
  // total_ is at least 1, so an empty file does not divide by zero, and the cap keeps the fraction
  // within 1. With 250 of 1000 bytes read it is 0.25.
  double f = std::min(1.0, static_cast<double>(leidos_) / static_cast<double>(total_));
  EST.poner_actividad(Actividad{estudio_, "subiendo", f});
  return static_cast<std::size_t>(k);
}

double LectorConProgreso::fraccion() const {
  return std::min(1.0, static_cast<double>(leidos_) / static_cast<double>(total_));
}

// ---- Subida ----

namespace {

void fase(const std::string& estudio, const std::string& texto,
          std::optional<double> fraccion = {}) {
  EST.poner_actividad(Actividad{estudio, texto, fraccion});
}

// Borra sin quejarse de lo que ya no está; un fallo de borrado no deshace una subida hecha.
void borrar(const fs::path& ruta) {
  // The error_code form reports failure without throwing, which keeps a locked file from turning a
  // finished upload into an error.
  std::error_code ec;
  fs::remove(ruta, ec);
}

void quitar_carpeta_si_vacia(const fs::path& carpeta) {
  std::error_code ec;
  fs::remove(carpeta, ec);  // falla mientras quede la ficha: así debe ser
}

std::string clave_de(const fs::path& carpeta) {
  // A path with a trailing slash has an empty last part, so the parent is used: "cola/123/" and
  // "cola/123" both give "123".
  fs::path c = carpeta.has_filename() ? carpeta : carpeta.parent_path();
  return utf8_de_ruta(c.filename());
}

// Callers check for status 400 and above first, so this deals with replies that claim success but
// carry something else.
json decodificar(const http::Respuesta& r, const char* que) {
  auto j = objeto_json(r.cuerpo);
  if (!j)
    throw std::runtime_error(
        "Tomodia contestó algo que no es JSON al " + std::string(que) + " (" +
        std::to_string(r.status) +
        "): puede haber un portal de wifi o un proxy respondiendo en su lugar");
  return *j;
}

// Una respuesta del servicio que no es un rechazo ni un éxito: una redirección, que el programa
// no sigue (llevaría la credencial a otro lado). Suele ser un api_url mal escrito o un portal de
// wifi; se reintenta.
[[noreturn]] void redirigido(const http::Respuesta& r, const char* que) {
  std::string a = r.ubicacion.empty() ? "otra dirección" : http::anfitrion(r.ubicacion);
  throw std::runtime_error("Tomodia contestó " + std::to_string(r.status) + " al " + que +
                           ": redirige a " + a +
                           " y el programa no la sigue. Revisa api_url en la configuración, "
                           "o si hay un portal de wifi o un proxy en el medio");
}

// Un rechazo con lo que pidió esperar el servicio.
ErrorDeSubida rechazo(const http::Respuesta& r, const std::string& texto) {
  auto e = clasificar(static_cast<int>(r.status), texto);
  e.reintentar_tras = r.reintentar_tras;
  return e;
}

// Bytes que ocupará el ZIP de estos archivos: los datos más las cabeceras de cada entrada.
std::uint64_t tamano_previsto(const std::vector<fs::path>& archivos) {
  std::uint64_t r = 22 + 98;
  for (const auto& a : archivos) {
    std::error_code ec;
    r += fs::file_size(a, ec) + 2 * utf8_de_ruta(a.filename()).size() + 150;
  }
  return r;
}

std::string sin_espacio(std::uint64_t libre, std::uint64_t necesita) {
  return "el disco está lleno: no hay lugar para armar el ZIP del estudio (quedan " +
         peso_legible(static_cast<std::int64_t>(libre)) + " libres y el ZIP necesita " +
         peso_legible(static_cast<std::int64_t>(necesita)) +
         "). Libera espacio en ese disco; el estudio sigue en la cola";
}

// El ZIP del estudio y sus entradas: el de un intento anterior si se puede leer, si no uno nuevo.
// El ZIP ocupa lo que el estudio, que sigue en disco mientras tanto: en total el doble. Sin
// lugar para el ZIP no se empieza, y un ZIP que falla por falta de lugar lo dice.
std::vector<EntradaDeZip> zip_listo(const fs::path& zip, const fs::path& carpeta,
                                    const std::vector<fs::path>& archivos,
                                    const std::string& clave) {
  if (fs::exists(zip)) {
    try {
      return datos_de_entradas(zip);
    } catch (const std::exception&) {
      // Con el renombrado final esto no debería pasar; si pasa, reutilizarlo fallaría siempre.
      log().warn("  el ZIP de un intento anterior no se puede leer; se arma de nuevo");
      fs::remove(zip);
      borrar_envio(carpeta);
    }
  }
  const std::uint64_t necesita = tamano_previsto(archivos);
  const fs::path cola = zip.parent_path().empty() ? fs::path(".") : zip.parent_path();
  // Sin el piso de la entrada: subir es lo que libera el disco, y una cola que no sube con el
  // disco casi lleno no saldría nunca de ahí.
  if (auto lugar = lugar_en_la_cola(cola, necesita, 0); !lugar.cabe)
    throw std::runtime_error(sin_espacio(lugar.libre, necesita));
  fase(clave, "comprimiendo");
  log().info("  comprimiendo " + std::to_string(archivos.size()) + " archivos…");
  try {
    armar_zip(archivos, zip);
  } catch (const Interrumpido&) {
    throw;
  } catch (const std::exception& e) {
    // Lo que el ZIP a medias ocupaba ya se liberó: si aun así no entra, fue el lugar.
    if (auto lugar = lugar_en_la_cola(cola, necesita, 0); !lugar.cabe)
      throw std::runtime_error(sin_espacio(lugar.libre, necesita));
    log().debug(std::string("  ") + e.what());
    throw;
  }
  return datos_de_entradas(zip);
}

// Lo que Tomodia reconoció ya no hace falta aquí: se anota, y se borran el ZIP y cada archivo
// que sigue siendo el que se empaquetó. Un archivo que llegó o cambió después queda para otra
// subida. Primero la nota y el ZIP: un corte a la mitad no deja un ZIP sin sus archivos, y los
// archivos ya anotados se reconocen en el intento siguiente.
void quitar_lo_reconocido(const fs::path& carpeta, const fs::path& zip,
                          const std::vector<EntradaDeZip>& entradas,
                          const std::vector<fs::path>& archivos) {
  try {
    anotar_entregados(carpeta, entradas);
  } catch (const std::exception& e) {
    // Lo que se borra ya está en Tomodia; sin la nota, a lo sumo un reenvío igual se vuelve a
    // mandar en vez de reconocerse.
    log().warn(std::string("  no se pudo anotar lo entregado: ") + e.what());
  }
  borrar(zip);
  for (const auto& a : archivos) {
    auto actual = entrada_de_archivo(a);
    if (!actual) continue;
    auto it = std::find_if(entradas.begin(), entradas.end(),
                           [&](const EntradaDeZip& e) { return e.nombre == actual->nombre; });
    if (it == entradas.end()) continue;
    if (es_el_mismo(*actual, *it)) {
      borrar(a);
    } else {
      log().debug("  " + actual->nombre + " cambió después de armar el ZIP: queda para subir");
    }
  }
  borrar_envio(carpeta);
  quitar_carpeta_si_vacia(carpeta);
}

ResultadoSubida resultado_de(json procesado) {
  ResultadoSubida res;
  if (auto it = procesado.find("files_extracted"); it != procesado.end() && it->is_number_integer())
    res.files_extracted = it->get<long long>();
  res.viewer_url = texto_de(procesado, "viewer_url");
  res.respuesta = std::move(procesado);
  return res;
}

}  // namespace

ResultadoSubida subir(const fs::path& carpeta, const std::vector<fs::path>& archivos,
                      const std::string& api_key, const std::string& api_url) {
  if (archivos.empty()) throw std::runtime_error("el estudio no tiene archivos que subir");
  const std::string clave = clave_de(carpeta);
  std::vector<std::string> secretos{api_key};
  auto limpio = [&](const std::string& t) { return sin_secretos(t, secretos); };

  // 1. Cabeceras y datos del primer archivo.
  auto cabeceras = cabeceras_con_credencial(api_key);
  cabeceras.emplace_back("Content-Type: application/json");
  std::vector<fs::path> ordenados = archivos;
  std::stable_sort(ordenados.begin(), ordenados.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename() < b.filename();
  });
  const fs::path zip = zip_del_estudio(carpeta);

  // Lo que Tomodia ya reconoció y sigue aquí (un corte entre el procesado y el borrado) no se
  // vuelve a mandar: se termina de borrar.
  const auto entregados = leer_entregados(carpeta);
  if (!entregados.empty()) {
    std::vector<fs::path> pendientes;
    for (const auto& a : ordenados) {
      auto actual = entrada_de_archivo(a);
      auto it = actual
                    ? std::find_if(entregados.begin(), entregados.end(),
                                   [&](const EntradaDeZip& e) { return es_el_mismo(*actual, e); })
                    : entregados.end();
      // Nombre, tamaño y hora no alcanzan para dar por entregado un archivo reescrito en el mismo
      // segundo: se compara también el contenido. Solo pasa con lo que coincide, que es poco.
      bool reconocido = false;
      if (it != entregados.end()) {
        try {
          reconocido = crc_de_archivo(a) == it->crc;
        } catch (const std::exception& e) {
          log().debug(std::string("  ") + e.what());  // se queda, y se vuelve a mirar después
        }
      }
      if (reconocido) {
        log().debug("  " + actual->nombre + " ya está en Tomodia");
        borrar(a);
      } else {
        pendientes.push_back(a);
      }
    }
    if (pendientes.empty()) {
      borrar(zip);
      borrar_envio(carpeta);
      quitar_carpeta_si_vacia(carpeta);
      log().info(C::p(C::VERDE, "  ya estaba en Tomodia — no se sube de nuevo"));
      ResultadoSubida res;
      res.duplicado = true;
      res.files_extracted = static_cast<long long>(archivos.size());
      if (auto envio = leer_envio(carpeta)) res.viewer_url = envio->viewer_url;
      return res;
    }
    ordenados = std::move(pendientes);
  }

  auto primera = leer_cabecera(ordenados.front());
  if (!primera) {
    const std::string archivo = utf8_de_ruta(ordenados.front().filename());
    // Un archivo bloqueado o que desaparece puede leerse en otro intento; uno cuyo contenido no
    // sirve, nunca: el estudio se aparta como un rechazo, con su marca.
    if (primera.fallo() == FalloDeLectura::acceso)
      throw std::runtime_error("no se pudo leer " + archivo + ": " + primera.motivo());
    throw ErrorDeSubida(archivo + " no se puede leer: " + primera.motivo(), 0, true, false,
                        "Ese archivo está dañado o no es DICOM. Vuelve a mandar el estudio "
                        "desde el equipo, o cancélalo con la ✕.");
  }

  // 2. El ZIP, salvo que ya esté de un intento anterior.
  const auto entradas = zip_listo(zip, carpeta, ordenados, clave);
  const std::string huella = huella_de(entradas);
  auto envio = leer_envio(carpeta);
  if (envio && envio->huella != huella) {
    borrar_envio(carpeta);
    envio.reset();
  }

  // El procesado, con lo que se borra después.
  auto procesar = [&](const std::string& process_url) {
    for (auto& s : secretos_de_url(process_url)) secretos.push_back(std::move(s));
    fase(clave, "procesando en el servidor");
    log().info("  procesando en el servidor…");
    http::Peticion pedido;
    pedido.metodo = "POST";
    pedido.url = process_url;
    pedido.cabeceras = cabeceras_con_credencial(api_key);
    pedido.cabeceras.emplace_back("Content-Type:");
    pedido.limite = limites_de_nube().procesar;
    auto p = http::pedir(pedido);
    if (p.status >= 400) throw rechazo(p, limpio(p.cuerpo));
    if (p.status >= 300) redirigido(p, "procesar el examen");
    json procesado = decodificar(p, "procesar el examen");
    quitar_lo_reconocido(carpeta, zip, entradas, ordenados);
    return resultado_de(std::move(procesado));
  };

  // El ZIP ya está en el almacenamiento: falta procesarlo. Así un intento que se cortó después del
  // envío (la respuesta perdida, el programa cerrado, la cuenta sin espacio) no lo manda de nuevo.
  if (envio) {
    log().info(
        C::p(C::GRIS, "  el ZIP ya llegó a Tomodia en un intento anterior; falta procesarlo"));
    try {
      auto res = procesar(envio->process_url);
      if (res.viewer_url.empty()) res.viewer_url = envio->viewer_url;
      return res;
    } catch (const ErrorDeSubida& e) {
      // Un examen que el servicio ya no conoce (vencido, borrado): se crea otra vez.
      if (e.status != 404 && e.status != 409 && e.status != 410) throw;
      log().info(C::p(C::GRIS, "  Tomodia ya no tiene ese envío; se crea el examen de nuevo"));
      borrar_envio(carpeta);
      envio.reset();
    }
  }

  // 3-4. Tamaño y datos del examen.
  const std::uint64_t tamano = fs::file_size(zip);
  fase(clave, "creando el examen");
  log().info("  creando examen (" +
             std::to_string(std::llround(static_cast<double>(tamano) / 1e6)) + " MB)…");
  auto examen = datos_del_examen(*primera, tamano);
  std::string paciente = examen["patient_name"].get<std::string>();
  log().info(
      C::p(C::GRIS, "  paciente: " + (paciente.empty() ? "(sin nombre en el DICOM)" : paciente)));

  // 5. Crear el examen.
  http::Peticion crear;
  crear.metodo = "POST";
  crear.url = unir(api_url, "exams");
  crear.cabeceras = cabeceras;
  // Los textos ya son UTF-8 (los convierte el lector DICOM); si alguno no lo fuera, que no
  // termine en una excepción de la biblioteca JSON.
  crear.cuerpo = examen.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  crear.limite = limites_de_nube().crear;
  auto r = http::pedir(crear);
  if (r.status >= 400) throw rechazo(r, limpio(r.cuerpo));
  if (r.status >= 300) redirigido(r, "crear el examen");
  json creado = decodificar(r, "crear el examen");

  const bool duplicado = creado.value("duplicate", json(false)) == json(true);
  const std::string upload_url = texto_de(creado, "upload_url");
  const std::string process_url = texto_de(creado, "process_url");

  // 6. Ya estaba. Tomodia solo dice que conoce el estudio, no qué archivos tiene: se borra lo que
  // este equipo le entregó (con el mismo contenido) y nada más. Lo demás no salió nunca de aquí.
  if (duplicado && upload_url.empty()) {
    std::size_t sin_entregar = 0;
    for (const auto& e : entradas)
      if (!ya_entregada(e, entregados)) ++sin_entregar;
    if (sin_entregar == 0) {
      log().info(C::p(C::VERDE, "  ya estaba en Tomodia — no se sube de nuevo"));
      quitar_lo_reconocido(carpeta, zip, entradas, ordenados);
      ResultadoSubida res;
      res.duplicado = true;
      res.files_extracted = static_cast<long long>(archivos.size());
      res.viewer_url = texto_de(creado, "viewer_url");
      res.respuesta = std::move(creado);
      return res;
    }
    throw std::runtime_error(
        "Tomodia dice que ya tiene este estudio, pero " + std::to_string(sin_entregar) +
        " de sus " + std::to_string(entradas.size()) +
        " archivos nunca se mandaron desde este equipo: no se borran y se vuelve a intentar. Si "
        "en Tomodia el estudio ya está completo, cancélalo con la ✕");
  }
  if (upload_url.empty())
    throw std::runtime_error("la respuesta de Tomodia al crear el examen no trae upload_url");
  if (process_url.empty())
    throw std::runtime_error("la respuesta de Tomodia al crear el examen no trae process_url");
  for (auto& s : secretos_de_url(upload_url)) secretos.push_back(std::move(s));

  // 7. Un examen a medio subir de antes.
  if (duplicado) log().info(C::p(C::GRIS, "  reanudando una subida anterior"));

  // 8. Mandar el ZIP, leído mientras sale.
  log().info("  subiendo…");
  fase(clave, "subiendo", 0.0);
  {
    std::ifstream f(zip, std::ios::binary);
    if (!f) throw std::runtime_error("no se pudo abrir " + utf8_de_ruta(zip.filename()));
    LectorConProgreso lector(f, tamano, clave);
    http::Peticion enviar;
    enviar.metodo = "PUT";
    enviar.url = upload_url;
    // La URL firmada lleva su propia firma: ni credencial ni agente del programa.
    enviar.cabeceras = {"Content-Type: application/zip"};
    enviar.leer_cuerpo = [&lector](char* d, std::size_t n) { return lector.leer(d, n); };
    enviar.largo_cuerpo = tamano;
    enviar.limite = std::chrono::seconds(0);
    enviar.limite_espera = limites_de_nube().enviar;
    enviar.sin_avance = limites_de_nube().sin_avance;
    // Mientras no avanza, la ventana y la consola lo dicen: una cola quieta sin explicación
    // parece un programa colgado.
    const long long paso = std::max<long long>(1, enviar.sin_avance.count() / 4);
    enviar.al_no_avanzar = [&](std::chrono::seconds quieto) {
      if (quieto.count() == 0) {
        fase(clave, "subiendo", lector.fraccion());
        return;
      }
      const std::string texto = "sin avance hace " + std::to_string(quieto.count()) + " s";
      fase(clave, "subiendo, " + texto, lector.fraccion());
      if (quieto.count() % paso == 0) log().info(C::p(C::AMAR, "  " + texto + "…"));
    };
    enviar.bytes_por_segundo = static_cast<std::uint64_t>(limite_de_subida_kbps()) * 1000 / 8;
    auto e = http::pedir(enviar);
    // Solo un 2xx es un envío hecho: una redirección no guardó nada. Primero se tapan los secretos
    // y después se corta: un corte en medio de la firma dejaría un trozo de ella que ya no se
    // reconoce.
    if (e.status < 200 || e.status >= 300) {
      std::string texto = primeros_caracteres(limpio(e.cuerpo), 160);
      if (e.status >= 300 && e.status < 400)
        texto =
            "redirige a " +
            (e.ubicacion.empty() ? std::string("otra dirección") : http::anfitrion(e.ubicacion)) +
            " y no se sigue" + (texto.empty() ? "" : "; " + texto);
      throw ErrorDeSubida("almacenamiento → " + std::to_string(e.status) + ": " + texto,
                          static_cast<int>(e.status));
    }
  }
  try {
    escribir_envio(carpeta, Envio{process_url, texto_de(creado, "viewer_url"), huella});
  } catch (const std::exception& e) {
    // Sin la nota, si el procesado falla el ZIP se vuelve a mandar: más tráfico, nada perdido.
    log().warn(std::string("  no se pudo anotar el envío: ") + e.what());
  }

  // 9-10. Procesar y borrar lo que se mandó.
  return procesar(process_url);
}

// ---- Latido ----

RespuestaDeLatido latido_con_respuesta(const std::string& api_key, const std::string& api_url,
                                       const std::string& modo, int en_cola,
                                       const std::string& marca, const std::string& modelo) {
  RespuestaDeLatido r;
  if (api_key.empty()) return r;
  try {
    nlohmann::ordered_json latido;
    latido["modo"] = modo;
    latido["en_cola"] = en_cola;
    latido["version"] = std::string(VERSION);
    latido["marca"] = marca;
    latido["modelo"] = modelo;
    http::Peticion p;
    p.metodo = "POST";
    p.url = unir(api_url, "zure/latido");
    p.cabeceras = cabeceras_con_credencial(api_key);
    p.cabeceras.emplace_back("Content-Type: application/json");
    p.cuerpo = latido.dump();
    p.limite = limites_de_nube().latido;
    auto h = http::pedir(p);
    r.status = static_cast<int>(h.status);
    r.cuerpo = primeros_caracteres(sin_secretos(h.cuerpo, {api_key}), 2000);
  } catch (const http::ErrorDeRed& e) {
    r.tipo_de_falla = e.tipo();
    r.falla = e.what();
  } catch (const std::exception& e) {
    r.tipo_de_falla = "falla";
    r.falla = e.what();
  }
  return r;
}

int enviar_latido(const std::string& api_key, const std::string& api_url, const std::string& modo,
                  int en_cola, const std::string& marca, const std::string& modelo) {
  return latido_con_respuesta(api_key, api_url, modo, en_cola, marca, modelo).status;
}

namespace {

constexpr std::string_view EJEMPLO_API_URL = "api_url  = https://app.tomodia.com/api/v1";

std::string en_el_ini(const std::string& ini) {
  return ini.empty() ? std::string("el .ini") : ini;
}

// Las claves que da Tomodia: tmd_live_ (o tmd_test_ en la sandbox) y letras y números. Lo que no
// tiene esa forma se escribió o se copió mal.
bool tiene_forma_de_clave(std::string_view clave) {
  std::string_view resto;
  for (std::string_view prefijo : {"tmd_live_", "tmd_test_"})
    if (clave.substr(0, prefijo.size()) == prefijo) resto = clave.substr(prefijo.size());
  if (resto.empty()) return false;
  return std::all_of(resto.begin(), resto.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// El servicio dice, cuando lo sabe, que la credencial existió y se revocó.
bool dice_revocada(const std::string& cuerpo) {
  auto j = objeto_json(cuerpo);
  if (!j) return false;
  if (j->value("revocada", json(false)) == json(true)) return true;
  const std::string error = minusculas(texto_de(*j, "error"));
  return error.find("revocad") != std::string::npos &&
         error.find("desconocid") == std::string::npos;
}

}  // namespace

std::optional<DiagnosticoDeLatido> direccion_imposible(const std::string& api_url,
                                                       const std::string& ini) {
  using Clase = DiagnosticoDeLatido::Clase;
  const std::string donde = en_el_ini(ini);
  auto blanco = api_url.find_first_of(" \t");
  if (blanco != std::string::npos) {
    return DiagnosticoDeLatido{
        Clase::direccion, true,
        "api_url no es una dirección: después de " + api_url.substr(0, blanco) + " sigue «" +
            recortar(std::string_view(api_url).substr(blanco)) + "»",
        "En " + donde +
            ", deja en api_url solo la dirección: un comentario va en su propia línea, que "
            "empieza con ;. Por ejemplo: " +
            std::string(EJEMPLO_API_URL)};
  }
  if (minusculas(api_url).rfind("https://", 0) != 0 || api_url.size() <= 8) {
    return DiagnosticoDeLatido{
        Clase::direccion, true, "api_url no es una dirección HTTPS: «" + api_url + "»",
        "En " + donde + ", api_url tiene que empezar con https://. Por ejemplo: " +
            std::string(EJEMPLO_API_URL)};
  }
  return std::nullopt;
}

DiagnosticoDeLatido diagnosticar_latido(const RespuestaDeLatido& r, const std::string& api_url,
                                        const std::string& api_key, const std::string& ini,
                                        bool en_consola) {
  using Clase = DiagnosticoDeLatido::Clase;
  const std::string donde = en_el_ini(ini);
  const std::string url = unir(api_url, "zure/latido");
  const std::string ver_api_url =
      "En " + donde +
      ", api_url tiene que ser la dirección de la API de Tomodia, que termina en /api/v1 (por "
      "ejemplo https://app.tomodia.com/api/v1); ahora dice " +
      api_url + ".";
  if (r.status == 0) {
    if (r.tipo_de_falla == "dirección no válida")
      return {Clase::direccion, true, "api_url no es una dirección válida: «" + api_url + "»",
              "En " + donde + ", corrige api_url. Por ejemplo: " + std::string(EJEMPLO_API_URL)};
    std::string consejo =
        "Revisa la conexión a internet de este PC. Si la dirección está mal, corrige api_url en " +
        donde + " (ahora dice " + api_url + "). Se sigue intentando.";
    if (r.tipo_de_falla == "certificado no válido")
      consejo = "Si la red de la clínica inspecciona HTTPS, la CA de su proxy va en ca_extra, en " +
                donde + ". Se sigue intentando.";
    return {Clase::pasajero, false, "no se pudo llegar a Tomodia: " + r.falla, consejo};
  }
  if (r.status == 401 || r.status == 403) {
    const std::string vincular =
        en_consola ? "Hay que volver a vincularlo: abre Tomodia Vavo sin --consola, o pon en " +
                         donde + " una api_key nueva."
                   : "Hay que volver a vincular el equipo.";
    const std::string texto =
        "Tomodia no acepta la api_key de este PC (" + std::to_string(r.status) + ")";
    if (!tiene_forma_de_clave(api_key))
      return {Clase::credencial, false, texto,
              "La api_key de " + donde +
                  " no tiene la forma de una clave de Tomodia (tmd_live_ y letras y números): "
                  "parece mal escrita o copiada a medias. Cópiala de nuevo desde Tomodia → "
                  "Dashboard → Ajustes → API keys."};
    if (dice_revocada(r.cuerpo))
      return {Clase::credencial, false, texto,
              "Este PC se desvinculó desde Tomodia → Ajustes → Dispositivos. " + vincular};
    return {Clase::credencial, false, texto,
            "O la api_key de " + donde +
                " está mal escrita (cópiala de nuevo desde Tomodia → Dashboard → Ajustes → API "
                "keys), o este PC se desvinculó desde Tomodia → Ajustes → Dispositivos. " +
                vincular};
  }
  if (r.status == 402) {
    auto c = clasificar(402, "");
    return {Clase::cuenta, false, c.what(), c.consejo};
  }
  const bool sin_json = !recortar(r.cuerpo).empty() && !objeto_json(r.cuerpo);
  if (r.status == 404 || r.status == 405 || (r.status >= 300 && r.status < 400) ||
      (r.status < 300 && sin_json)) {
    std::string que =
        r.status < 300 ? "algo que no es de la API (no es JSON)" : std::to_string(r.status);
    return {Clase::api_equivocada, true, "api_url parece equivocada: " + url + " contestó " + que,
            ver_api_url};
  }
  if (r.status < 300) return {Clase::bien, false, "Tomodia contesta en " + api_url, ""};
  if (r.status >= 500 || r.status == 408 || r.status == 429)
    return {Clase::pasajero, false,
            "Tomodia contestó " + std::to_string(r.status) + " a " + url +
                (recortar(r.cuerpo).empty() ? std::string()
                                            : ": " + primeros_caracteres(r.cuerpo, 160)),
            "Suele ser pasajero, del lado de Tomodia; se sigue intentando."};
  return {
      Clase::pasajero, false,
      "Tomodia no entendió el latido (" + std::to_string(r.status) + ") en " + url +
          (recortar(r.cuerpo).empty() ? std::string() : ": " + primeros_caracteres(r.cuerpo, 160)),
      ver_api_url};
}

bool latir(const std::string& api_key, const std::string& api_url, const std::string& modo,
           int en_cola, const std::string& marca, const std::string& modelo) {
  int status = enviar_latido(api_key, api_url, modo, en_cola, marca, modelo);
  // Zero means no reply, so only 1 to 399 count as delivered.
  return status > 0 && status < 400;
}

}  // namespace zure
