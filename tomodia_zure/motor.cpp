#include "tomodia_zure/motor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/carpeta/vigilancia.hpp"
#include "tomodia_zure/cola/control.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/subidas.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/log_repetido.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lo más largo que se muestra de un texto del servidor (un rechazo, su consejo, un enlace).
constexpr std::size_t MAX_TEXTO_DEL_SERVIDOR = 500;

class RelojDelSistema final : public Reloj {
 public:
  double ahora() override { return ahora_epoch(); }
  double monotono() override { return ahora_monotono(); }
  void dormir(std::chrono::milliseconds cuanto) override {
    // En trozos cortos, para que Ctrl+C no espere el segundo entero.
    auto fin = std::chrono::steady_clock::now() + cuanto;
    while (!interrupcion().load()) {
      auto resta = fin - std::chrono::steady_clock::now();
      if (resta <= 0ms) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(resta, 100ms));
    }
  }
};

// El pedido de cierre solo enciende la bandera; corre en un manejador de señal.
void al_pedir_cierre() {
  interrupcion().store(true);
}

void info(std::string_view texto) {
  log().info(texto);
}
void info(std::string_view color, std::string_view texto) {
  log().info(C::p(color, texto));
}
void error(std::string_view color, std::string_view texto) {
  log().error(C::p(color, texto));
}

std::string clave_corta(const std::string& clave) {
  return primeros_caracteres(clave, 24) + "…";
}

}  // namespace

std::string texto_de_la_forma(std::string_view texto, bool en_consola, std::string_view clave) {
  if (!en_consola) return std::string(texto);
  // La consola no tiene la ✕ ni los botones de la ventana: tiene sus opciones. La clave va con
  // sus 24 primeros caracteres, que --reintentar y --descartar aceptan como la entera.
  const std::string c = primeros_caracteres(clave, 24);
  const std::pair<std::string_view, std::string> cambios[] = {
      {"Decide en la ventana: subirlos o descartarlos.",
       "Míralos con --cola; súbelos con --reintentar CLAVE (o arranca con --subir-cola) o "
       "apártalos con --descartar CLAVE."},
      {"Decide arriba: subirlo o descartarlo.",
       "Súbelo con --reintentar " + c + " o apártalo con --descartar " + c + "."},
      {"Cancélalo con la ✕ si ya no hace falta.",
       "Si ya se corrigió: --reintentar " + c + "; si ya no hace falta: --descartar " + c + "."},
      {"cancélalo con la ✕", "apártalo con --descartar " + c},
  };
  std::string r(texto);
  for (const auto& [de, por] : cambios)
    for (auto i = r.find(de); i != std::string::npos; i = r.find(de, i + por.size()))
      r.replace(i, de.size(), por);
  return r;
}

namespace {

class Motor {
 public:
  Motor(const ParametrosMotor& p, Reloj& reloj, ServiciosMotor servicios)
      : p_(p), reloj_(reloj), s_(std::move(servicios)) {}

  void correr();

 private:
  bool hay_que_parar() const { return (p_.parar && p_.parar()) || interrupcion().load(); }
  // La espera entre pasadas; false cuando hay que terminar.
  bool esperar();
  // Cuánto falta para el primer vencimiento del tiempo quieto; un segundo si no hay ninguno.
  std::chrono::milliseconds hasta_el_vencimiento();
  void pasada();
  // Que el PC no se suspenda mientras llega un estudio o sube uno; se dice en el log al cambiar.
  void despierto(bool si);
  bool despierto_ = false;
  void latido(double ahora);
  void recoger();
  void limpiar(double ahora);
  // El tope mira el tamaño que da la revisión; la misma revisión da los quietos.
  void techo(std::uint64_t usado);
  // Los estudios de la revisión que llevan `quieto_s` sin cambios, medidos con el reloj
  // monótono desde el último cambio que se vio.
  std::vector<EstudioRevisado> quietos(std::vector<EstudioRevisado> todos, double ahora,
                                       double mono);
  // true mientras la cola espera por una negativa de la cuenta o un pedido de esperar.
  bool en_espera(double mono);
  // false cuando una negativa de la cuenta entera corta el resto de la pasada.
  bool tomar(const EstudioRevisado& e, double mono);
  void fallo(const std::string& clave, const fs::path& carpeta, const std::exception& e,
             double mono, bool& cortar);
  // Lo que el motor sabe y la consola de otra copia no ve (--cola), al archivo de estado.
  void publicar_estado(const std::optional<std::string>& subiendo = std::nullopt);

