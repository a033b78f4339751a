// El receptor sin la capa de red: tablas, nombres de archivo y los efectos de cada evento sobre
// EST, el log y la cola.

#include "tomodia_zure/receptor/receptor.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/llegada.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/juegos_de_caracteres.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/log_repetido.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

const std::map<std::string_view, std::string_view> NOMBRES_SOP = {
    {"1.2.840.10008.1.1", "prueba de conexión (Verify)"},
    {"1.2.840.10008.5.1.4.1.1.2", "volumen 3D (CT)"},
    {"1.2.840.10008.5.1.4.1.1.2.1", "volumen 3D (CT mejorada)"},
    {"1.2.840.10008.5.1.4.1.1.13.1.2", "volumen 3D (craneofacial)"},
    {"1.2.840.10008.5.1.4.1.1.1", "radiografía (CR)"},
    {"1.2.840.10008.5.1.4.1.1.1.1", "panorámica o cefalométrica"},
    {"1.2.840.10008.5.1.4.1.1.1.3", "radiografía intraoral"},
    {"1.2.840.10008.5.1.4.1.1.7", "imagen plana (captura secundaria)"},
    {"1.2.840.10008.5.1.4.1.1.66", "datos crudos del fabricante"},
    {"1.2.840.10008.5.1.4.1.1.88.67", "informe de dosis"},
};

std::string nombre_sop(std::string_view uid) {
  auto it = NOMBRES_SOP.find(uid);
  return std::string(it != NOMBRES_SOP.end() ? it->second : uid);
}

const std::map<int, std::string_view> MOTIVOS_RECHAZO = {
    {1, "el equipo lo retiró de la negociación"},
    {2, "no se dio motivo"},
    {3, "este programa no acepta ese tipo de imagen"},
    {4, "el equipo solo la ofreció con una compresión que este programa no acepta"},
};

std::string_view motivo_rechazo(int resultado) {
  auto it = MOTIVOS_RECHAZO.find(resultado);
  return it != MOTIVOS_RECHAZO.end() ? it->second : MOTIVO_DESCONOCIDO;
}

DatosDeInstancia datos_de_instancia(const LecturaDeCabecera& lectura) {
  if (!lectura) return DatosDeInstancia{{}, {}, {}, {}, lectura.motivo()};
  return DatosDeInstancia{lectura->valor("StudyInstanceUID"),
                          lectura->valor("SOPInstanceUID"),
                          lectura->texto("PatientName"),
                          lectura->valor("ManufacturerModelName"),
                          {},
                          false,
                          lectura->valor("PatientID"),
                          lectura->valor("SeriesInstanceUID")};
}

DatosDeInstancia datos_de_instancia(const LecturaDeCabecera& lectura, const FinDelConjunto& fin) {
  DatosDeInstancia d = datos_de_instancia(lectura);
  if (d.rechazo.empty() && fin.integridad != Integridad::entero) {
    d.rechazo = fin.motivo;
    d.ilegible = true;
  }
  return d;
}

fs::path carpeta_de_ilegibles(const fs::path& spool, const std::string& clave) {
  return spool / DESCARTADOS / (clave + "-ilegibles");
}

