// La capa de red del receptor, sobre DCMTK: un bucle de aceptación propio y un hilo por
// conexión. Fuera de este archivo nadie ve DCMTK; lo que pasa en cada asociación se le cuenta al
// `Manejador`.
//
// Hilos: siempre hay a lo sumo un hilo con "el turno" de aceptar conexiones nuevas. El que acepta
// un socket sigue él solo con esa conexión (el pedido de asociación, la negociación, los mensajes)
// y conserva el turno mientras tanto: cada vez que tiene que esperar a su equipo mira también el
// puerto, y le pasa el turno a otro hilo apenas llega otra conexión o cuando su asociación ya
// lleva un rato (RETENER_TURNO). Así una conexión ociosa no demora a las demás, y un equipo que
// abre una asociación por imagen es atendido por un mismo hilo, sin despertar a otro en cada
// imagen. Al terminar su asociación un hilo sin turno vuelve a tomarlo si está libre, o queda de
// repuesto para cuando se libere (a lo sumo dos), o termina. Un hilo vigía crea los hilos que
// faltan, espera a los que terminan y, al apagar, corta los sockets abiertos para que nadie quede
// esperando la red.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#ifdef _WIN32
// En Windows las cabeceras de DCMTK no traen las declaraciones de los sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/oflog/oflog.h>
#if __has_include(<netinet/tcp.h>)
#include <netinet/tcp.h>  // TCP_NODELAY; en Windows viene con winsock
#endif
#if __has_include(<poll.h>)
#include <poll.h>  // en Windows, WSAPoll viene con winsock
#endif

#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/plataforma.hpp"
#include "tomodia_zure/receptor.hpp"
#include "tomodia_zure/receptor_archivo.hpp"

namespace zure {

namespace fs = std::filesystem;

std::vector<std::string> sintaxis_aceptadas() {
  static const std::vector<std::string> lista = [] {
    std::vector<std::string> r = {UID_LittleEndianExplicitTransferSyntax,
                                  UID_LittleEndianImplicitTransferSyntax};
    // DCMTK no publica su tabla: se recorre su enumeración hasta la primera desconocida.
    for (int i = 0;; ++i) {
      DcmXfer x(static_cast<E_TransferSyntax>(i));
      if (x.getXfer() == EXS_Unknown) break;
      std::string uid = x.getXferID();
      if (uid.empty() || x.getXfer() == EXS_BigEndianExplicit) continue;
      if (std::find(r.begin(), r.end(), uid) == r.end()) r.push_back(uid);
    }
    return r;
  }();
  return lista;
}

namespace {

// El archivo que recibe los bytes de DCMTK. Nunca le dice a DCMTK que falló, para que el conjunto
// de datos se siga leyendo de la red hasta el final; el fallo se mira al cerrar.
class _Consumidor : public DcmConsumer {
 public:
  explicit _Consumidor(ArchivoRecibido& archivo) : archivo_(archivo) {}
  bool abierto() const { return archivo_.abierto(); }
  // Lo que se escriba desde ahora es el conjunto de datos, en esa sintaxis: el lector DICOM va
  // leyendo su comienzo mientras llega el resto (casi siempre le alcanza el primer trozo), no con
  // el emisor ya esperando la respuesta.
  void empezar_captura(std::string_view sintaxis) { comienzo_.emplace(sintaxis); }
  // Con el conjunto de datos ya entero: los datos de la instancia, o por qué no se aceptan.
  std::optional<DatosDeInstancia> datos() {
    if (!comienzo_) return std::nullopt;
    return datos_de_instancia(comienzo_->terminar());
  }
  // true si todo lo recibido quedó escrito y en disco.
  bool volcar() {
    if (!archivo_.abierto()) return false;
    soltar();
    return !fallo_ && archivo_.volcar();
  }

  OFBool good() const override { return OFTrue; }
  OFCondition status() const override { return EC_Normal; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return 1 << 30; }
  offile_off_t write(const void* buf, offile_off_t n) override {
    if (n <= 0) return 0;
    auto k = static_cast<std::size_t>(n);
    // La meta información llega de a dos y cuatro bytes: se junta antes de escribirla.
    if (k < JUNTAR_B && pendiente_.size() + k <= JUNTAR_B) {
      pendiente_.append(static_cast<const char*>(buf), k);
    } else {
      soltar();
      if (!fallo_ && !archivo_.escribir(buf, k)) fallo_ = true;
    }
    if (comienzo_ && !leido_ && (leido_ = comienzo_->agregar(static_cast<const char*>(buf), k)))
      (void)comienzo_->terminar();  // mientras llega el resto, no con el emisor esperando
    return n;
  }
  void flush() override {}