  const ParametrosMotor& p_;
  Reloj& reloj_;
  ServiciosMotor s_;

  // Tiempos del reloj monótono.
  std::map<std::string, double> reintento_en_;
  std::map<std::string, int> demora_s_;
  // La última falla de cada estudio que espera su reintento, para el estado publicado.
  std::map<std::string, std::string> motivo_;
  std::set<std::string> avisados_;
  // Los estudios ya dados por completos en esta corrida: un reintento no es uno nuevo.
  std::set<std::string> completos_;
  // El tiempo quieto de cada estudio vence a su hora, no en la pasada siguiente: las llegadas que
  // anotan el receptor y la carpeta (reloj monótono), tomadas de EST en cada trozo de la espera,
  // y el primer vencimiento de lo que la última revisión vio sin quietar. Solo el hilo del motor.
  std::map<std::string, double> llegadas_;
  double proximo_vencimiento_ = 0;
  double proxima_limpieza_ = 0;
  double proximo_latido_ = 0;
  bool hubo_latido_ = false;

  // Lo último que se vio de cada estudio de la cola y cuándo cambió (reloj monótono).
  struct Visto {
    std::size_t cortes = 0;
    double ultimo = 0;
    double cambio = 0;
  };
  std::map<std::string, Visto> vistos_;