namespace {

// Lo más largo que se muestra de un AE title (DICOM lo deja en 16) y de un UID (64).
constexpr std::size_t MAX_AE = 32;
constexpr std::size_t MAX_UID = 80;

// La IP de un par "ip:puerto": los avisos que se repiten se cuentan por equipo, no por conexión.
std::string ip_de(std::string_view par) {
  auto dos_puntos = par.rfind(':');
  return texto_ajeno(dos_puntos == std::string_view::npos ? par : par.substr(0, dos_puntos), 64);
}

// Lo que se dice de una conexión que se cerró sin asociación.
constexpr std::pair<SinAsociacion, std::string_view> SIN_ASOCIACION[] = {
    {SinAsociacion::cerrada, "abrió una conexión y la cerró sin pedir una asociación"},
    {SinAsociacion::a_medias, "cerró la conexión a mitad del pedido de asociación"},
    {SinAsociacion::callada, "no terminó de pedir una asociación a tiempo: se cerró la conexión"},
    {SinAsociacion::desplazada,
     "no había pedido una asociación y esperaban demasiadas conexiones: se cerró la suya"},
    {SinAsociacion::http,
     "mandó una petición HTTP, no DICOM: se cerró la conexión (¿alguien abrió el puerto en un "
     "navegador?)"},
    {SinAsociacion::tls,
     "mandó el saludo de una conexión TLS, no DICOM sin cifrar: se cerró la conexión (¿el "
     "equipo tiene activado DICOM con TLS?)"},
    {SinAsociacion::ajena, "mandó algo que no es DICOM: se cerró la conexión"},
    {SinAsociacion::enorme,
     "mandó un pedido de asociación más grande de lo que se acepta: se cerró la conexión"},
    {SinAsociacion::ilegible,
     "mandó un pedido de asociación que no se entiende: se cerró la conexión"},
};

std::string_view porque_sin_asociacion(SinAsociacion motivo) {
  for (const auto& [m, texto] : SIN_ASOCIACION)
    if (m == motivo) return texto;
  return "cerró la conexión";
}

// Un texto que mandó el equipo (AE, UID), listo para una línea del log: con los caracteres de
// control escapados y de largo acotado.
std::string de_afuera(std::string_view texto) {
  return texto_ajeno(texto, 80);
}

// El equipo de una línea del log: su AE (o "(sin nombre)") y, entre paréntesis, "ip:puerto".
std::string equipo(const std::string& ae, const std::string& par) {
  std::string nombre = de_afuera(recortar(ae));
  return (nombre.empty() ? std::string("(sin nombre)") : nombre) + " (" + par + ")";
}

// Por qué no se pudo escribir, en palabras del técnico, con el texto del sistema detrás.
std::string motivo_de_fallo(const std::error_code& ec) {
  bool lleno = ec == std::errc::no_space_on_device || plataforma::es_disco_lleno(ec);
  bool sin_permiso = ec == std::errc::read_only_file_system || ec == std::errc::permission_denied ||
                     ec == std::errc::operation_not_permitted || plataforma::es_sin_permiso(ec);
  std::string r = lleno         ? "el disco de la cola está lleno"
                  : sin_permiso ? "la cola no se puede escribir"
                                : "falló la escritura en la cola";
  if (ec) r += " (" + ec.message() + ")";
  return r;
}

// Vuelca carpetas a disco en grupo. Quien renombró dentro de una carpeta se suma al lote abierto
// de esa carpeta; el primero que la encuentra sin volcado en curso cierra el lote y lo vuelca de
// una vez para todos, así que cada volcado empieza después de los renombrados que cubre. Con
// varias asociaciones entregando el mismo estudio hay muchos menos volcados que instancias.
class VolcadoEnGrupo {
 public:
  bool volcar(const fs::path& carpeta) {
    std::unique_lock l(mx_);
    Carpeta& c = carpetas_[carpeta];  // los nodos de un map no se mueven
    ++c.esperando;
    if (!c.abierto) c.abierto = std::make_shared<Lote>();
    std::shared_ptr<Lote> mio = c.abierto;
    while (!mio->hecho) {
      if (c.en_curso) {
        cv_.wait(l);
        continue;
      }
      // Sin volcado en curso, el lote abierto es el mío.
      c.en_curso = true;
      std::shared_ptr<Lote> lote = std::move(c.abierto);
      l.unlock();
      bool ok = plataforma::sincronizar_carpeta(carpeta);
      l.lock();
      lote->ok = ok;
      lote->hecho = true;
      c.en_curso = false;
      cv_.notify_all();
    }
    if (--c.esperando == 0) carpetas_.erase(carpeta);
    return mio->ok;
  }

