#include "tomodia_zure/motor.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/carpeta/carpeta.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/subidas.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RelojDelSistema final : public Reloj {
 public:
  double ahora() override { return ahora_epoch(); }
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

class Motor {
 public:
  Motor(const ParametrosMotor& p, Reloj& reloj, ServiciosMotor servicios)
      : p_(p), reloj_(reloj), s_(std::move(servicios)) {}

  void correr();

 private:
  bool hay_que_parar() const { return (p_.parar && p_.parar()) || interrupcion().load(); }
  // La espera entre pasadas; false cuando hay que terminar.
  bool esperar();
  void pasada();
  // Que el PC no se suspenda mientras llega un estudio o sube uno; se dice en el log al cambiar.
  void despierto(bool si);
  bool despierto_ = false;
  void latido(double ahora);
  void recoger();
  void limpiar(double ahora);
  // El tope mira el tamaño que da la revisión; la misma revisión da los quietos.
  void techo(std::uint64_t usado);
  // false cuando una negativa de la cuenta entera corta el resto de la pasada.
  bool tomar(const EstudioRevisado& e, double ahora);
  void fallo(const std::string& clave, const fs::path& carpeta, const std::exception& e,
             double ahora, bool& cortar);

  const ParametrosMotor& p_;
  Reloj& reloj_;
  ServiciosMotor s_;

  std::map<std::string, double> reintento_en_;
  std::map<std::string, int> demora_s_;
  std::set<std::string> avisados_;
  double proxima_limpieza_ = 0;
  double proximo_latido_ = 0;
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
    info(C::GRIS, "  Decide en la ventana: subirlos o descartarlos.");
  }

  try {
    while (esperar()) pasada();
  } catch (const Interrumpido&) {
    // Ctrl+C en medio de una subida o de la espera: se cierra como en la espera.
  }
  despierto(false);
  if (oyente) oyente->apagar();
  if (interrupcion().load()) {
    plataforma::escribir(plataforma::Flujo::salida, "\n");
    info(fmt::format("cerrando… ({} subidos, {} fallidos en esta sesión)", EST.subidos(),
                     EST.fallidos()));
  }
}

bool Motor::esperar() {
  for (int i = 0; i < 5; ++i) {
    if (hay_que_parar()) return false;
    reloj_.dormir(1s);
  }
  return !hay_que_parar();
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
  double ahora = reloj_.ahora();
  EST.poner_ultima_revision(ahora);
  latido(ahora);
  if (p_.pausado && p_.pausado()) return;
  recoger();
  comprobar_interrupcion();
  EST.poner_bloqueo(std::nullopt);
  limpiar(ahora);
  // Un solo recorrido de la cola por pasada: cada archivo se consulta una vez.
  auto revision = s_.revisar_cola(p_.spool, p_.quieto_s, ahora);
  techo(revision.bytes);
  comprobar_interrupcion();

  const auto& quietos = revision.quietos;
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
    if (!tomar(e, reloj_.ahora())) break;
  }
  despierto(!EST.recibiendo().empty());
  // Lo que la pasada usó y soltó (la lista de una cola de decenas de miles de carpetas, los bloques
  // grandes de una subida, lo de las asociaciones que trajeron el estudio) el asignador se lo
  // guarda: se devuelve, y en reposo el programa vuelve a lo que ocupaba antes.
  plataforma::devolver_memoria_libre();
}

void Motor::latido(double ahora) {
  if (!p_.subir_activo || ahora < proximo_latido_) return;
  const bool primero = proximo_latido_ == 0;
  proximo_latido_ = ahora + LATIDO_S;
  bool carpeta = p_.carpeta_vigilada && p_.carpeta_vigilada().has_value();
  int status = s_.latir(p_.api_key, p_.api_url, carpeta ? "carpeta" : "dicom", EST.en_cola(),
                        p_.marca, p_.modelo);
  // Una credencial rechazada se dice al arrancar, con el consejo de la subida, y no recién
  // cuando se completa el primer estudio.
  if (primero && (status == 401 || status == 403)) {
    auto rechazo = clasificar(status, "");
    error(C::ROJO, std::string("✗ ") + rechazo.what());
    error(C::AMAR, "  " + rechazo.consejo);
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
    error(C::ROJO, std::string("✗ no se pudo leer la carpeta vigilada: ") + e.what());
  }
}