  // La cola entera espera: la cuenta rechazó (401, 402, 403) o el servicio pidió esperar (429).
  // Se vuelve a intentar al vencer, con una espera que crece como la de un estudio, o antes si
  // un latido dice que la cuenta volvió.
  struct Espera {
    int status = 0;
    std::string texto;  // el bloqueo que ve la ventana; vacío para un pedido de esperar
    double hasta = 0;
    int demora_s = 0;
    bool vencida = false;  // ya se está intentando; queda para alargar la espera siguiente
  };
  std::optional<Espera> espera_;
  // Lo último que se dijo del latido, para no repetirlo.
  std::optional<std::string> latido_visto_;
  // Una falla de los ajustes que ningún reintento arregla: ni latido ni subidas en esta corrida.
  std::optional<std::string> api_mala_;
};

void Motor::correr() {
  std::unique_ptr<Oyente> oyente;
  if (p_.escuchar_dicom) {
    oyente = s_.arrancar_oyente(p_.ae_title, p_.puerto, p_.spool);
  } else {
    info("modo carpeta: no se abre ningún puerto DICOM");
  }
  log().debug("spool: " + utf8_de_ruta(p_.spool));

  auto heredados = claves_en_la_cola(p_.spool);
  auto n = heredados.size();
  EST.poner_heredados(std::move(heredados));
  // Con permiso para subirlos (--subir-cola) no están retenidos: no hay nada que avisar.
  if (n > 0 && p_.subir_activo && !(p_.permitir_heredados && p_.permitir_heredados())) {
    info(
        C::AMAR,
        fmt::format("⏸ {} estudio(s) estaban en la cola de antes y NO se van a subir solos.", n));
    info(C::GRIS,
         texto_de_la_forma("  Decide en la ventana: subirlos o descartarlos.", p_.en_consola, ""));
  }

  try {
    while (esperar()) pasada();
  } catch (const Interrumpido&) {
    // Ctrl+C en medio de una subida o de la espera: se cierra como en la espera.
  }
  despierto(false);
  if (oyente) oyente->apagar();
  borrar_estado_del_motor(p_.spool);
  if (interrupcion().load()) {
    plataforma::escribir(plataforma::Flujo::salida, "\n");
    info(fmt::format("cerrando… ({} subidos, {} fallidos en esta sesión)", EST.subidos(),
                     EST.fallidos()));
  }
}

// En trozos de un segundo, para notar la parada; vuelve antes cuando vence un tiempo quieto. Una
// llegada durante un trozo vence después de él: el tiempo quieto es de al menos un segundo.
bool Motor::esperar() {
  for (int i = 0; i < 5; ++i) {
    if (hay_que_parar()) return false;
    auto resta = hasta_el_vencimiento();
    if (resta <= 0ms) break;
    reloj_.dormir(std::min<std::chrono::milliseconds>(resta, 1s));
  }
  return !hay_que_parar();
}

std::chrono::milliseconds Motor::hasta_el_vencimiento() {
  double primero = proximo_vencimiento_;
  for (const auto& [clave, cuando] : EST.tomar_llegadas()) {
    auto& l = llegadas_[clave];
    l = std::max(l, cuando);
  }
  for (const auto& [clave, cuando] : llegadas_)
    if (primero == 0 || cuando + p_.quieto_s < primero) primero = cuando + p_.quieto_s;
  if (primero == 0) return 1s;
  // Hacia arriba: despertar un pelo antes daría una vuelta de más sin nada quieto.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil((primero - reloj_.monotono()) * 1000)));
}

void Motor::despierto(bool si) {
  if (si == despierto_) return;
  despierto_ = si;
  const bool aceptado = plataforma::mantener_despierto(si);
  log().debug(si ? (aceptado ? "el PC no se suspende mientras llega o sube un estudio"
                             : "el sistema no aceptó que el PC siga despierto")
                 : "el PC ya puede suspenderse");
}

void Motor::pasada() {
  despierto(!EST.recibiendo().empty());
  const double ahora = reloj_.ahora();
  const double mono = reloj_.monotono();
  EST.poner_ultima_revision(ahora);
  latido(mono);
  if (p_.pausado && p_.pausado()) {
    // En pausa no se revisa nada: lo vencido no vuelve a despertar al motor (la revisión de
    // después de la pausa ve el cambio, y lo fecha cuando lo ve).
    std::erase_if(llegadas_, [&](const auto& l) { return l.second + p_.quieto_s <= mono; });
    if (proximo_vencimiento_ <= mono) proximo_vencimiento_ = 0;
    publicar_estado();
    return;
  }
  recoger();
  comprobar_interrupcion();
  // Una api_url sin arreglo frena la cola toda la corrida; si no, la espera de la cuenta decide.
  if (api_mala_)
    EST.poner_bloqueo(api_mala_);
  else if (!espera_ || espera_->vencida || espera_->texto.empty())
    EST.poner_bloqueo(std::nullopt);
  limpiar(mono);
  // Las cuentas de los avisos que se callaron en el último minuto.
  avisos_repetidos().resumir();
  // Un solo recorrido de la cola por pasada: cada archivo se consulta una vez. Trae todos los
  // estudios; cuáles están quietos lo decide el reloj monótono, no la hora del PC.
  auto revision = s_.revisar_cola(p_.spool, -std::numeric_limits<double>::infinity(), ahora);
  techo(revision.bytes);
  comprobar_interrupcion();

  const auto quietos = this->quietos(std::move(revision.quietos), ahora, mono);
  std::vector<EntradaCola> cola;
  cola.reserve(quietos.size());
  for (const auto& e : quietos) {
    auto [paciente, origen] = leer_ficha(e.carpeta);
    cola.push_back({utf8_de_ruta(e.carpeta.filename()), static_cast<int>(e.cortes),
                    std::move(paciente), std::move(origen), esta_rechazado(e.carpeta)});
  }
  EST.publicar_cola(std::move(cola));

  if (p_.subir_activo && !quietos.empty()) despierto(true);
  for (const auto& e : quietos) {
    comprobar_interrupcion();
    if (!tomar(e, reloj_.monotono())) break;
  }
  // Sin nada que probar (la cola vacía, o solo retenidos y apartados), la espera vencida se da
  // por terminada igual: el aviso de la cuenta no queda para siempre en la ventana.
  if (espera_ && !espera_->vencida) en_espera(reloj_.monotono());
  publicar_estado();
  despierto(!EST.recibiendo().empty());
  // Lo que la pasada usó y soltó (la lista de una cola de decenas de miles de carpetas, los bloques
  // grandes de una subida, lo de las asociaciones que trajeron el estudio) el asignador se lo
  // guarda: se devuelve, y en reposo el programa vuelve a lo que ocupaba antes.
  plataforma::devolver_memoria_libre();
}

void Motor::latido(double mono) {
  // Sin credencial no se manda nada (la consola no arranca así; la ventana no sube sin vincular).
  if (!p_.subir_activo || p_.api_key.empty() || api_mala_ ||
      (hubo_latido_ && mono < proximo_latido_))
    return;
  hubo_latido_ = true;
  proximo_latido_ = mono + LATIDO_S;
  const std::string ini = p_.ruta_config.empty() ? std::string() : utf8_de_ruta(p_.ruta_config);
  std::optional<DiagnosticoDeLatido> d = direccion_imposible(p_.api_url, ini);
  int status = 0;
  if (!d) {
    bool carpeta = p_.carpeta_vigilada && p_.carpeta_vigilada().has_value();
    auto r = s_.latir(p_.api_key, p_.api_url, carpeta ? "carpeta" : "dicom", EST.en_cola(),
                      p_.marca, p_.modelo);
    status = r.status;
    d = diagnosticar_latido(r, p_.api_url, p_.api_key, ini, p_.en_consola);
  }
  // La cuenta volvió: lo que esperaba por ella se intenta ya, sin esperar su turno.
  if (espera_ && !espera_->vencida && !espera_->texto.empty() && status >= 200 && status < 400)
    espera_->hasta = std::min(espera_->hasta, mono);
  // Lo que dice el latido se dice al arrancar (los ajustes de la cuenta se ven enseguida, no
  // recién con el primer estudio), y después solo cuando cambia: una vez, no cada diez minutos.
  const std::string visto = d->texto + d->consejo;
  const bool primero = !latido_visto_;
  if (latido_visto_ == visto) return;
  latido_visto_ = visto;
  if (d->clase == DiagnosticoDeLatido::Clase::bien) {
    info(C::VERDE, primero ? "✓ " + d->texto : "✓ Tomodia contesta de nuevo");
    return;
  }
  error(C::ROJO, "✗ " + d->texto);
  error(C::AMAR, "  " + d->consejo);
  if (d->definitivo) {
    api_mala_ = d->texto + " — " + d->consejo;
    EST.poner_bloqueo(*api_mala_);
    info(C::GRIS,
         "  No se vuelve a intentar hasta que se corrija y se abra el programa de nuevo. Los "
         "estudios siguen llegando y quedan en la cola.");
  } else if (d->clase == DiagnosticoDeLatido::Clase::credencial) {
    info(C::GRIS,
         "  Los estudios siguen llegando y quedan en la cola; no se sube nada hasta que esto se "
         "resuelva.");
  }
}

void Motor::recoger() {
  if (!p_.carpeta_vigilada) return;
  try {
    auto carpeta = p_.carpeta_vigilada();
    double desde = p_.desde_carpeta ? p_.desde_carpeta() : 0;
    if (EST.cola_llena() || !carpeta) return;
    if (EST.encender_carpeta_avisada()) {
      info("vigilando " + texto_de_origen(*carpeta));
      std::error_code ec;
      fs::directory_iterator prueba(*carpeta, ec);
      if (ec) error(C::ROJO, "  ✗ esa carpeta no existe o no se puede leer desde este PC");
    }
    auto ya_subidos = p_.registro ? cargar_registro(*p_.registro) : std::set<std::string>{};
    s_.recoger_de_carpeta(*carpeta, p_.spool, ya_subidos, desde,
                          p_.registro ? carpeta_de_subidas(*p_.registro) : fs::path());
  } catch (const Interrumpido&) {
    throw;
  } catch (const std::exception& e) {
    error(C::ROJO, "✗ no se pudo leer la carpeta vigilada: " + texto_ajeno(e.what()));
  }
}

void Motor::limpiar(double mono) {
  if (proxima_limpieza_ != 0 && mono < proxima_limpieza_) return;
  proxima_limpieza_ = mono + LIMPIEZA_S;
  // Los 30 días se cuentan con la hora del PC: es la que quedó escrita al descartar.
  int n = limpiar_descartados(p_.spool, DIAS_DESCARTADOS, reloj_.ahora());
  if (n > 0)
    info(C::GRIS, fmt::format("  se borraron {} estudio(s) descartados hace más de {} días", n,
                              DIAS_DESCARTADOS));
}

void Motor::techo(std::uint64_t usado) {
  auto libre = s_.espacio_libre(p_.spool);
  bool encima = static_cast<double>(usado) > TECHO_COLA_GB * 1e9 ||
                (libre != 0 && static_cast<double>(libre) < LIBRE_MINIMO);
  if (encima && !EST.cola_llena()) {
    EST.poner_cola_llena(true);
    error(C::ROJO, fmt::format("✗ la cola llegó al tope ({:.0f} GB acumulados).",
                               static_cast<double>(usado) / 1e9));
    error(C::AMAR, "  Se deja de recoger de la carpeta para no llenar el disco del equipo.");
    info(C::GRIS, "  Lo que ya está en la cola se sigue intentando subir; nada se borra.");
  } else if (!encima && EST.cola_llena()) {
    EST.poner_cola_llena(false);
    info(C::VERDE, "✓ la cola bajó del tope; se vuelve a recoger");
  }
}

std::vector<EstudioRevisado> Motor::quietos(std::vector<EstudioRevisado> todos, double ahora,
                                            double mono) {
  std::map<std::string, Visto> vistos;
  std::vector<EstudioRevisado> r;
  proximo_vencimiento_ = 0;
  for (auto& e : todos) {
    const std::string clave = utf8_de_ruta(e.carpeta.filename());
    Visto v;
    // Una llegada anotada dice cuándo cambió el estudio; sin ella, cuando se lo vio cambiado.
    const auto llegada = llegadas_.find(clave);
    if (auto it = vistos_.find(clave); it != vistos_.end()) {
      v = it->second;
      if (v.cortes != e.cortes || v.ultimo != e.ultimo)
        v.cambio = llegada != llegadas_.end() && llegada->second > v.cambio
                       ? std::min(llegada->second, mono)
                       : mono;
    } else if (llegada != llegadas_.end()) {
      v.cambio = std::min(llegada->second, mono);
    } else {
      // La primera vez solo se sabe la hora de los archivos: lo que lleva quieto según ella,
      // nunca menos de cero (un reloj atrasado después de escribirlos) ni más del tiempo quieto
      // (uno adelantado). Así un estudio quieto antes de reiniciar sube enseguida, y uno a medio
      // llegar no se adelanta.
      const double quieto = std::clamp(ahora - e.ultimo, 0.0, static_cast<double>(p_.quieto_s));
      v.cambio = mono - quieto;
    }
    v.cortes = e.cortes;
    v.ultimo = e.ultimo;
    vistos[clave] = v;
    if (mono - v.cambio >= p_.quieto_s) {
      r.push_back(std::move(e));
    } else if (proximo_vencimiento_ == 0 || v.cambio + p_.quieto_s < proximo_vencimiento_) {
      proximo_vencimiento_ = v.cambio + p_.quieto_s;
    }
  }
  vistos_ = std::move(vistos);
  // Las llegadas ya quedaron en `vistos_`: la revisión vio lo que trajeron.
  llegadas_.clear();
  return r;
}

bool Motor::en_espera(double mono) {
  if (!espera_ || espera_->vencida) return false;
  if (mono < espera_->hasta) return true;
  // Sin credencial válida, un latido lo dice sin mandar datos de pacientes ni crear exámenes.
  if (espera_->status == 401 || espera_->status == 403) {
    int status = s_.latir(p_.api_key, p_.api_url,
                          p_.carpeta_vigilada && p_.carpeta_vigilada() ? "carpeta" : "dicom",
                          EST.en_cola(), p_.marca, p_.modelo)
                     .status;
    if (status == 401 || status == 403) {
      espera_->demora_s = std::min(espera_->demora_s * 2, REINTENTO_MAX_S);
      espera_->hasta = mono + espera_->demora_s;
      return true;
    }
  }
  // Vencida: se intenta. Si vuelve a negarse, la espera sigue desde donde estaba.
  if (!espera_->texto.empty()) EST.poner_bloqueo(std::nullopt);
  espera_->vencida = true;
  return false;
}

bool Motor::tomar(const EstudioRevisado& e, double mono) {
  const std::string clave = utf8_de_ruta(e.carpeta.filename());
  // Lo pidió --reintentar desde otra consola: vuelve a la cola como nuevo, ya, con permiso.
  if (hay_pedido_de_reintento(e.carpeta)) {
    atender_pedido_de_reintento(e.carpeta);
    EST.quitar_heredado(clave);
    reintento_en_.erase(clave);
    demora_s_.erase(clave);
    motivo_.erase(clave);
    avisados_.erase(clave);
    info("▶ se reintenta " + clave_corta(clave) + " ahora, como se pidió con --reintentar");
  }
  if (auto it = reintento_en_.find(clave); it != reintento_en_.end() && it->second > mono)
    return true;

  if (esta_rechazado(e.carpeta)) {
    if (avisados_.insert(clave).second) {
      auto marca = leer_rechazo(e.carpeta);
      const char* quien = marca.origen == OrigenDeRechazo::local ? " no se pudo leer aquí. "
                                                                 : " lo rechazó el servidor. ";
      info(C::AMAR, "⏭ en espera: " + clave_corta(clave) + quien +
                        texto_ajeno(marca.motivo, MAX_TEXTO_DEL_SERVIDOR));
      info(C::GRIS, texto_de_la_forma("  No se reintenta. Cancélalo con la ✕ si ya no hace falta.",
                                      p_.en_consola, clave));
    }
    return true;
  }
  if (EST.es_heredado(clave) && !(p_.permitir_heredados && p_.permitir_heredados())) {
    if (avisados_.insert(clave).second) {
      info(C::AMAR,
           "⏸ en espera: " + clave_corta(clave) + " ya estaba en la cola al abrir el programa.");
      info(C::GRIS,
           texto_de_la_forma("  Decide arriba: subirlo o descartarlo.", p_.en_consola, clave));
    }
    return true;
  }

  // Con la api_url que no sirve no se intenta nada: el estudio queda quieto en la cola.
  if (api_mala_ && p_.subir_activo) return false;

  // La lista de cortes se arma recién ahora: la revisión no la guarda. Si mientras tanto llegó
  // otro corte, el estudio vuelve a esperar su tiempo quieto; si se descartó, ya no está.
  const auto cortes = cortes_del_estudio(e.carpeta);
  if (cortes.archivos.empty()) return true;
  if (cortes.archivos.size() != e.cortes || cortes.ultimo != e.ultimo) {
    vistos_[clave] = Visto{cortes.archivos.size(), cortes.ultimo, mono};
    return true;
  }
  // La cola entera espera: nada se intenta, ni se anuncia como completo cada pasada.
  if (en_espera(mono)) return false;
  const auto& archivos = cortes.archivos;
  // Un reintento no es un estudio nuevo: se dice una vez por corrida (salvo el recordatorio de
  // solo recibir, que es para quien mira el equipo).
  if (completos_.insert(clave).second || !p_.subir_activo) {
    auto [paciente, origen] = leer_ficha(e.carpeta);
    // El equipo que lo mandó, si llegó en esta corrida; si no, de dónde vino.
    if (auto quien = EST.emisor(clave)) origen = "de " + *quien;
    info(C::NEG, fmt::format("● estudio completo: {} cortes — {}{}", archivos.size(),
                             paciente.empty() ? "(sin nombre en el DICOM)" : paciente,
                             origen.empty() ? std::string() : ", " + origen));
  } else {
    info(C::GRIS,
         fmt::format("  otro intento con {} ({} cortes)", clave_corta(clave), archivos.size()));
  }
  EST.quitar_recibiendo(clave);

  if (!p_.subir_activo) {
    info(C::AMAR, "  guardado en " + utf8_de_ruta(e.carpeta) + "  (modo solo-recibir)");
    reintento_en_[clave] = mono + ESPERA_SOLO_RECIBIR_S;
    return true;
  }

  // Los bytes de cada corte, antes de que la subida borre lo que mandó: lo que suba se anota.
  const auto a_anotar = p_.registro ? cortes_a_anotar(archivos) : std::vector<CorteSubido>{};
  publicar_estado(clave);
  ResultadoSubida r;
  try {
    r = s_.subir(e.carpeta, archivos, p_.api_key, p_.api_url);
  } catch (const Interrumpido&) {
    EST.poner_actividad(std::nullopt);
    throw;
  } catch (const std::exception& ex) {
    EST.poner_actividad(std::nullopt);
    bool cortar = false;
    fallo(clave, e.carpeta, ex, reloj_.monotono(), cortar);
    return !cortar;
  }
  EST.poner_actividad(std::nullopt);

  reintento_en_.erase(clave);
  demora_s_.erase(clave);
  motivo_.erase(clave);
  if (espera_) {
    espera_.reset();
    EST.poner_bloqueo(std::nullopt);
  }
  auto [paciente, origen] = leer_ficha(e.carpeta);
  if (p_.registro) {
    // Subió lo que la subida borró; lo que sigue en la cola (llegó mientras tanto) no. Primero
    // los cortes: una corrida cortada entre las dos anotaciones no vuelve a tomar lo subido. Lo
    // que llegó por la red se guardó con su meta información: sus bytes no son los de ningún
    // archivo de una carpeta y no dicen si cambió.
    const bool por_la_red = origen == ORIGEN_DICOM;
    std::vector<CorteSubido> subidos;
    for (auto c : a_anotar) {
      std::error_code ec;
      if (fs::exists(e.carpeta / ruta_de_utf8(c.nombre + std::string(EXTENSION_DCM)), ec) || ec)
        continue;
      if (por_la_red) c.bytes = CUALQUIER_VERSION;
      subidos.push_back(c);
    }
    anotar_cortes_subidos(carpeta_de_subidas(*p_.registro), clave, subidos);
    anotar_en_registro(*p_.registro, clave);
  }
  anotar_en_historial(p_.base.value_or(p_.spool.parent_path()), paciente,
                      static_cast<int>(archivos.size()), r.viewer_url);
  // Después del historial: quien ve crecer `subidos` encuentra ya la línea nueva.
  EST.contar_subido(reloj_.ahora());
  if (r.duplicado) {
    info(C::VERDE, "✓ ya estaba en Tomodia");
  } else {
    auto n = r.files_extracted.value_or(static_cast<long long>(archivos.size()));
    info(C::VERDE, fmt::format("✓ subido — {} archivos", n));
  }
  if (!r.viewer_url.empty())
    info(C::GRIS, "  " + texto_ajeno(r.viewer_url, MAX_TEXTO_DEL_SERVIDOR));
  return true;
}

void Motor::fallo(const std::string& clave, const fs::path& carpeta, const std::exception& e,
                  double mono, bool& cortar) {
  EST.contar_fallido();
  const auto* rechazo = dynamic_cast<const ErrorDeSubida*>(&e);
  // El texto y el consejo pueden traer lo que dijo el servidor.
  const std::string texto = texto_ajeno(e.what(), MAX_TEXTO_DEL_SERVIDOR);
  const std::string consejo =
      rechazo ? texto_ajeno(rechazo->consejo, MAX_TEXTO_DEL_SERVIDOR) : std::string();
  // Lo que el servicio pidió esperar, acotado.
  std::optional<int> pedida;
  if (rechazo && rechazo->reintentar_tras)
    pedida = static_cast<int>(
        std::clamp<long long>(rechazo->reintentar_tras->count(), 1, ESPERA_PEDIDA_MAX_S));

  if (rechazo && rechazo->permanente && rechazo->global_) {
    // La cola entera espera, y cada negativa seguida alarga la espera como la de un estudio: una
    // cuenta llena no se consulta cada cinco segundos.
    int demora = espera_ ? std::min(espera_->demora_s * 2, REINTENTO_MAX_S) : REINTENTO_MIN_S;
    if (pedida) demora = std::max(demora, *pedida);
    espera_ = Espera{rechazo->status, texto + " — " + consejo, mono + demora, demora};
    EST.poner_bloqueo(espera_->texto);
    error(C::ROJO, "✗ " + texto);
    error(C::AMAR, "  " + consejo);
    info(C::GRIS, "  La cola queda intacta. Se reanuda sola cuando esto se resuelva.");
    info(C::GRIS, fmt::format("  se vuelve a probar en {}s", demora));
    cortar = true;
    return;
  }
  if (rechazo && rechazo->permanente) {
    escribir_rechazo(carpeta, texto, consejo,
                     rechazo->es_local() ? OrigenDeRechazo::local : OrigenDeRechazo::servidor);
    error(C::ROJO, "✗ rechazado: " + texto);
    if (!consejo.empty()) info(C::GRIS, "  " + texto_de_la_forma(consejo, p_.en_consola, clave));
    info(C::GRIS, "  No se reintenta. Los archivos siguen en la cola, marcados.");
    reintento_en_[clave] = mono + ESPERA_RECHAZADO_S;
    return;
  }
  auto it = demora_s_.find(clave);
  int demora = it == demora_s_.end() ? REINTENTO_MIN_S : std::min(it->second * 2, REINTENTO_MAX_S);
  demora_s_[clave] = demora;
  if (pedida) demora = *pedida;
  reintento_en_[clave] = mono + demora;
  motivo_[clave] = texto;
  error(C::ROJO, "✗ falló: " + texto);
  info(C::GRIS, fmt::format("  reintento en {}s — el estudio sigue en disco", demora));
  // Demasiados pedidos: es de la cuenta, no del estudio. La cola entera espera lo pedido.
  if (rechazo && rechazo->status == 429) {
    espera_ = Espera{429, "", mono + demora, demora};
    cortar = true;
  }
}

void Motor::publicar_estado(const std::optional<std::string>& subiendo) {
  EstadoDelMotor e;
  e.actualizado = reloj_.ahora();
  e.subir = p_.subir_activo;
  e.pausado = p_.pausado && p_.pausado();
  if (!(p_.permitir_heredados && p_.permitir_heredados())) e.retenidos = EST.heredados();
  // Las esperas van en el reloj monótono; el estado, en la hora del PC, que es la que entiende
  // otro proceso.
  const double mono = reloj_.monotono();
  for (const auto& [clave, hasta] : reintento_en_) {
    if (hasta <= mono) continue;
    auto m = motivo_.find(clave);
    e.esperas[clave] = {e.actualizado + (hasta - mono),
                        m == motivo_.end() ? std::string() : m->second};
  }
  e.subiendo = subiendo;
  e.bloqueo = EST.bloqueo();
  escribir_estado_del_motor(p_.spool, e);
}

}  // namespace