 private:
  struct Lote {
    bool hecho = false;
    bool ok = false;
  };
  struct Carpeta {
    std::shared_ptr<Lote> abierto;
    bool en_curso = false;
    int esperando = 0;
  };
  std::mutex mx_;  // guarda lo que sigue
  std::condition_variable cv_;
  std::map<fs::path, Carpeta> carpetas_;
};

// Cuánto duró algo, para una persona: "12 s", "3 min 5 s", "1 h 2 min".
std::string duracion(double segundos) {
  auto s = static_cast<long long>(std::max(0.0, segundos) + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string((s % 3600) / 60) + " min";
}

// El nombre de una clase SOP para el log: el nuestro si es de las que se aceptan, si no el
// registrado, con su UID.
std::string clase_para_el_log(std::string_view uid) {
  auto it = NOMBRES_SOP.find(uid);
  if (it != NOMBRES_SOP.end()) return std::string(it->second) + " (" + std::string(uid) + ")";
  std::string nombre = nombre_de_clase_sop(uid);
  return (nombre.empty() ? std::string("clase desconocida") : nombre) + " (" + de_afuera(uid) + ")";
}

// Hasta cuántos tipos rechazados se dicen uno por uno en la consola: un equipo que propone uno o
// dos es que los quiere mandar; uno que propone decenas (storescu propone 45 por omisión) está
// probando todo lo que sabe, y eso va en una línea.
constexpr std::size_t RECHAZOS_UNO_POR_UNO = 3;

class ManejadorDeLaCola : public Manejador {
 public:
  ManejadorDeLaCola(fs::path spool, std::string ae_title)
      : spool_(std::move(spool)), ae_propio_(recortar(ae_title)) {}

  void al_conectar() override { EST.contar_contacto(ahora_epoch()); }

  void al_aceptar(const Negociacion& n) override {
    // Todo lo que viene del equipo se limpia antes de llegar al log, a la ventana o a EST: nadie
    // más que el programa escribe líneas.
    std::string ae = n.ae_llamante ? texto_ajeno(recortar(*n.ae_llamante), MAX_AE) : std::string();
    if (ae.empty()) ae = "(sin nombre)";
    const std::string ip = ip_de(n.par);
    const std::string quien = ae + (ip.empty() ? std::string() : " (" + ip + ")");
    EST.poner_ultimo_ae(ae);
    EST.tocar_contacto(ahora_epoch());
    {
      // Cada asociación corre en su hilo de principio a fin: el hilo la identifica.
      std::lock_guard g(mx_);
      asociaciones_[std::this_thread::get_id()] = {quien, ahora_epoch(), 0};
    }
    std::string acordado;
    for (const auto& c : n.aceptados)
      acordado += (acordado.empty() ? "" : ", ") + texto_ajeno(c.uid, MAX_UID) + " en " +
                  texto_ajeno(c.sintaxis, MAX_UID);
    if (!n.contextos_legibles) acordado = "no se pudo leer";
    log_limitado(spdlog::level::debug, "asociaciones", ip,
                 "  " + texto_ajeno(n.par) + ": asociación de «" + ae + "» a «" +
                     texto_ajeno(n.ae_llamado, MAX_AE) +
                     "»; acordado: " + (acordado.empty() ? "nada" : acordado));
    if (!n.contextos_legibles) return;

    if (n.aceptados.empty()) {
      EST.poner_ultimo_fallo_dicom(ae + " se conectó pero no se llegó a un acuerdo");
      log_limitado(spdlog::level::err, "asociaciones sin acuerdo", ip,
                   C::p(C::ROJO, "✗ " + quien +
                                     " se conectó, pero no se aceptó ni un solo formato: este "
                                     "equipo no va a poder mandar nada así."));
    } else {
      log_limitado(
          spdlog::level::info, "equipos conectados", ip,
          C::p(C::GRIS, "  " + quien + " conectado · " + std::to_string(n.aceptados.size()) +
                            " formato(s) acordado(s)"));
    }
    // El AE title que el equipo tiene anotado para este destino no es el nuestro: se acepta (un
    // equipo mal configurado igual tiene que poder mandar), y se dice una vez por equipo.
    const std::string llamado = texto_ajeno(recortar(n.ae_llamado), MAX_AE);
    if (!ae_propio_.empty() && llamado != ae_propio_ &&
        EST.anotar_rechazo(ae + "|llamado|" + llamado))
      log_limitado(spdlog::level::warn, "destinos mal anotados", ip,
                   C::p(C::AMAR, "  ⚠ " + quien + " tiene anotado este destino como «" + llamado +
                                     "», y aquí es «" + ae_propio_ +
                                     "»: se acepta igual; conviene corregirlo en el equipo."));
    // Un tipo se propone a menudo en varios contextos (uno por sintaxis): se cuenta una vez.
    // La lista va entera al log de depuración, con el tope por asociación: 3.000 asociaciones de
    // 127 tipos no se llevan el log.
    std::set<std::string> tipos;
    for (const auto& r : n.rechazados) tipos.insert(r.uid);
    if (!tipos.empty() &&
        avisos_repetidos().pasa(spdlog::level::debug, "listas de tipos que no se aceptan", ip)) {
      std::set<std::string> dichos;
      for (const auto& r : n.rechazados) {
        if (!dichos.insert(r.uid).second) continue;
        log().debug("  " + ae + " propuso " + clase_para_el_log(r.uid) + ": no se acepta, " +
                    std::string(motivo_rechazo(r.resultado)));
      }
    }
    if (tipos.size() > RECHAZOS_UNO_POR_UNO) {
      log_limitado(spdlog::level::warn, "asociaciones con muchos tipos que no se aceptan", ip,
                   C::p(C::AMAR, "  ⚠ " + ae + " propuso " + std::to_string(tipos.size()) +
                                     " tipos que no se aceptan (ver el log)"));
      return;
    }
    for (const auto& r : n.rechazados) {
      const std::string uid = texto_ajeno(r.uid, MAX_UID);
      std::string clave = ae + "|" + uid + "|" + std::to_string(r.resultado);
      if (!EST.anotar_rechazo(clave)) continue;
      log_limitado(
          spdlog::level::warn, "formatos rechazados", ip,
          C::p(C::AMAR, "  ⚠ " + ae + " quiso mandar «" + nombre_sop(uid) +
                            "» y se rechazó: " + std::string(motivo_rechazo(r.resultado)) + "."));
    }
  }

  void al_cerrar_sin_asociacion(const std::string& par, SinAsociacion motivo) override {
    const std::string por_que(porque_sin_asociacion(motivo));
    log_limitado(spdlog::level::debug, por_que, ip_de(par),
                 "  " + texto_ajeno(par) + " " + por_que);
  }

  void al_rechazar(const Rechazo& r) override {
    EST.tocar_contacto(ahora_epoch());
    EST.poner_ultimo_fallo_dicom("una conexión fue rechazada");
    const std::string ip = ip_de(r.par);
    log_limitado(spdlog::level::warn, "conexiones rechazadas", ip,
                 C::p(C::AMAR, "  ⚠ se rechazó una conexión entrante" +
                                   (ip.empty() ? std::string() : " de " + ip)));
    log_limitado(spdlog::level::debug, "pedidos rechazados", ip,
                 "  " + texto_ajeno(r.par) + ": pedido de «" + texto_ajeno(r.ae_llamante, MAX_AE) +
                     "» a «" + texto_ajeno(r.ae_llamado, MAX_AE) + "»: " + texto_ajeno(r.motivo));
  }

  void al_ceder(const Cesion& c) override {
    EST.tocar_contacto(ahora_epoch());
    log_limitado(spdlog::level::warn, "asociaciones cortadas", ip_de(c.par),
                 C::p(C::AMAR, "  ⚠ " + equipo(c.ae, c.par) + " llevaba " +
                                   std::to_string(c.callada.count()) +
                                   (c.sin_imagenes ? " s sin mandar imágenes" : " s callado") +
                                   " y no quedaba lugar: se cortó su asociación para atender a "
                                   "otro equipo"));
  }

  void al_cortar(const Corte& c) override {
    EST.tocar_contacto(ahora_epoch());
    std::string porque =
        c.motivo == MotivoDeCorte::no_lee
            ? "no leía las respuestas"
            : "mandó un comando DICOM de más de " + std::to_string(COMANDO_MAXIMO_B / 1024) + " KB";
    log_limitado(
        spdlog::level::warn, "asociaciones cortadas", ip_de(c.par),
        C::p(C::AMAR, "  ⚠ " + equipo(c.ae, c.par) + " " + porque + ": se cortó su asociación"));
  }

  void al_negar(const Negativa& n) override {
    char estado[8];
    std::snprintf(estado, sizeof estado, "0x%04X", n.estado);
    std::string instancia = de_afuera(n.de.instancia);
    log_limitado(spdlog::level::warn, "imágenes rechazadas", ip_de(n.de.par),
                 C::p(C::AMAR, "  ⚠ se rechazó una imagen de " + equipo(n.de.ae, n.de.par) + " (" +
                                   (instancia.empty() ? std::string("sin UID de instancia")
                                                      : "instancia " + instancia) +
                                   "): " + de_afuera(n.motivo) + " (estado " + estado + ")"));
  }

  void al_no_guardar(const FalloAlGuardar& f) override {
    avisar_no_guardada(f.datos ? &*f.datos : nullptr, f.error, f.piso);
  }

  void al_abortar() override {
    EST.tocar_contacto(ahora_epoch());
    auto a = terminada();
    if (!a) {
      std::string ae = EST.ultimo_ae().value_or("el equipo");
      log_limitado(spdlog::level::info, "conexiones cortadas", ae,
                   C::p(C::GRIS, "  " + ae + " cortó la conexión"));
      return;
    }
    log_limitado(
        spdlog::level::info, "conexiones cortadas", a->quien,
        C::p(C::GRIS, "  " + a->quien + " cortó la conexión: dejó " + imagenes(a->instancias) +
                          " en " + duracion(ahora_epoch() - a->inicio)));
  }

  void al_terminar() override {
    auto a = terminada();
    if (!a) return;
    log_limitado(spdlog::level::info, "asociaciones terminadas", a->quien,
                 C::p(C::GRIS, "  " + a->quien + " terminó: dejó " + imagenes(a->instancias) +
                                   " en " + duracion(ahora_epoch() - a->inicio)));
  }

  std::uint16_t al_recibir(ArchivoRecibido& archivo,
                           const std::optional<DatosDeInstancia>& recibidos,
                           const Remitente& de) override {
    std::optional<DatosDeInstancia> leidos;
    if (!recibidos) {
      auto revisado = revisar_archivo(archivo.temporal());
      leidos = datos_de_instancia(revisado.cabecera, revisado.fin);
    }
    const DatosDeInstancia* datos = recibidos ? &*recibidos : &*leidos;
    if (datos->ilegible) apartar_ilegible(archivo, *datos);
    if (!datos->rechazo.empty()) {
      archivo.descartar();
      al_negar({de, ESTADO_NO_SE_ENTIENDE, datos->rechazo});
      return ESTADO_NO_SE_ENTIENDE;
    }
    const std::string grupo = grupo_sin_estudio(datos->id_paciente, datos->paciente, datos->serie);
    IdentidadDeInstancia identidad;
    identidad.estudio = datos->estudio;
    identidad.instancia = datos->instancia;
    identidad.grupo = grupo;
    const auto lugar = lugar_de_instancia(spool_, identidad);
    const fs::path& carpeta = lugar.carpeta;
    const fs::path& destino = lugar.archivo;

    std::error_code ec;
    if (!asegurar_carpeta(carpeta, ec)) {
      archivo.descartar();
      avisar_no_guardada(datos, ec);
      return ESTADO_SIN_RECURSOS;
    }
    // Publicar reemplaza de una vez una copia anterior: dos envíos de la misma instancia dejan
    // una sola, entera.
    if (!archivo.publicar(destino)) {
      avisar_no_guardada(datos, archivo.error());
      archivo.descartar();
      return ESTADO_SIN_RECURSOS;
    }
    // El nombre nuevo tiene que estar en disco antes de contestar.
    if (!volcado_.volcar(carpeta)) {
      avisar_no_guardada(datos, {});
      return ESTADO_SIN_RECURSOS;
    }

    std::string quien;
    {
      std::lock_guard g(mx_);
      if (auto it = asociaciones_.find(std::this_thread::get_id()); it != asociaciones_.end()) {
        ++it->second.instancias;
        quien = it->second.quien;
      }
    }
    const Llegada llegada = anotar_llegada(carpeta, lugar.clave, datos->paciente, ORIGEN_DICOM);
    if (!quien.empty()) EST.poner_emisor(lugar.clave, quien);
    if (llegada.cuenta == 1) {
      std::string modelo = datos->modelo;
      if (modelo.empty()) modelo = "equipo desconocido";
      log().info(C::p(C::LIMA, "◆ entrando: " + texto_ajeno(llegada.paciente)) +
                 C::p(C::GRIS, "   " + texto_ajeno(modelo, 64)));
    } else if (llegada.cuenta % 25 == 0) {
      const std::string uid = datos->estudio.empty() ? std::string(SIN_UID) : datos->estudio;
      log().debug("  " + std::to_string(llegada.cuenta) + " cortes de " +
                  texto_ajeno(primeros_caracteres(uid, 20)) + "…");
    }
    return ESTADO_EXITO;
  }

 private:
  // Cuántas carpetas se recuerdan: las de las asociaciones abiertas (a lo sumo 20, casi siempre
  // una por asociación) y las de las que acaban de cerrar, para que un equipo que abre una
  // asociación por imagen no vuelva a volcar la cola en cada una. Olvidar una carpeta solo cuesta
  // un volcado más de la cola.
  static constexpr std::size_t TOPE_CARPETAS = 2 * MAX_ASOCIACIONES;
  // Avisos de instancias no guardadas que se recuerdan para no repetirlos.
  static constexpr std::size_t TOPE_AVISOS = 64;

  struct Carpeta {
    std::uint64_t creada = 1;    // cuántas veces se creó en esta corrida (1: ya estaba)
    std::uint64_t en_disco = 0;  // la vez cuya entrada en la cola ya está en disco
    std::uint64_t uso = 0;       // cuándo se usó por última vez (cuenta de usos_)
  };

  // Crea la carpeta del estudio si falta (otra asociación puede estar creándola a la vez) y deja
  // en disco su entrada en la cola, una vez por carpeta y no en cada instancia. Quien entrega en
  // una carpeta que otro acaba de crear espera también ese volcado: si no, podría contestar antes
  // de que la carpeta misma esté en disco. Si la carpeta se borra y se vuelve a crear, su entrada
  // se vuelca otra vez.
  bool asegurar_carpeta(const fs::path& carpeta, std::error_code& ec) {
    std::uint64_t vez = 0;
    {
      std::lock_guard g(mx_);
      bool nueva = fs::create_directories(carpeta, ec);
      if (ec && !fs::is_directory(carpeta)) return false;
      ec.clear();
      Carpeta& c = recordar(carpeta);
      if (nueva) ++c.creada;
      if (c.en_disco == c.creada) return true;
      vez = c.creada;
    }
    if (!volcado_.volcar(spool_)) return false;
    std::lock_guard g(mx_);
    Carpeta& c = recordar(carpeta);
    if (c.creada == vez) c.en_disco = vez;
    return true;
  }

  // La entrada de la carpeta, nueva si no estaba; la usada hace más tiempo se olvida. Con mx_.
  Carpeta& recordar(const fs::path& carpeta) {
    auto [it, nueva] = carpetas_.try_emplace(carpeta);
    it->second.uso = ++usos_;
    if (nueva && carpetas_.size() > TOPE_CARPETAS) {
      auto vieja = std::min_element(
          carpetas_.begin(), carpetas_.end(),
          [](const auto& a, const auto& b) { return a.second.uso < b.second.uso; });
      carpetas_.erase(vieja);
    }
    return it->second;
  }

  // Una instancia cuyo conjunto no se puede leer hasta el final no entra en su estudio (el
  // servicio rechazaría el estudio entero): se aparta entre los descartados, con un aviso, y el
  // equipo recibe un fallo. El resto del estudio sube igual.
  void apartar_ilegible(ArchivoRecibido& archivo, const DatosDeInstancia& datos) {
    const auto lugar = lugar_de_instancia(spool_, datos.estudio, datos.instancia);
    const fs::path carpeta = carpeta_de_ilegibles(spool_, lugar.clave);
    std::error_code ec;
    fs::create_directories(carpeta, ec);
    const fs::path destino = carpeta / lugar.archivo.filename();
    const bool apartada = !ec && archivo.publicar(destino);
    std::string paciente = nombre_de_paciente(datos.paciente);
    if (paciente.empty()) paciente = "sin nombre";
    log().warn(C::p(C::AMAR, "  ⚠ una imagen de " + paciente + " (estudio " +
                                 primeros_caracteres(datos.estudio, 64) +
                                 ") no se puede leer: " + datos.rechazo + ". " +
                                 (apartada ? "Se apartó en " + utf8_de_ruta(destino)
                                           : std::string("No se pudo apartar")) +
                                 "; el equipo recibió el aviso de que falló y el resto del "
                                 "estudio sube igual."));
  }

  // Una línea por estudio y motivo, con lo que queda libre en la cola.
  void avisar_no_guardada(const DatosDeInstancia* datos, const std::error_code& ec,
                          std::uint64_t piso = 0) {
    std::string motivo = piso != 0 ? "el disco de la cola quedaría con menos de " +
                                         peso_legible(static_cast<std::int64_t>(piso)) + " libres"
                                   : motivo_de_fallo(ec);
    std::string clave = (datos ? clave_de_estudio(datos->estudio) : std::string()) + "|" + motivo;
    {
      std::lock_guard g(mx_);
      if (std::find(avisados_.begin(), avisados_.end(), clave) != avisados_.end()) return;
      avisados_.push_back(clave);
      if (avisados_.size() > TOPE_AVISOS) avisados_.pop_front();
    }
    std::string de;
    if (datos) {
      std::string paciente = nombre_de_paciente(datos->paciente);
      de = " de " + (paciente.empty() ? std::string("sin nombre") : texto_ajeno(paciente));
    }
    auto libre = static_cast<std::int64_t>(espacio_libre(spool_));
    log().warn(C::p(C::AMAR, "  ⚠ no se pudo guardar una imagen" + de + ": " + motivo +
                                 "; quedan " + peso_legible(libre) +
                                 " libres en la cola. El equipo recibió el aviso de que falló."));
  }

  // Lo que se dice de una asociación al terminar.
  struct Asociacion {
    std::string quien;  // "STORESCU (192.168.1.20)"
    double inicio = 0;
    std::uint64_t instancias = 0;
  };

  // La asociación de este hilo, que termina; nullopt si no se aceptó.
  std::optional<Asociacion> terminada() {
    std::lock_guard g(mx_);
    auto it = asociaciones_.find(std::this_thread::get_id());
    if (it == asociaciones_.end()) return std::nullopt;
    Asociacion a = std::move(it->second);
    asociaciones_.erase(it);
    return a;
  }

  static std::string imagenes(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " imagen" : " imágenes");
  }

  fs::path spool_;
  std::string ae_propio_;
  std::map<std::thread::id, Asociacion> asociaciones_;  // bajo mx_
  VolcadoEnGrupo volcado_;
  std::mutex mx_;  // guarda lo que sigue
  std::map<fs::path, Carpeta> carpetas_;
  std::uint64_t usos_ = 0;
  std::deque<std::string> avisados_;  // "{clave}|{motivo}", los últimos TOPE_AVISOS
};

}  // namespace