void Motor::limpiar(double ahora) {
  if (ahora < proxima_limpieza_) return;
  proxima_limpieza_ = ahora + LIMPIEZA_S;
  int n = limpiar_descartados(p_.spool, DIAS_DESCARTADOS, ahora);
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

bool Motor::tomar(const EstudioRevisado& e, double ahora) {
  const std::string clave = utf8_de_ruta(e.carpeta.filename());
  if (auto it = reintento_en_.find(clave); it != reintento_en_.end() && it->second > ahora)
    return true;

  if (esta_rechazado(e.carpeta)) {
    if (avisados_.insert(clave).second) {
      auto marca = leer_rechazo(e.carpeta);
      const char* quien = marca.origen == OrigenDeRechazo::local ? " no se pudo leer aquí. "
                                                                 : " lo rechazó el servidor. ";
      info(C::AMAR, "⏭ en espera: " + clave_corta(clave) + quien + marca.motivo);
      info(C::GRIS, "  No se reintenta. Cancélalo con la ✕ si ya no hace falta.");
    }
    return true;
  }
  if (EST.es_heredado(clave) && !(p_.permitir_heredados && p_.permitir_heredados())) {
    if (avisados_.insert(clave).second) {
      info(C::AMAR,
           "⏸ en espera: " + clave_corta(clave) + " ya estaba en la cola al abrir el programa.");
      info(C::GRIS, "  Decide arriba: subirlo o descartarlo.");
    }
    return true;
  }

  // La lista de cortes se arma recién ahora: la revisión no la guarda. Si mientras tanto llegó
  // otro corte, el estudio vuelve a esperar su tiempo quieto; si se descartó, ya no está.
  const auto cortes = cortes_del_estudio(e.carpeta);
  if (cortes.archivos.empty() || ahora - cortes.ultimo < p_.quieto_s) return true;
  const auto& archivos = cortes.archivos;
  info(C::NEG, fmt::format("● estudio completo: {} cortes", archivos.size()));
  EST.quitar_recibiendo(clave);

  if (!p_.subir_activo) {
    info(C::AMAR, "  guardado en " + utf8_de_ruta(e.carpeta) + "  (modo solo-recibir)");
    reintento_en_[clave] = ahora + ESPERA_SOLO_RECIBIR_S;
    return true;
  }

  // Los bytes de cada corte, antes de que la subida borre lo que mandó: lo que suba se anota.
  const auto a_anotar = p_.registro ? cortes_a_anotar(archivos) : std::vector<CorteSubido>{};
  ResultadoSubida r;
  try {
    r = s_.subir(e.carpeta, archivos, p_.api_key, p_.api_url);
  } catch (const Interrumpido&) {
    EST.poner_actividad(std::nullopt);
    throw;
  } catch (const std::exception& ex) {
    EST.poner_actividad(std::nullopt);
    bool cortar = false;
    fallo(clave, e.carpeta, ex, reloj_.ahora(), cortar);
    return !cortar;
  }
  EST.poner_actividad(std::nullopt);

  reintento_en_.erase(clave);
  demora_s_.erase(clave);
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
  if (!r.viewer_url.empty()) info(C::GRIS, "  " + r.viewer_url);
  return true;
}

void Motor::fallo(const std::string& clave, const fs::path& carpeta, const std::exception& e,
                  double ahora, bool& cortar) {
  EST.contar_fallido();
  const auto* rechazo = dynamic_cast<const ErrorDeSubida*>(&e);
  const std::string texto = e.what();
  const std::string consejo = rechazo ? rechazo->consejo : std::string();

  if (rechazo && rechazo->permanente && rechazo->global_) {
    EST.poner_bloqueo(texto + " — " + consejo);
    error(C::ROJO, "✗ " + texto);
    error(C::AMAR, "  " + consejo);
    info(C::GRIS, "  La cola queda intacta. Se reanuda sola cuando esto se resuelva.");
    cortar = true;
    return;
  }
  if (rechazo && rechazo->permanente) {
    escribir_rechazo(carpeta, texto, consejo,
                     rechazo->es_local() ? OrigenDeRechazo::local : OrigenDeRechazo::servidor);
    error(C::ROJO, "✗ rechazado: " + texto);
    if (!consejo.empty()) info(C::GRIS, "  " + consejo);
    info(C::GRIS, "  No se reintenta. Los archivos siguen en la cola, marcados.");
    reintento_en_[clave] = ahora + ESPERA_RECHAZADO_S;
    return;
  }
  auto it = demora_s_.find(clave);
  int demora = it == demora_s_.end() ? REINTENTO_MIN_S : std::min(it->second * 2, REINTENTO_MAX_S);
  demora_s_[clave] = demora;
  reintento_en_[clave] = ahora + demora;
  error(C::ROJO, "✗ falló: " + texto);
  info(C::GRIS, fmt::format("  reintento en {}s — el estudio sigue en disco", demora));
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
               const std::string& marca,
               const std::string& modelo) { return enviar_latido(k, u, m, n, marca, modelo); };
  s.recoger_de_carpeta = [](const fs::path& origen, const fs::path& spool,
                            const std::set<std::string>& ya, double desde,
                            const fs::path& subidas) {
    return recoger_de_carpeta(origen, spool, ya, desde, ESTABLES_S, subidas);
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