 private:
  static constexpr std::size_t JUNTAR_B = 4096;

  void soltar() {
    if (pendiente_.empty()) return;
    if (!fallo_ && !archivo_.escribir(pendiente_.data(), pendiente_.size())) fallo_ = true;
    pendiente_.clear();
  }

  ArchivoRecibido& archivo_;
  std::string pendiente_;
  bool fallo_ = false;
  std::optional<ComienzoDeDatos> comienzo_;
  bool leido_ = false;  // el comienzo ya no necesita más bytes
};

class _Flujo : public DcmOutputStream {
 public:
  explicit _Flujo(_Consumidor* c) : DcmOutputStream(c) {}
};

// Preámbulo, "DICM" y meta información con las UID del pedido y la sintaxis del contexto.
bool escribir_meta(DcmOutputStream& flujo, const T_DIMSE_C_StoreRQ& pedido, const char* sintaxis) {
  // validateMetaInfo toma las UID del conjunto de datos; este queda vacío y no se escribe.
  DcmFileFormat archivo;
  DcmDataset* ds = archivo.getDataset();
  if (ds->putAndInsertString(DCM_SOPClassUID, pedido.AffectedSOPClassUID).bad() ||
      ds->putAndInsertString(DCM_SOPInstanceUID, pedido.AffectedSOPInstanceUID).bad())
    return false;
  DcmMetaInfo* meta = archivo.getMetaInfo();
  DcmXfer x(sintaxis);
  if (archivo.validateMetaInfo(x.getXfer()).bad()) return false;
  meta->transferInit();
  OFCondition c = meta->write(flujo, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
  meta->transferEnd();
  return c.good();
}

// Temporales ya abiertos para las instancias que vienen. Crear un archivo puede costar más que
// recibir una instancia entera (ext4 sin diario revisa uno por uno los inodos borrados hace poco
// antes de dar uno: más de un milisegundo después de borrar un estudio), y el equipo no manda la
// instancia siguiente hasta tener la respuesta. Mientras llegan instancias, un hilo propio los
// crea de antemano; con la cola quieta unos segundos los borra, para no dejar archivos vacíos.
class _Reserva {
 public:
  _Reserva(fs::path carpeta, std::function<std::string()> nombre)
      : carpeta_(std::move(carpeta)), nombre_(std::move(nombre)) {
    hilo_ = std::jthread([this](std::stop_token fin) { llenar(fin); });
  }
  // Para el hilo y borra lo que no se usó.
  ~_Reserva() {
    hilo_.request_stop();
    if (hilo_.joinable()) hilo_.join();
  }

  // Un temporal abierto: de la reserva si hay, si no uno creado ahora (que puede no abrirse).
  ArchivoRecibido tomar() {
    ArchivoRecibido a;
    bool pocos = true;
    {
      std::lock_guard g(mx_);
      activa_ = true;
      ultimo_uso_ = std::chrono::steady_clock::now();
      if (!listos_.empty()) {
        a = std::move(listos_.front());
        listos_.pop_front();
      }
      pocos = listos_.size() <= 1;
    }
    // Se despierta al hilo cuando quedan pocos, y no en cada instancia: que cree varios de una vez.
    if (pocos) cv_.notify_one();
    // Alguien pudo haberlo borrado de la cola mientras esperaba.
    std::error_code ec;
    if (a.abierto() && !fs::exists(a.temporal(), ec)) a.descartar();
    if (!a.abierto()) a.abrir(carpeta_, nombre_());
    return a;
  }

 private:
  static constexpr std::size_t TOPE = 8;
  static constexpr std::chrono::seconds QUIETA_S{3};

  void llenar(std::stop_token fin) {
    std::unique_lock l(mx_);
    while (!fin.stop_requested()) {
      if (!activa_) {
        cv_.wait(l, fin, [this] { return activa_; });
        continue;
      }
      if (listos_.size() < TOPE) {
        l.unlock();
        ArchivoRecibido a;
        bool ok = a.abrir(carpeta_, nombre_());
        l.lock();
        if (ok) {
          listos_.push_back(std::move(a));
        } else {
          // Disco lleno o cola que no se puede escribir: se reintenta en un rato, no en un
          // bucle.
          cv_.wait_for(l, fin, std::chrono::seconds(1), [] { return false; });
        }
        continue;
      }
      auto quieta = ultimo_uso_ + QUIETA_S;
      if (cv_.wait_until(l, fin, quieta, [this] { return listos_.size() <= 1; })) continue;
      if (std::chrono::steady_clock::now() < ultimo_uso_ + QUIETA_S) continue;
      // Nadie tomó nada en un rato: se borran fuera del candado.
      activa_ = false;
      auto sobrantes = std::move(listos_);
      listos_.clear();
      l.unlock();
      sobrantes.clear();
      l.lock();
    }
    listos_.clear();
  }

  fs::path carpeta_;
  std::function<std::string()> nombre_;
  std::mutex mx_;  // guarda lo que sigue
  std::condition_variable_any cv_;
  std::deque<ArchivoRecibido> listos_;
  bool activa_ = false;  // llegaron instancias hace poco
  std::chrono::steady_clock::time_point ultimo_uso_;
  std::jthread hilo_;  // el último: para antes de que se destruya lo demás
};

class _Oyente;

// Cada cuánto una lectura bloqueada vuelve a mirar su plazo (no en Windows: ver
// networkDataAvailable).
constexpr std::chrono::seconds LECTURA_S{1};

void poner_espera_de_lectura(DcmNativeSocketType s, std::chrono::seconds espera) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(espera.count()) * 1000;
  (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(espera.count());
  (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

#ifndef _WIN32
// La lectura que acaba de fallar volvió por la espera del socket, sin datos ni error de la red.
bool se_vencio_la_espera() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}
#endif

// Espera hasta `ms` a que haya algo para leer en `conexion` o una conexión nueva en `escucha`.
struct Listos {
  bool conexion = false, escucha = false, fallo = false;
};
Listos esperar_los_dos(DcmNativeSocketType conexion, DcmNativeSocketType escucha, int ms) {
#ifdef _WIN32
  WSAPOLLFD p[2] = {};
#else
  pollfd p[2] = {};
#endif
  p[0].fd = conexion;
  p[0].events = POLLIN;
  p[1].fd = escucha;
  p[1].events = POLLIN;
#ifdef _WIN32
  int n = WSAPoll(p, 2, ms);
#else
  int n = ::poll(p, 2, ms);
#endif
  Listos r;
  if (n < 0) {
    r.fallo = true;
    return r;
  }
  r.conexion = p[0].revents != 0;
  r.escucha = p[1].revents != 0;
  return r;
}

// Cuánto conserva el turno quien acaba de aceptar, si no llega otra conexión. Una asociación por
// imagen termina mucho antes; una que sigue más allá deja de mirar el puerto en cada espera.
constexpr std::chrono::milliseconds RETENER_TURNO{50};

// La conexión de DCMTK, que se borra de la lista de sockets antes de cerrarse. Se crea y se usa
// en un solo hilo: el que la aceptó.
//
// Los plazos de lectura los cuenta ella. DCMTK pregunta antes de casi cada lectura si llegan
// datos dentro del plazo que queda, y lo hace con un poll: decenas por instancia, con el emisor
// esperando. Aquí la pregunta solo anota el plazo; la lectura espera en el socket, que vuelve
// cada LECTURA_S para mirarlo, y al vencerse falla como una conexión cortada.
class _Conexion : public DcmTCPConnection {
 public:
  _Conexion(DcmNativeSocketType s, _Oyente* o, std::chrono::seconds primer_plazo)
      : DcmTCPConnection(s),
        oyente_(o),
        socket_(s),
        retener_hasta_(std::chrono::steady_clock::now() + RETENER_TURNO),
        plazo_(std::chrono::steady_clock::now() + primer_plazo) {}
  ~_Conexion() override;
  void closeTransportConnection() override;
  void close() override;

  OFBool networkDataAvailable(int timeout) override;
  ssize_t read(void* buf, size_t nbyte) override;
  ssize_t write(void* buf, size_t nbyte) override;

  // Mientras se junta, lo que DCMTK escribe se guarda y sale en un solo envío al soltar. Una
  // respuesta llega en dos escrituras (la cabecera y el resto) y, con TCP_NODELAY, serían dos
  // segmentos: el equipo despierta por la cabecera y vuelve a esperar el resto.
  void juntar() { juntando_ = true; }
  // false si no se pudo mandar todo lo juntado.
  bool soltar_lo_juntado();

 private:
  // Con el turno, antes de una lectura que tendría que esperar: vuelve cuando hay algo para leer
  // o después de pasar el turno, apenas llega otra conexión, pasado RETENER_TURNO o si no se
  // puede esperar a los dos a la vez.
  void esperar_con_el_turno();

  _Oyente* oyente_;
  DcmNativeSocketType socket_;
  std::chrono::steady_clock::time_point retener_hasta_;
  std::chrono::steady_clock::time_point plazo_;  // hasta cuándo puede esperar la lectura
  bool espera_puesta_ = false;
  bool juntando_ = false;
  std::string juntado_;
#ifdef _WIN32
  int espera_s_ = -1;  // la espera puesta en el socket
#endif
};

class _Capa : public DcmTransportLayer {
 public:
  explicit _Capa(_Oyente* o) : oyente_(o) {}
  DcmTransportConnection* createConnection(DcmNativeSocketType s, OFBool seguro) override;

 private:
  _Oyente* oyente_;
};

// La conexión que atiende este hilo: la crea y la usa solo él.
thread_local _Conexion* _mi_conexion = nullptr;

// Lo que DCMTK escriba mientras vive sale de una vez al final (ver _Conexion::juntar).
class _Juntar {
 public:
  _Juntar() : c_(_mi_conexion) {
    if (c_) c_->juntar();
  }
  ~_Juntar() { (void)soltar(); }
  bool soltar() {
    _Conexion* c = std::exchange(c_, nullptr);
    return c == nullptr || c->soltar_lo_juntado();
  }

 private:
  _Conexion* c_;
};

// El hilo que tiene el turno de aceptar lo sabe por esta marca.
thread_local bool _con_turno = false;
// La última espera de este hilo en el puerto terminó aceptando un socket.
thread_local bool _acepto = false;

class _Oyente : public Oyente {
 public:
  _Oyente(ParametrosOyente p, std::shared_ptr<Manejador> m)
      : p_(std::move(p)), manejador_(std::move(m)), capa_(this) {
    for (auto s : SOP_CLASSES) clases_.push_back(std::string(s));
    sintaxis_ = sintaxis_aceptadas();
    for (const auto& s : clases_) clases_c_.push_back(s.c_str());
    for (const auto& s : sintaxis_) sintaxis_c_.push_back(s.c_str());
    // DCMTK 3.6.7 no recibe PDU de más de 128 KiB (ASC_MAXIMUMPDUSIZE) y rechaza pedir más.
    pdu_ = std::min<long>(static_cast<long>(p_.pdu), ASC_MAXIMUMPDUSIZE);
    // Leer solo hasta la serie hace que DCMTK avise en stderr en cada instancia.
    OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::OFF_LOG_LEVEL);
  }

  ~_Oyente() override { apagar(); }

  void abrir() {
    // Sin DNS inverso: cada conexión lo pagaría, y solo se muestra la dirección.
    dcmDisableGethostbyaddr.set(OFTrue);
    // El diccionario se carga de un archivo la primera vez que se usa (unos 15 ms): que no lo
    // pague la primera instancia.
    (void)dcmDataDict.isDictionaryLoaded();
    OFCondition c =
        ASC_initializeNetwork(NET_ACCEPTOR, p_.puerto, static_cast<int>(p_.acse.count()), &red_);
    if (c.bad()) {
      std::string texto = c.text();
      const std::string prefijo = "TCP Initialization Error: ";
      if (texto.rfind(prefijo, 0) == 0) texto = texto.substr(prefijo.size());
      red_ = nullptr;
      throw ErrorDePuerto(texto);
    }
    c = ASC_setTransportLayer(red_, &capa_, 0);
    if (c.bad()) {
      ASC_dropNetwork(&red_);
      throw ErrorDePuerto(c.text());
    }
    escucha_ = DUL_networkSocket(red_->network);
    reserva_ = std::make_unique<_Reserva>(p_.spool, [this] { return nombre_temporal(); });
    vigia_ = std::thread([this] { vigilar(); });
  }

  void apagar() override {
    std::call_once(apagado_, [this] {
      {
        std::lock_guard g(mx_);
        parando_ = true;
        for (auto s : sockets_) cortar(s);
        cv_.notify_all();
        cv_repuesto_.notify_all();
      }
      if (vigia_.joinable()) vigia_.join();
      reserva_.reset();
      if (red_) ASC_dropNetwork(&red_);
    });
  }

  // Desde createConnection, en el hilo que tenía el turno y acaba de aceptar `s`. Lo conserva.
  void conectado(DcmNativeSocketType s) {
    _acepto = true;
    {
      std::lock_guard g(mx_);
      sockets_.insert(s);
      if (parando_) cortar(s);
    }
    int uno = 1;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&uno), sizeof uno);
    avisar([&] { manejador_->al_conectar(); });
  }