std::shared_ptr<Manejador> manejador_de_la_cola(const fs::path& spool,
                                                const std::string& ae_title) {
  return std::make_shared<ManejadorDeLaCola>(spool, ae_title);
}

int limpiar_temporales(const fs::path& spool) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(spool, ec), fin; !ec && it != fin; it.increment(ec)) {
    std::string nombre = utf8_de_ruta(it->path().filename());
    if (nombre.rfind(PREFIJO_TEMPORAL, 0) != 0 || !termina_en(nombre, SUFIJO_TEMPORAL)) continue;
    std::error_code e2;
    if (it->is_regular_file(e2) && fs::remove(it->path(), e2)) ++n;
  }
  return n;
}

std::string por_que_no_abre_el_puerto(int puerto, const plataforma::PuertoQueNoAbre& causa) {
  const std::string p = std::to_string(puerto);
  const std::string cambiar =
      "Elige otro en puerto, en el .ini, y pon el mismo en el equipo (11112 es el de siempre).";
  switch (causa.causa) {
    case plataforma::CausaDePuerto::en_uso:
      return "El puerto " + p + " ya lo está usando " +
             (causa.programa.empty() ? std::string("otro programa") : causa.programa) +
             ": ¿otra copia de Tomodia Vavo, u otro receptor DICOM (storescp, Orthanc)? Ciérralo, "
             "o " +
             minusculas(cambiar.substr(0, 1)) + cambiar.substr(1);
    case plataforma::CausaDePuerto::sin_permiso:
      return "Los puertos por debajo de 1024 solo los abre un administrador (root) en este "
             "sistema, y " +
             p + " es uno. " + cambiar;
    case plataforma::CausaDePuerto::reservado:
      return "Windows no deja usar el puerto " + p +
             ": otro programa lo tiene en uso exclusivo, o está en un rango reservado del sistema "
             "(netsh interface ipv4 show excludedportrange protocol=tcp). " +
             cambiar;
    default:
      return "¿Hay otro programa usándolo, o el firewall lo bloquea?";
  }
}

std::unique_ptr<Oyente> arrancar_oyente(const std::string& ae_title, int puerto,
                                        const fs::path& spool,
                                        std::optional<std::uint64_t> piso_libre) {
  std::error_code ec;
  fs::create_directories(spool, ec);
  limpiar_temporales(spool);
  ParametrosOyente p;
  p.ae_title = ae_title;
  p.puerto = puerto;
  p.spool = spool;
  // El piso de toda escritura en la cola: comparte el disco con el sistema y el programa del
  // equipo.
  p.piso_libre = piso_libre.value_or(LIBRE_MINIMO_BYTES);
  try {
    auto oyente = abrir_oyente(p, manejador_de_la_cola(spool, ae_title));
    log().info("escuchando en el puerto " + std::to_string(puerto));
    return oyente;
  } catch (const ErrorDePuerto& e) {
    log().error(
        C::p(C::ROJO, "No se pudo abrir el puerto " + std::to_string(puerto) + ": " + e.what()));
    log().error(por_que_no_abre_el_puerto(puerto, plataforma::por_que_no_abre(puerto)));
    throw;
  }
}

}  // namespace zure