CapturaDeCtrlC::CapturaDeCtrlC() {
  plataforma::capturar_cierre(al_pedir_cierre);
}

CapturaDeCtrlC::~CapturaDeCtrlC() {
  plataforma::soltar_cierre();
}

Reloj& reloj_del_sistema() {
  static RelojDelSistema reloj;
  return reloj;
}

ServiciosMotor servicios_reales() {
  ServiciosMotor s;
  s.arrancar_oyente = [](const std::string& ae, int puerto, const fs::path& spool) {
    return arrancar_oyente(ae, puerto, spool);
  };
  s.latir = [](const std::string& k, const std::string& u, const std::string& m, int n,
               const std::string& marca, const std::string& modelo) {
    return latido_con_respuesta(k, u, m, n, marca, modelo);
  };
  // Lo que la carpeta vigilada ya dio y sus avisos de cambios, también una vez por corrida.
  auto vigilancia = std::make_shared<VigilanciaDeCarpeta>();
  s.recoger_de_carpeta = [vigilancia](const fs::path& origen, const fs::path& spool,
                                      const std::set<std::string>& ya, double desde,
                                      const fs::path& subidas) {
    return vigilancia->recoger(origen, spool, ya, desde, ESTABLES_S, subidas, ahora_epoch());
  };
  s.subir = [](const fs::path& carpeta, const std::vector<fs::path>& archivos, const std::string& k,
               const std::string& u) { return subir(carpeta, archivos, k, u); };
  // Una memoria por corrida del motor: en una cola quieta, cada pasada consulta una vez cada
  // carpeta y no cada corte.
  auto memoria = std::make_shared<MemoriaDeLaCola>();
  s.revisar_cola = [memoria](const fs::path& spool, double quieto_s, double ahora) {
    return revisar_cola(spool, quieto_s, ahora, *memoria);
  };
  s.espacio_libre = [](const fs::path& ruta) { return espacio_libre(ruta); };
  return s;
}

void correr_motor(const ParametrosMotor& p) {
  // Sin señal de parada es la consola: Ctrl+C es lo único que la termina.
  std::optional<CapturaDeCtrlC> ctrl_c;
  if (!p.parar) ctrl_c.emplace();
  Motor motor(p, p.reloj ? *p.reloj : reloj_del_sistema(),
              p.servicios ? *p.servicios : servicios_reales());
  motor.correr();
}

}  // namespace zure