  void olvidar(DcmNativeSocketType s) {
    std::lock_guard g(mx_);
    sockets_.erase(s);
  }

  DcmNativeSocketType escucha() const { return escucha_; }
  std::chrono::seconds limite_acse() const { return p_.acse; }

  // Si este hilo tiene el turno, se lo pasa a un hilo de repuesto, o al vigía para que cree uno.
  void soltar_turno() {
    if (!_con_turno) return;
    bool a_repuesto = false;
    {
      std::lock_guard g(mx_);
      _con_turno = false;
      turno_libre_ = true;
      a_repuesto = repuestos_ > 0;
    }
    // Se avisa fuera del candado y a uno solo: el despertado no debe frenar a este hilo, que
    // sigue con su conexión.
    (a_repuesto ? cv_repuesto_ : cv_).notify_one();
  }

 private:
  struct Hilo {
    std::thread t;
    bool terminado = false;
  };

  // SHUT_RDWR y SD_BOTH valen 2: el hilo que espera en ese socket se despierta con un error.
  static void cortar(DcmNativeSocketType s) { (void)::shutdown(s, 2); }

  template <class F>
  void avisar(F&& f) {
    try {
      f();
    } catch (...) {
      // Un fallo del manejador no puede tumbar la asociación ni el oyente.
    }
  }

  int max_hilos() const { return 2 * p_.max_asociaciones; }

  // Hilos libres que se guardan. Uno solo no alcanza con un equipo que abre una asociación por
  // imagen: el hilo que terminó todavía espera que el equipo cierre la conexión cuando ya llega
  // la siguiente, y el que la acepta no encuentra a quién pasarle el turno.
  static constexpr int MAX_REPUESTOS = 2;

  void vigilar() {
    std::unique_lock l(mx_);
    for (;;) {
      for (auto it = hilos_.begin(); it != hilos_.end();) {
        if (it->terminado) {
          it->t.join();
          it = hilos_.erase(it);
        } else {
          ++it;
        }
      }
      if (parando_ && hilos_.empty()) return;
      if (!parando_ && turno_libre_ && repuestos_ == 0 &&
          static_cast<int>(hilos_.size()) < max_hilos()) {
        hilos_.emplace_back();
        Hilo& h = hilos_.back();
        try {
          h.t = std::thread([this, &h] { trabajar(h); });
          turno_libre_ = false;
        } catch (const std::system_error&) {
          hilos_.pop_back();
          cv_.wait_for(l, std::chrono::seconds(1));
        }
        continue;
      }
      cv_.wait(l);
    }
  }

  void trabajar(Hilo& yo) {
    _con_turno = true;
    _acepto = false;
    try {
      while (esperar_y_atender() && volver_al_turno()) {
      }
    } catch (...) {
    }
    std::lock_guard g(mx_);
    if (_con_turno) {
      _con_turno = false;
      turno_libre_ = true;
      cv_repuesto_.notify_one();
    }
    yo.terminado = true;
    cv_.notify_all();
  }

  // Con el turno: espera una conexión y la atiende. false si se está apagando.
  bool esperar_y_atender() {
    for (;;) {
      if (parando()) return false;
      T_ASC_Association* a = nullptr;
      _acepto = false;
      OFCondition c =
          ASC_receiveAssociation(red_, &a, pdu_, nullptr, nullptr, OFFalse, DUL_NOBLOCK, 1);
      if (!_acepto) {
        // Nada aceptado todavía (la espera de un segundo pasó, o falló accept): no hay
        // conexión que soltar, solo la estructura.
        // DCMTK 3.6.7 ya liberó la asociación DUL y deja el puntero colgando.
        if (a) {
          a->DULassociation = nullptr;
          ASC_destroyAssociation(&a);
        }
        if (c != DUL_NOASSOCIATIONREQUEST)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      try {
        if (c.good()) atender(a);
      } catch (...) {
      }
      soltar(a);
      return true;
    }
  }

  // Al terminar una asociación el hilo no termina: si conservó el turno, sigue esperando
  // conexiones; si no, vuelve a tomarlo si está libre, o queda de repuesto (a lo sumo
  // MAX_REPUESTOS) hasta que se libere. Así un equipo que abre una asociación por imagen no crea
  // y destruye un hilo por imagen, que además traba la memoria del proceso mientras las demás
  // asociaciones copian datos. false: el hilo termina.
  bool volver_al_turno() {
    if (_con_turno) return true;
    std::unique_lock l(mx_);
    if (parando_ || (!turno_libre_ && repuestos_ >= MAX_REPUESTOS)) return false;
    if (!turno_libre_) {
      ++repuestos_;
      cv_repuesto_.wait(l, [this] { return turno_libre_ || parando_; });
      --repuestos_;
      if (parando_) return false;
    }
    turno_libre_ = false;
    _con_turno = true;
    return true;
  }

  static void soltar(T_ASC_Association*& a) {
    if (!a) return;
    // Tras una espera sin conexión no hay asociación DUL que soltar.
    if (a->DULassociation) ASC_dropSCPAssociation(a);
    ASC_destroyAssociation(&a);
    a = nullptr;
  }

  bool parando() {
    std::lock_guard g(mx_);
    return parando_;
  }

  void rechazar(T_ASC_Association* a, T_ASC_RejectParametersResult resultado,
                T_ASC_RejectParametersSource fuente, T_ASC_RejectParametersReason motivo) {
    // Se anota antes de contestar: el equipo puede irse apenas oye el rechazo, y quien lo mire
    // desde fuera (un técnico, una prueba) debe encontrarlo ya en el registro.
    avisar([&] { manejador_->al_rechazar(); });
    T_ASC_RejectParameters r{resultado, fuente, motivo};
    ASC_rejectAssociation(a, &r);
  }

  void atender(T_ASC_Association* a) {
    T_ASC_Parameters* par = a->params;
    if (activas_.fetch_add(1) >= p_.max_asociaciones) {
      activas_.fetch_sub(1);
      rechazar(a, ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
               ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED);
      return;
    }
    struct Resta {
      std::atomic<int>& n;
      ~Resta() { n.fetch_sub(1); }
    } resta{activas_};

    char contexto[256] = {};
    if (ASC_getApplicationContextName(par, contexto, sizeof contexto).bad() ||
        std::strcmp(contexto, UID_StandardApplicationContext) != 0) {
      rechazar(a, ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
               ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED);
      return;
    }
    ASC_setAPTitles(par, nullptr, nullptr, p_.ae_title.c_str());
    // Gana nuestro orden: de lo que propone el equipo se acepta lo primero de nuestra lista.
    OFCondition c = ASC_acceptContextsWithPreferredTransferSyntaxes(
        par, clases_c_.data(), static_cast<int>(clases_c_.size()), sintaxis_c_.data(),
        static_cast<int>(sintaxis_c_.size()));
    if (c.bad()) {
      rechazar(a, ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON);
      return;
    }
    Negociacion n;
    n.ae_llamante = std::string(par->DULparams.callingAPTitle);
    int total = ASC_countPresentationContexts(par);
    for (int i = 0; i < total; ++i) {
      T_ASC_PresentationContext pc;
      if (ASC_getPresentationContext(par, i, &pc).bad()) {
        n.contextos_legibles = false;
        break;
      }
      if (pc.resultReason == ASC_P_ACCEPTANCE)
        ++n.aceptados;
      else
        n.rechazados.push_back({pc.abstractSyntax, static_cast<int>(pc.resultReason)});
    }
    // Como con el rechazo: lo acordado queda anotado antes de que el equipo lo sepa.
    avisar([&] { manejador_->al_aceptar(n); });
    if (ASC_acknowledgeAssociation(a).bad()) {
      if (!parando()) avisar([&] { manejador_->al_abortar(); });
      return;
    }
    dialogar(a);
  }

  void dialogar(T_ASC_Association* a) {
    for (;;) {
      T_DIMSE_Message m;
      T_ASC_PresentationContextID id = 0;
      OFCondition c = DIMSE_receiveCommand(a, DIMSE_NONBLOCKING, static_cast<int>(p_.red.count()),
                                           &id, &m, nullptr);
      if (c.good()) {
        if (m.CommandField == DIMSE_C_ECHO_RQ) {
          _Juntar juntar;
          c = DIMSE_sendEchoResponse(a, id, &m.msg.CEchoRQ, STATUS_Success, nullptr);
          if (!juntar.soltar() && c.good()) c = DIMSE_SENDFAILED;
        } else if (m.CommandField == DIMSE_C_STORE_RQ) {
          c = guardar(a, id, m.msg.CStoreRQ);
        } else {
          c = DIMSE_BADCOMMANDTYPE;
        }
        if (c.good()) continue;
      }
      if (c == DUL_PEERREQUESTEDRELEASE) {
        ASC_acknowledgeRelease(a);
        return;
      }
      // Un corte propio al apagar no es un corte del equipo.
      if (!parando()) avisar([&] { manejador_->al_abortar(); });
      if (c != DUL_PEERABORTEDASSOCIATION) ASC_abortAssociation(a);
      return;
    }
  }

  std::string nombre_temporal() {
    auto n = contador_.fetch_add(1);
    return prefijo_temporal_ + std::to_string(n) + std::string(SUFIJO_TEMPORAL);
  }

  std::uint16_t recibir_a_archivo(T_ASC_Association* a, T_ASC_PresentationContextID id,
                                  const T_DIMSE_C_StoreRQ& pedido, ArchivoRecibido& archivo,
                                  OFCondition& red) {
    T_ASC_PresentationContext pc;
    bool con_sintaxis = ASC_findAcceptedPresentationContext(a->params, id, &pc).good();
    _Consumidor consumidor(archivo);
    _Flujo flujo(&consumidor);
    if (!archivo.abierto() || !con_sintaxis ||
        !escribir_meta(flujo, pedido, pc.acceptedTransferSyntax)) {
      // Igual hay que sacar de la red el conjunto de datos para contestar.
      archivo.descartar();
      DIC_UL bytes = 0, pdvs = 0;
      red = DIMSE_ignoreDataSet(a, DIMSE_NONBLOCKING, static_cast<int>(p_.dimse.count()), &bytes,
                                &pdvs);
      return ESTADO_SIN_RECURSOS;
    }
    flujo.flush();
    consumidor.empezar_captura(pc.acceptedTransferSyntax);
    T_ASC_PresentationContextID id_datos = 0;
    red = DIMSE_receiveDataSetInFile(a, DIMSE_NONBLOCKING, static_cast<int>(p_.dimse.count()),
                                     &id_datos, &flujo, nullptr, nullptr);
    flujo.flush();
    bool escrito = consumidor.volcar();
    if (red.bad()) return ESTADO_SIN_RECURSOS;
    if (id_datos != id) return ESTADO_NO_SE_ENTIENDE;
    if (!escrito) return ESTADO_SIN_RECURSOS;
    auto datos = consumidor.datos();
    std::uint16_t estado = ESTADO_SIN_RECURSOS;
    avisar([&] { estado = manejador_->al_recibir(archivo, datos); });
    return estado;
  }

  // Recibe una instancia y contesta. Lo que no se publicó se borra al salir.
  OFCondition guardar(T_ASC_Association* a, T_ASC_PresentationContextID id,
                      T_DIMSE_C_StoreRQ& pedido) {
    OFCondition red = EC_Normal;
    std::uint16_t estado = ESTADO_SIN_RECURSOS;
    try {
      ArchivoRecibido archivo = reserva_->tomar();
      estado = recibir_a_archivo(a, id, pedido, archivo, red);
    } catch (...) {
      estado = ESTADO_SIN_RECURSOS;
    }
    if (red.bad()) return red;

    T_DIMSE_C_StoreRSP r;
    std::memset(&r, 0, sizeof r);
    r.MessageIDBeingRespondedTo = pedido.MessageID;
    r.DimseStatus = estado;
    r.DataSetType = DIMSE_DATASET_NULL;
    r.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    OFStandard::strlcpy(r.AffectedSOPClassUID, pedido.AffectedSOPClassUID,
                        sizeof r.AffectedSOPClassUID);
    OFStandard::strlcpy(r.AffectedSOPInstanceUID, pedido.AffectedSOPInstanceUID,
                        sizeof r.AffectedSOPInstanceUID);
    _Juntar juntar;
    OFCondition c = DIMSE_sendStoreResponse(a, id, &pedido, &r, nullptr);
    if (!juntar.soltar() && c.good()) c = DIMSE_SENDFAILED;
    return c;
  }

  ParametrosOyente p_;
  std::shared_ptr<Manejador> manejador_;
  _Capa capa_;
  T_ASC_Network* red_ = nullptr;
  DcmNativeSocketType escucha_{};
  long pdu_ = ASC_MAXIMUMPDUSIZE;
  std::vector<std::string> clases_, sintaxis_;
  std::vector<const char*> clases_c_, sintaxis_c_;

  std::mutex mx_;                        // guarda lo que sigue
  std::condition_variable cv_;           // al vigía
  std::condition_variable cv_repuesto_;  // a los hilos de repuesto
  bool parando_ = false;
  bool turno_libre_ = true;
  int repuestos_ = 0;  // hilos libres que esperan que se libere el turno
  std::list<Hilo> hilos_;
  std::set<DcmNativeSocketType> sockets_;

  std::atomic<int> activas_{0};
  std::atomic<unsigned long long> contador_{0};
  const std::string prefijo_temporal_ =
      std::string(PREFIJO_TEMPORAL) + std::to_string(plataforma::id_de_proceso()) + "-";
  std::unique_ptr<_Reserva> reserva_;  // mientras el puerto está abierto
  std::thread vigia_;
  std::once_flag apagado_;
};

_Conexion::~_Conexion() {
  if (_mi_conexion == this) _mi_conexion = nullptr;
  oyente_->olvidar(socket_);
}

ssize_t _Conexion::write(void* buf, size_t nbyte) {
  if (!juntando_) return DcmTCPConnection::write(buf, nbyte);
  juntado_.append(static_cast<const char*>(buf), nbyte);
  return static_cast<ssize_t>(nbyte);
}

bool _Conexion::soltar_lo_juntado() {
  juntando_ = false;
  bool ok = true;
  for (std::size_t hecho = 0; ok && hecho < juntado_.size();) {
    ssize_t k = DcmTCPConnection::write(juntado_.data() + hecho, juntado_.size() - hecho);
    ok = k > 0;
    if (ok) hecho += static_cast<std::size_t>(k);
  }
  juntado_.clear();
  return ok;
}

OFBool _Conexion::networkDataAvailable(int timeout) {
  // Con el plazo ya vencido se mira de verdad, sin esperar.
  if (timeout <= 0) return DcmTCPConnection::networkDataAvailable(timeout);
  plazo_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
#ifdef _WIN32
  // En Windows una lectura cuya espera se venció deja el socket en un estado indefinido: la
  // espera es el plazo entero y después no se vuelve a leer.
  if (timeout != espera_s_) {
    poner_espera_de_lectura(socket_, std::chrono::seconds(timeout));
    espera_s_ = timeout;
  }
#endif
  return OFTrue;
}

ssize_t _Conexion::read(void* buf, size_t nbyte) {
  if (_con_turno) {
#ifdef MSG_DONTWAIT
    // Casi siempre ya llegó lo que se lee: entonces no hace falta esperar a nadie.
    ssize_t k = ::recv(socket_, buf, nbyte, MSG_DONTWAIT);
    if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return k;
#endif
    esperar_con_el_turno();
  }
#ifdef _WIN32
  return DcmTCPConnection::read(buf, nbyte);
#else
  // DCMTK pone su propia espera después de crear la conexión: la nuestra va en la primera lectura.
  if (!espera_puesta_) {
    poner_espera_de_lectura(socket_, LECTURA_S);
    espera_puesta_ = true;
  }
  for (;;) {
    ssize_t k = DcmTCPConnection::read(buf, nbyte);
    if (k >= 0 || !se_vencio_la_espera() || std::chrono::steady_clock::now() >= plazo_) return k;
  }
#endif
}

void _Conexion::esperar_con_el_turno() {
  for (;;) {
    auto falta = std::chrono::ceil<std::chrono::milliseconds>(retener_hasta_ -
                                                              std::chrono::steady_clock::now());
    Listos l = esperar_los_dos(socket_, oyente_->escucha(),
                               static_cast<int>(std::max<std::int64_t>(falta.count(), 0)));
    bool vencido = std::chrono::steady_clock::now() >= retener_hasta_;
    if (l.fallo || l.escucha || vencido) {
      oyente_->soltar_turno();
      return;
    }
    if (l.conexion) return;
  }
}

void _Conexion::closeTransportConnection() {
  oyente_->olvidar(socket_);
  DcmTCPConnection::closeTransportConnection();
}

void _Conexion::close() {
  oyente_->olvidar(socket_);
  DcmTCPConnection::close();
}

DcmTransportConnection* _Capa::createConnection(DcmNativeSocketType s, OFBool seguro) {
  if (seguro) return nullptr;
  oyente_->conectado(s);
  _mi_conexion = new _Conexion(s, oyente_, oyente_->limite_acse());
  return _mi_conexion;
}

}  // namespace

std::unique_ptr<Oyente> abrir_oyente(const ParametrosOyente& parametros,
                                     std::shared_ptr<Manejador> manejador) {
  auto o = std::make_unique<_Oyente>(parametros, std::move(manejador));
  o->abrir();
  return o;
}

}  // namespace zure
