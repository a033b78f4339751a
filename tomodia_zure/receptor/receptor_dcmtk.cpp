// La capa de red del receptor, sobre DCMTK: una puerta propia y un hilo por asociación. Fuera de
// este archivo nadie ve DCMTK; lo que pasa en el puerto se le cuenta al `Manejador`.
//
// La puerta: a lo sumo un hilo tiene "el turno". Acepta las conexiones nuevas y lee sus pedidos
// de asociación sin esperar en ninguna (una conexión callada o que manda de a un byte no demora
// a las demás), cierra las que no lo terminan dentro de `pedido` o mandan otra cosa (HTTP, TLS,
// basura), y a la primera que termina su pedido se la da a DCMTK ya leído y sigue él solo con
// ella: la negociación y los mensajes. Si esperan otras conexiones, antes pasa el turno; si no,
// lo conserva mientras tanto: cada vez que tiene que esperar a su equipo mira también el puerto,
// y lo pasa apenas llega otra conexión o cuando su asociación ya lleva un rato (RETENER_TURNO).
// Así un equipo que abre una asociación por imagen es atendido por un mismo hilo, sin despertar
// a otro en cada imagen. Al terminar su asociación un hilo sin turno vuelve a tomarlo si está
// libre, o queda de repuesto para cuando se libere (a lo sumo dos), o termina.
//
// Un hilo vigía crea los hilos que faltan, espera a los que terminan y le quita el turno a quien
// lo retiene más de RETENER_TURNO sin esperar a la red (analizando o escribiendo una instancia):
// aceptar y negociar nunca esperan el trabajo de otra asociación. Al apagar se cortan los sockets
// abiertos para que nadie quede esperando la red, y un hilo que sigue ocupado sin ella después de
// APAGAR_MS sigue solo hasta terminar.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

// Primero los sockets: en Windows, winsock2 tiene que llegar antes que <windows.h>, que traen
// las cabeceras de DCMTK.
#include "tomodia_zure/receptor/enchufe.hpp"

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

#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/receptor/receptor.hpp"
#include "tomodia_zure/receptor/receptor_archivo.hpp"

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

// Una excepción que nadie esperaba: no tumba la asociación ni el oyente, pero deja su línea en el
// log de depuración. Se llama dentro del catch.
void anotar_inesperado(std::string_view donde) {
  try {
    throw;
  } catch (const std::exception& e) {
    log().debug("  receptor: " + std::string(donde) + ": " + e.what());
  } catch (...) {
    log().debug("  receptor: " + std::string(donde) + ": una excepción sin texto");
  }
}

// El disco de la cola tiene menos de `piso` libre; si no se sabe cuánto tiene, no.
bool debajo_del_piso(const fs::path& spool, std::uint64_t piso) {
  return piso != 0 && !lugar_en_la_cola(spool, 0, piso).cabe;
}

// El archivo que recibe los bytes de DCMTK. Nunca le dice a DCMTK que falló, para que el conjunto
// de datos se siga leyendo de la red hasta el final; el fallo se mira al cerrar.
class Consumidor : public DcmConsumer {
 public:
  explicit Consumidor(ArchivoRecibido& archivo) : archivo_(archivo) {}
  bool abierto() const { return archivo_.abierto(); }
  // Lo que se escriba desde ahora es el conjunto de datos, en esa sintaxis: el lector DICOM va
  // leyendo su comienzo mientras llega el resto (casi siempre le alcanza el primer trozo), no con
  // el emisor ya esperando la respuesta, y recorre el resto por el largo de cada elemento para
  // saber si llegó entero.
  void empezar_captura(std::string_view sintaxis) { comienzo_.emplace(sintaxis, Alcance::todo); }
  // Con el conjunto de datos ya entero: los datos de la instancia, o por qué no se aceptan.
  std::optional<DatosDeInstancia> datos() {
    if (!comienzo_) return std::nullopt;
    return datos_de_instancia(comienzo_->terminar(), comienzo_->fin_del_conjunto());
  }
  // Desde ahora deja de escribir si el disco de `spool` queda con menos de `piso` libre: una
  // instancia enorme no llena el disco mientras llega.
  void vigilar_piso(const fs::path& spool, std::uint64_t piso) {
    spool_ = spool;
    piso_ = piso;
    mirar_en_ = MIRAR_PISO_B;
  }
  // Dejó de escribir por el piso.
  bool bajo_el_piso() const { return bajo_el_piso_; }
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
    escritos_ += k;
    if (piso_ != 0 && !fallo_ && escritos_ >= mirar_en_) {
      mirar_en_ = escritos_ + MIRAR_PISO_B;
      if (debajo_del_piso(spool_, piso_)) fallo_ = bajo_el_piso_ = true;
    }
    if (comienzo_ && comienzo_->agregar(static_cast<const char*>(buf), k) && !leido_) {
      leido_ = true;
      (void)comienzo_->terminar();  // mientras llega el resto, no con el emisor esperando
    }
    return n;
  }
  void flush() override {}

 private:
  static constexpr std::size_t JUNTAR_B = 4096;
  // Cada cuánto se mira el disco libre mientras se escribe.
  static constexpr std::uint64_t MIRAR_PISO_B = 8u << 20;

  void soltar() {
    if (pendiente_.empty()) return;
    if (!fallo_ && !archivo_.escribir(pendiente_.data(), pendiente_.size())) fallo_ = true;
    pendiente_.clear();
  }

  ArchivoRecibido& archivo_;
  std::string pendiente_;
  bool fallo_ = false;
  std::optional<ComienzoDeDatos> comienzo_;
  bool leido_ = false;  // la cabecera ya está leída
  fs::path spool_;
  std::uint64_t piso_ = 0;
  std::uint64_t escritos_ = 0, mirar_en_ = 0;
  bool bajo_el_piso_ = false;
};

class FlujoAlArchivo : public DcmOutputStream {
 public:
  explicit FlujoAlArchivo(Consumidor* c) : DcmOutputStream(c) {}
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
class Reserva {
 public:
  Reserva(fs::path carpeta, std::function<std::string()> nombre)
      : carpeta_(std::move(carpeta)), nombre_(std::move(nombre)) {
    hilo_ = std::jthread([this](std::stop_token fin) { llenar(fin); });
  }
  ~Reserva() { parar(); }
  // Para el hilo y borra lo que no se usó. Después `tomar` sigue sirviendo: crea cada temporal en
  // el momento.
  void parar() {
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
    if (a.borrado_por_otro()) a.descartar();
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

class OyenteDcmtk;

// Lo de los sockets que cambia entre POSIX y Windows, cada uno en su archivo (enchufe.hpp).
using enchufe::cerrar_socket;
using enchufe::no_habia_nada;
using enchufe::Sondeo;

// Qué es lo que llegó hasta ahora por una conexión nueva.
enum class Comienzo { falta, pedido, http, tls, ajeno, enorme };

Comienzo mirar_comienzo(std::string_view b, std::size_t limite_b) {
  if (b.empty()) return Comienzo::falta;
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
  };
  if (u(0) == 0x01) {  // A-ASSOCIATE-RQ: tipo, reservado, largo de 32 bits
    if (b.size() < 6) return Comienzo::falta;
    std::uint32_t largo = u(2) << 24 | u(3) << 16 | u(4) << 8 | u(5);
    if (largo > limite_b) return Comienzo::enorme;
    return b.size() - 6 >= largo ? Comienzo::pedido : Comienzo::falta;
  }
  if (u(0) == 0x16) return Comienzo::tls;  // un registro de saludo TLS
  static constexpr std::string_view METODOS[] = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool puede_ser = false;
  for (auto m : METODOS) {
    auto n = std::min(b.size(), m.size());
    if (b.substr(0, n) != m.substr(0, n)) continue;
    if (n == m.size()) return Comienzo::http;
    puede_ser = true;
  }
  return puede_ser ? Comienzo::falta : Comienzo::ajeno;
}

// Una conexión aceptada que todavía no terminó de pedir su asociación. La lee el hilo con el
// turno, sin esperar en ella.
struct Pendiente {
  DcmNativeSocketType s = DCMNET_INVALID_SOCKET;
  std::string par;
  std::chrono::steady_clock::time_point hasta;  // plazo para terminar el pedido
  std::string bytes;                            // lo que llegó del pedido
  bool completa = false;
};

// Espera hasta `ms` a que haya algo para leer en `conexion` o una conexión nueva en `escucha`.
struct Listos {
  bool conexion = false, escucha = false, fallo = false;
};
Listos esperar_los_dos(DcmNativeSocketType conexion, DcmNativeSocketType escucha, int ms) {
  Sondeo p[2] = {{conexion}, {escucha}};
  int n = enchufe::sondear(p, 2, ms);
  Listos r;
  if (n < 0) {
    r.fallo = true;
    return r;
  }
  r.conexion = p[0].listo;
  r.escucha = p[1].listo;
  return r;
}

// Cuánto conserva el turno quien acaba de tomar una conexión, si no llega otra. Una asociación por
// imagen termina mucho antes; una que sigue más allá deja de mirar el puerto en cada espera, y si
// en ese tiempo no soltó el turno por estar ocupada sin esperar a la red, el vigía se lo quita.
constexpr std::chrono::milliseconds RETENER_TURNO{50};
// Cada cuánto mira el vigía mientras llegan asociaciones, sin nada que lo despierte antes, y
// cuánto sigue mirando así después de la última.
constexpr std::chrono::milliseconds VIGIA_MS{100};
constexpr std::chrono::seconds DESPIERTO_S{1};
// Lo que espera apagar a los hilos antes de dejar seguir solos a los que siguen ocupados.
constexpr std::chrono::milliseconds APAGAR_MS{500};

// Sigue las PDU que lee DCMTK, sin copiarlas: cuenta los bytes del conjunto de comando en curso
// (DCMTK lo junta entero en memoria antes de mirarlo, y uno que no termina nunca lo tendría
// juntando para siempre) y los del conjunto de datos, que dicen si la asociación manda imágenes.
class MedidorDePdu {
 public:
  explicit MedidorDePdu(std::size_t comando_maximo) : comando_maximo_(comando_maximo) {}
  // Lo que acaba de leer DCMTK. false si el comando en curso pasó del máximo; `datos` suma los
  // bytes de conjuntos de datos que había en lo leído.
  bool leer(const char* p, std::size_t n, std::size_t& datos) {
    while (n > 0) {
      std::uint64_t m = n;
      if (fase_ == Fase::cabecera_pdu) {
        m = std::min<std::uint64_t>(m, CABECERA_B - juntado_);
      } else if (fase_ == Fase::cabecera_pdv) {
        m = std::min<std::uint64_t>({m, CABECERA_B - juntado_, resto_pdu_});
      } else if (fase_ == Fase::valor_pdv) {
        m = std::min<std::uint64_t>({m, resto_pdv_, resto_pdu_});
      } else {
        m = std::min<std::uint64_t>(m, resto_pdu_);
      }
      auto k = static_cast<std::size_t>(m);
      if (fase_ == Fase::cabecera_pdu || fase_ == Fase::cabecera_pdv)
        std::memcpy(cabecera_ + juntado_, p, k);
      p += k;
      n -= k;
      if (fase_ != Fase::cabecera_pdu) resto_pdu_ -= k;
      switch (fase_) {
        case Fase::cabecera_pdu:
          juntado_ += k;
          if (juntado_ == CABECERA_B) terminar_pdu();
          break;
        case Fase::cabecera_pdv:
          juntado_ += k;
          if (juntado_ == CABECERA_B)
            terminar_pdv();
          else if (resto_pdu_ == 0)
            empezar(Fase::cabecera_pdu);  // un PDV que no cabe en su PDU: DCMTK la rechaza
          break;
        case Fase::valor_pdv:
          resto_pdv_ -= k;
          if (comando_) {
            comando_b_ += k;
            if (comando_b_ > comando_maximo_) return false;
          } else {
            datos += k;
          }
          if (resto_pdv_ == 0) terminar_valor();
          break;
        case Fase::cuerpo:
          if (resto_pdu_ == 0) empezar(Fase::cabecera_pdu);
          break;
      }
    }
    return true;
  }

 private:
  enum class Fase { cabecera_pdu, cuerpo, cabecera_pdv, valor_pdv };
  static constexpr std::uint8_t P_DATA_TF = 0x04;
  // Las dos cabeceras: la de una PDU (tipo, reservado, largo) y la de un PDV (largo, contexto,
  // control).
  static constexpr std::size_t CABECERA_B = 6;

  std::uint32_t largo32(std::size_t i) const {
    auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(cabecera_[k]); };
    return u(i) << 24 | u(i + 1) << 16 | u(i + 2) << 8 | u(i + 3);
  }
  void empezar(Fase f) {
    fase_ = f;
    juntado_ = 0;
  }
  void terminar_pdu() {
    resto_pdu_ = largo32(2);
    if (resto_pdu_ == 0)
      empezar(Fase::cabecera_pdu);
    else
      empezar(cabecera_[0] == P_DATA_TF ? Fase::cabecera_pdv : Fase::cuerpo);
  }
  void terminar_pdv() {
    // El largo cuenta el contexto y el control.
    std::uint32_t largo = largo32(0);
    resto_pdv_ = largo >= 2 ? largo - 2 : 0;
    comando_ = (cabecera_[5] & 0x01) != 0;
    ultimo_ = (cabecera_[5] & 0x02) != 0;
    if (resto_pdv_ == 0 || resto_pdu_ == 0)
      terminar_valor();
    else
      empezar(Fase::valor_pdv);
  }
  void terminar_valor() {
    if (comando_ && ultimo_) comando_b_ = 0;
    empezar(resto_pdu_ == 0 ? Fase::cabecera_pdu : Fase::cabecera_pdv);
  }

  std::size_t comando_maximo_;
  Fase fase_ = Fase::cabecera_pdu;
  unsigned char cabecera_[6] = {};
  std::size_t juntado_ = 0;
  std::uint64_t resto_pdu_ = 0;  // lo que falta de la PDU en curso
  std::uint64_t resto_pdv_ = 0;  // lo que falta del valor del PDV en curso
  bool comando_ = false, ultimo_ = false;
  std::uint64_t comando_b_ = 0;  // bytes del comando en curso
};

// La marca del hilo: con ella sabe si tiene el turno (ver OyenteDcmtk).
thread_local const void* _yo = nullptr;

// La conexión de DCMTK, que se borra de la lista del oyente antes de cerrarse. Se crea y se usa
// en un solo hilo: el que la tomó. Trae lo que ya se leyó del pedido de asociación y lo entrega
// antes de leer del socket.
//
// Los plazos de lectura los cuenta ella. DCMTK pregunta antes de casi cada lectura si llegan
// datos dentro del plazo que queda, y lo hace con un poll: decenas por instancia, con el emisor
// esperando. Aquí la pregunta solo anota el plazo; la lectura espera en el socket hasta que se
// vence, y entonces falla como una conexión cortada. Cómo espera el socket lo decide cada sistema
// (enchufe::leer_con_espera).
class ConexionDcmtk : public DcmTCPConnection {
 public:
  ConexionDcmtk(DcmNativeSocketType s, OyenteDcmtk* o, const ParametrosOyente& p, std::string leido)
      : DcmTCPConnection(s),
        oyente_(o),
        socket_(s),
        retener_hasta_(std::chrono::steady_clock::now() + RETENER_TURNO),
        plazo_(std::chrono::steady_clock::now() + p.acse),
        leido_(std::move(leido)),
        escritura_(p.escritura),
        medidor_(p.comando_maximo),
        con_imagenes_(ahora_ns()) {}
  ~ConexionDcmtk() override;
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
  // Desde ahora cada lectura da el fin de la conexión sin esperar al equipo: al cortar una
  // asociación, DCMTK manda el A-ABORT y se queda leyendo hasta que el otro lado cierre.
  void no_esperar_mas() { sin_esperar_ = true; }
  // Desde cuándo espera datos del equipo sin que llegue nada (reloj steady, en ns desde su
  // época); 0 si no está esperando. Lo lee otro hilo.
  std::int64_t callada_desde() const { return callada_desde_.load(std::memory_order_relaxed); }
  // La última vez que mandó imágenes (en la misma escala): al empezar, al guardar una instancia y
  // cada AVANCE_B bytes de un conjunto de datos. Lo lee otro hilo.
  std::int64_t con_imagenes_desde() const { return con_imagenes_.load(std::memory_order_relaxed); }
  void mando_imagenes() { con_imagenes_.store(ahora_ns(), std::memory_order_relaxed); }
  // Por qué terminó, si la cortó esta conexión por lo que hacía el equipo.
  std::optional<MotivoDeCorte> corte() const {
    if (escritura_vencida_) return MotivoDeCorte::no_lee;
    if (comando_enorme_) return MotivoDeCorte::comando_enorme;
    return std::nullopt;
  }
  // Desde otro hilo (al apagar, al ceder el lugar), con el socket todavía abierto: la lectura que
  // espera, o la próxima, da el fin de la conexión.
  void cortar() {
    cortada_ = true;
    enchufe::cortar(socket_);
  }
  void cortar_lectura() {
    cortada_ = true;
    enchufe::cortar_lectura(socket_);
  }

 private:
  // Con el turno, antes de una lectura que tendría que esperar: vuelve cuando hay algo para leer
  // o después de pasar el turno, apenas llega otra conexión, pasado RETENER_TURNO o si no se
  // puede esperar a los dos a la vez.
  void esperar_con_el_turno();
  ssize_t leer_del_socket(void* buf, size_t nbyte);
  ssize_t leer(void* buf, size_t nbyte);
  ssize_t escribir(const void* buf, std::size_t n);
  static std::int64_t ahora_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Bytes de datos que, juntos, cuentan como haber mandado imágenes: por debajo de unos pocos
  // bytes por segundo durante SIN_IMAGENES_S no se llega.
  static constexpr std::size_t AVANCE_B = 1024;

  OyenteDcmtk* oyente_;
  DcmNativeSocketType socket_;
  std::chrono::steady_clock::time_point retener_hasta_;
  std::chrono::steady_clock::time_point plazo_;  // hasta cuándo puede esperar la lectura
  std::string leido_;                            // lo ya leído del pedido, que DCMTK lee primero
  std::size_t entregado_ = 0;                    // cuánto de eso ya leyó
  bool juntando_ = false;
  bool sin_esperar_ = false;
  std::string juntado_;
  std::atomic<std::int64_t> callada_desde_{0};
  std::atomic<bool> cortada_{false};
  int espera_s_ = -1;  // la espera puesta en el socket, en segundos; -1: la de DCMTK
  std::chrono::milliseconds escritura_;
  bool escritura_vencida_ = false;  // desde entonces no se escribe más: ni el A-ABORT
  MedidorDePdu medidor_;
  bool comando_enorme_ = false;
  std::size_t datos_sin_contar_ = 0;
  std::atomic<std::int64_t> con_imagenes_;
};

class Capa : public DcmTransportLayer {
 public:
  explicit Capa(OyenteDcmtk* o) : oyente_(o) {}
  DcmTransportConnection* createConnection(DcmNativeSocketType s, OFBool seguro) override;

 private:
  OyenteDcmtk* oyente_;
};

// La conexión que atiende este hilo: la crea y la usa solo él.
thread_local ConexionDcmtk* _mi_conexion = nullptr;
// La conexión que este hilo le está dando a DCMTK (ver atender_pedido).
thread_local Pendiente* _entrante = nullptr;

// Lo que DCMTK escriba mientras vive sale de una vez al final (ver ConexionDcmtk::juntar).
class Juntar {
 public:
  Juntar() : c_(_mi_conexion) {
    if (c_) c_->juntar();
  }
  ~Juntar() { (void)soltar(); }
  bool soltar() {
    ConexionDcmtk* c = std::exchange(c_, nullptr);
    return c == nullptr || c->soltar_lo_juntado();
  }

 private:
  ConexionDcmtk* c_;
};

// DCMTK toma de dcmExternalSocketHandle, uno solo en el proceso, la conexión que le da quien
// recibe un pedido, y lo mira también al abrir un puerto: se usa de a uno.
std::mutex& _socket_externo() {
  static std::mutex m;
  return m;
}

// El oyente. Vive lo que el último de sus hilos: un hilo que sigue ocupado al apagar (un análisis
// largo) lo mantiene hasta terminar.
class OyenteDcmtk : public std::enable_shared_from_this<OyenteDcmtk> {
 public:
  OyenteDcmtk(ParametrosOyente p, std::shared_ptr<Manejador> m)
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

  ~OyenteDcmtk() { apagar(); }

  void abrir() {
    // Sin DNS inverso: cada conexión lo pagaría, y solo se muestra la dirección.
    dcmDisableGethostbyaddr.set(OFTrue);
    // El diccionario se carga de un archivo la primera vez que se usa (unos 15 ms): que no lo
    // pague la primera instancia.
    (void)dcmDataDict.isDictionaryLoaded();
    OFCondition c;
    {
      std::lock_guard g(_socket_externo());
      c = ASC_initializeNetwork(NET_ACCEPTOR, p_.puerto, static_cast<int>(p_.acse.count()), &red_);
    }
    if (c.bad()) {
      std::string texto = c.text();
      const std::string prefijo = "TCP Initialization Error: ";
      if (texto.rfind(prefijo, 0) == 0) texto = texto.substr(prefijo.size());
      red_ = nullptr;
      throw ErrorDePuerto(texto);
    }
    c = ASC_setTransportLayer(red_, &capa_, 0);
    escucha_ = DUL_networkSocket(red_->network);
    if (c.bad() || !enchufe::poner_sin_bloqueo(escucha_, true)) {
      std::string texto = c.bad() ? std::string(c.text()) : "no se pudo preparar el puerto";
      ASC_dropNetwork(&red_);
      throw ErrorDePuerto(texto);
    }
    reserva_ = std::make_unique<Reserva>(p_.spool, [this] { return nombre_temporal(); });
    vigia_ = std::thread([this] { vigilar(); });
  }

  void apagar() {
    std::call_once(apagado_, [this] {
      {
        std::lock_guard g(mx_);
        parando_ = true;
        for (auto [s, c] : conexiones_) c->cortar();
        cv_.notify_all();
        cv_repuesto_.notify_all();
      }
      // Quien espera en el puerto se despierta ya, sin esperar PUERTA_MS, donde se puede.
      if (red_) enchufe::despertar_la_escucha(escucha_);
      if (vigia_.joinable()) vigia_.join();
      {
        // Sin nadie con el turno, nadie más toca las conexiones que esperaban.
        std::lock_guard g(mx_);
        if (dueno_.load() == nullptr) cerrar_pendientes();
      }
      if (reserva_) reserva_->parar();
      if (red_) {
        std::lock_guard g(_socket_externo());
        ASC_dropNetwork(&red_);
      }
    });
  }

  // Desde createConnection, en el hilo que le da a DCMTK la conexión `p`: desde ahora el socket
  // es de la conexión de DCMTK.
  DcmTransportConnection* crear_conexion(Pendiente& p) {
    DcmNativeSocketType s = std::exchange(p.s, DCMNET_INVALID_SOCKET);
    enchufe::poner_sin_demora(s);
    _mi_conexion = new ConexionDcmtk(s, this, p_, std::move(p.bytes));
    std::lock_guard g(mx_);
    conexiones_.emplace(s, _mi_conexion);
    if (parando_) _mi_conexion->cortar();
    return _mi_conexion;
  }

  // Solo si sigue siendo de `c`: cerrado, su número puede ser ya de otra conexión.
  void olvidar(DcmNativeSocketType s, const ConexionDcmtk* c) {
    std::lock_guard g(mx_);
    auto it = conexiones_.find(s);
    if (it != conexiones_.end() && it->second == c) conexiones_.erase(it);
  }

  DcmNativeSocketType escucha() const { return escucha_; }
  bool tengo_turno() const { return dueno_.load(std::memory_order_relaxed) == _yo; }

  // Si este hilo tiene el turno, se lo pasa a un hilo de repuesto, o al vigía para que cree uno.
  void soltar_turno() {
    bool a_repuesto = false;
    {
      std::lock_guard g(mx_);
      if (dueno_.load() != _yo) return;
      dueno_ = nullptr;
      sirviendo_ = false;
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

  // Una asociación con su lugar tomado, para poder cedérselo a otra si se queda callada.
  struct Lugar {
    ConexionDcmtk* conexion;
    std::string par;
    std::string ae;
    bool cedido = false;
  };
  using Lugares = std::list<Lugar>;

  // Conexiones que esperan su pedido, a lo sumo: una más cierra la que espera hace más tiempo
  // sin haberlo terminado. Un pedido ya entero no se cierra: se contesta.
  int max_pendientes() const { return std::max(p_.max_pendientes, 1); }
  // Hay lugar para una conexión más: si no, el puerto no se mira y las que llegan esperan en la
  // cola del sistema.
  bool cabe_otra() const {
    return static_cast<int>(pendientes_.size()) < max_pendientes() ||
           std::any_of(pendientes_.begin(), pendientes_.end(),
                       [](const Pendiente& p) { return !p.completa; });
  }
  int max_hilos() const { return 2 * p_.max_asociaciones; }
  static constexpr std::size_t PENDIENTE_MAXIMO_B = 16u << 20;

  // Hilos libres que se guardan. Uno solo no alcanza con un equipo que abre una asociación por
  // imagen: el hilo que terminó todavía espera que el equipo cierre la conexión cuando ya llega
  // la siguiente, y el que la acepta no encuentra a quién pasarle el turno.
  static constexpr int MAX_REPUESTOS = 2;

  template <class F>
  void avisar(F&& f) {
    try {
      f();
    } catch (...) {
      // Un fallo del manejador no puede tumbar la asociación ni el oyente.
      anotar_inesperado("falló el manejador");
    }
  }

  // Espera a los hilos que terminan, crea el que falta cuando el turno quedó libre sin nadie de
  // repuesto, y le quita el turno a quien lo retiene ocupado con su conexión (el turno solo se
  // suelta al esperar a la red, y una conexión puede estar ocupada sin esperarla: analizando
  // una instancia, escribiéndola). Al apagar espera a los hilos hasta APAGAR_MS.
  void vigilar() {
    std::unique_lock l(mx_);
    for (;;) {
      recoger_terminados();
      if (parando_) {
        esperar_al_apagar(l);
        return;
      }
      if (sirviendo_ && std::chrono::steady_clock::now() >= sirviendo_desde_ + RETENER_TURNO) {
        dueno_ = nullptr;
        sirviendo_ = false;
      }
      if (dueno_.load() == nullptr) {
        if (repuestos_ > 0) {
          cv_repuesto_.notify_one();
        } else if (static_cast<int>(hilos_.size()) < max_hilos()) {
          hilos_.emplace_back();
          Hilo& h = hilos_.back();
          try {
            // El hilo tiene el turno desde antes de empezar.
            dueno_ = &h;
            h.t = std::thread([yo = shared_from_this(), &h] { yo->trabajar(h); });
          } catch (const std::system_error& e) {
            // Sin hilo nuevo la conexión espera en la cola de aceptación: se vuelve a intentar.
            log().debug(std::string("  receptor: no se pudo crear un hilo: ") + e.what());
            dueno_ = nullptr;
            hilos_.pop_back();
            cv_.wait_for(l, std::chrono::seconds(1));
          }
          continue;
        }
      }
      auto ahora = std::chrono::steady_clock::now();
      if (sirviendo_) {
        cv_.wait_until(l, sirviendo_desde_ + RETENER_TURNO);
      } else if (ahora < sirviendo_desde_ + DESPIERTO_S) {
        // Hace poco alguien se quedó con su conexión: lo más probable es que vuelva a pasar
        // enseguida (una asociación por imagen), y así nadie tiene que despertar al vigía.
        cv_.wait_for(l, VIGIA_MS);
      } else {
        // Sin asociaciones: hasta que alguien avise, también quien empiece a servir.
        vigia_dormido_ = true;
        cv_.wait(l);
        vigia_dormido_ = false;
      }
    }
  }

  // Con mx_.
  void recoger_terminados() {
    for (auto it = hilos_.begin(); it != hilos_.end();) {
      if (it->terminado && it->t.joinable()) {
        it->t.join();
        it = hilos_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Los hilos que siguen ocupados después de APAGAR_MS (uno atascado en una instancia que no se
  // termina de analizar) siguen solos: al terminar sueltan lo último del oyente. Con mx_.
  void esperar_al_apagar(std::unique_lock<std::mutex>& l) {
    auto limite = std::chrono::steady_clock::now() + APAGAR_MS;
    auto todos = [this] {
      return std::all_of(hilos_.begin(), hilos_.end(), [](const Hilo& h) { return h.terminado; });
    };
    while (!todos() && cv_.wait_until(l, limite) != std::cv_status::timeout) {
    }
    recoger_terminados();
    for (auto& h : hilos_)
      if (h.t.joinable()) h.t.detach();
  }

  void trabajar(Hilo& yo) {
    _yo = &yo;
    try {
      while (portero() && volver_al_turno()) {
      }
    } catch (...) {
      anotar_inesperado("un hilo del puerto terminó");
    }
    std::lock_guard g(mx_);
    if (dueno_.load() == &yo) {
      dueno_ = nullptr;
      sirviendo_ = false;
      cv_repuesto_.notify_one();
    }
    yo.terminado = true;
    cv_.notify_all();
  }

  // Con el turno: acepta conexiones, lee sus pedidos sin esperar en ninguna, cierra las que se
  // pasan del plazo o mandan algo que no es un pedido, y atiende la primera que termina el suyo.
  // false si se está apagando.
  bool portero() {
    for (;;) {
      if (parando()) {
        cerrar_pendientes();
        return false;
      }
      auto lista = std::find_if(pendientes_.begin(), pendientes_.end(),
                                [](const Pendiente& p) { return p.completa; });
      if (lista != pendientes_.end()) {
        Pendiente p = std::move(*lista);
        pendientes_.erase(lista);
        empezar_a_servir();
        atender_pedido(p);
        return true;
      }
      mirar_la_puerta();
    }
  }

  // Este hilo se queda con una conexión. Conserva el turno si no espera nadie más (un equipo que
  // abre una asociación por imagen es atendido por el mismo hilo); si esperan otras, lo pasa ya.
  void empezar_a_servir() {
    bool a_repuesto = false, pasar = false, despertar = false;
    {
      std::lock_guard g(mx_);
      if (dueno_.load() != _yo) return;
      if (pendientes_.empty()) {
        sirviendo_ = true;
        sirviendo_desde_ = std::chrono::steady_clock::now();
        despertar = vigia_dormido_;
      } else {
        dueno_ = nullptr;
        a_repuesto = repuestos_ > 0;
        pasar = true;
      }
    }
    if (despertar) cv_.notify_one();
    if (pasar) (a_repuesto ? cv_repuesto_ : cv_).notify_one();
  }

  // Espera en el puerto y en las conexiones pendientes, hasta PUERTA_MS o el primer plazo que
  // vence, y hace lo que haya: leer, cerrar, aceptar.
  void mirar_la_puerta() {
    auto ahora = std::chrono::steady_clock::now();
    auto espera = enchufe::PUERTA_MS;
    const bool puerta = cabe_otra();
    const std::size_t primera = puerta ? 1 : 0;
    std::vector<Sondeo> fds(primera + pendientes_.size());
    if (puerta) fds[0].s = escucha_;
    std::size_t i = primera;
    for (const auto& p : pendientes_) {
      fds[i++].s = p.s;
      auto falta = std::chrono::ceil<std::chrono::milliseconds>(p.hasta - ahora);
      espera = std::clamp(falta, std::chrono::milliseconds(0), espera);
    }
    if (enchufe::sondear(fds.data(), fds.size(), static_cast<int>(espera.count())) < 0) {
      if (!no_habia_nada()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    ahora = std::chrono::steady_clock::now();
    i = primera;
    for (auto it = pendientes_.begin(); it != pendientes_.end(); ++i) {
      std::optional<SinAsociacion> cierre;
      if (fds[i].listo) cierre = leer_pedido(*it);
      if (!cierre && !it->completa && ahora >= it->hasta) cierre = SinAsociacion::callada;
      if (!cierre) {
        ++it;
        continue;
      }
      cerrar_socket(it->s);
      avisar([&] { manejador_->al_cerrar_sin_asociacion(it->par, *cierre); });
      it = pendientes_.erase(it);
    }
    if (puerta && fds[0].listo) aceptar();
    acotar_lo_pendiente();
  }

  // Lo que guardan entre todas las conexiones pendientes: un pedido de verdad ocupa unos pocos KB,
  // pero cada uno puede decir que mide hasta el límite de DCMTK (1 MB). Si se pasa, se cierran las
  // que más guardan sin haber terminado.
  void acotar_lo_pendiente() {
    std::size_t total = 0;
    for (const auto& p : pendientes_) total += p.bytes.size();
    while (total > PENDIENTE_MAXIMO_B) {
      auto mayor = pendientes_.end();
      for (auto it = pendientes_.begin(); it != pendientes_.end(); ++it)
        if (!it->completa && (mayor == pendientes_.end() || it->bytes.size() > mayor->bytes.size()))
          mayor = it;
      if (mayor == pendientes_.end()) return;
      total -= mayor->bytes.size();
      cerrar_socket(mayor->s);
      avisar([&] { manejador_->al_cerrar_sin_asociacion(mayor->par, SinAsociacion::desplazada); });
      pendientes_.erase(mayor);
    }
  }

  // Lee lo que haya del pedido de `p`; sin `sin_esperar`, el sondeo ya dijo que hay algo. El
  // motivo si hay que cerrarla.
  std::optional<SinAsociacion> leer_pedido(Pendiente& p, bool sin_esperar = false) {
    char buf[16 * 1024];
    long k = enchufe::recibir(p.s, buf, sizeof buf, sin_esperar);
    if (k < 0 && no_habia_nada()) return std::nullopt;
    if (k <= 0) return p.bytes.empty() ? SinAsociacion::cerrada : SinAsociacion::a_medias;
    p.bytes.append(buf, static_cast<std::size_t>(k));
    switch (mirar_comienzo(p.bytes, dcmAssociatePDUSizeLimit.get())) {
      case Comienzo::falta:
        return std::nullopt;
      case Comienzo::pedido:
        p.completa = true;
        return std::nullopt;
      case Comienzo::http:
        return SinAsociacion::http;
      case Comienzo::tls:
        return SinAsociacion::tls;
      case Comienzo::enorme:
        return SinAsociacion::enorme;
      case Comienzo::ajeno:
        break;
    }
    return SinAsociacion::ajena;
  }

  // Una conexión por vez: si hay más, el sondeo siguiente vuelve enseguida.
  void aceptar() {
    std::string par;
    DcmNativeSocketType s = enchufe::aceptar_socket(escucha_, par);
    if (s == DCMNET_INVALID_SOCKET) {
      // Sin descriptores libres, por ejemplo: que no se vuelva a intentar en un bucle.
      if (!enchufe::fallo_de_la_conexion() && !parando())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    if (static_cast<int>(pendientes_.size()) >= max_pendientes()) {
      // Solo se mira el puerto si hay una así (cabe_otra).
      auto vieja = std::find_if(pendientes_.begin(), pendientes_.end(),
                                [](const Pendiente& p) { return !p.completa; });
      if (vieja != pendientes_.end()) {
        cerrar_socket(vieja->s);
        avisar(
            [&] { manejador_->al_cerrar_sin_asociacion(vieja->par, SinAsociacion::desplazada); });
        pendientes_.erase(vieja);
      }
    }
    auto plazo = std::min(p_.pedido, p_.acse);
    pendientes_.push_back({s, std::move(par), std::chrono::steady_clock::now() + plazo, {}, false});
    avisar([&] { manejador_->al_conectar(); });
    // El equipo suele mandar el pedido junto con la conexión: se lee ya, sin otro sondeo, donde
    // se puede leer sin esperar.
    if (!enchufe::lee_sin_esperar()) return;
    Pendiente& nueva = pendientes_.back();
    if (auto cierre = leer_pedido(nueva, true)) {
      cerrar_socket(nueva.s);
      avisar([&] { manejador_->al_cerrar_sin_asociacion(nueva.par, *cierre); });
      pendientes_.pop_back();
    }
  }

  // Con el turno, o al apagar sin nadie que lo tenga.
  void cerrar_pendientes() {
    for (auto& p : pendientes_) cerrar_socket(p.s);
    pendientes_.clear();
  }

  // Al terminar una asociación el hilo no termina: si conservó el turno, vuelve a la puerta; si
  // no, vuelve a tomarlo si está libre, o queda de repuesto (a lo sumo MAX_REPUESTOS) hasta que
  // se libere. Así un equipo que abre una asociación por imagen no crea y destruye un hilo por
  // imagen, que además traba la memoria del proceso mientras las demás asociaciones copian datos.
  // false: el hilo termina.
  bool volver_al_turno() {
    std::unique_lock l(mx_);
    if (parando_) return false;
    if (dueno_.load() == _yo) {
      sirviendo_ = false;
      return true;
    }
    if (dueno_.load() != nullptr && repuestos_ >= MAX_REPUESTOS) return false;
    if (dueno_.load() != nullptr) {
      ++repuestos_;
      cv_repuesto_.wait(l, [this] { return dueno_.load() == nullptr || parando_; });
      --repuestos_;
      if (parando_) return false;
    }
    dueno_ = _yo;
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

  // Le da a DCMTK la conexión con su pedido ya leído entero: lo lee de memoria, sin esperar, y
  // sigue con ella en este hilo.
  void atender_pedido(Pendiente& p) {
    T_ASC_Association* a = nullptr;
    OFCondition c = EC_Normal;
    {
      std::lock_guard g(_socket_externo());
      _entrante = &p;
      dcmExternalSocketHandle.set(p.s);
      c = ASC_receiveAssociation(red_, &a, pdu_, nullptr, nullptr, OFFalse, DUL_NOBLOCK, 1);
      dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
      _entrante = nullptr;
    }
    if (p.s != DCMNET_INVALID_SOCKET) {
      // DCMTK no llegó a crear la conexión: 3.6.7 ya liberó la asociación DUL y deja el puntero
      // colgando; el socket sigue siendo nuestro.
      if (a) {
        a->DULassociation = nullptr;
        ASC_destroyAssociation(&a);
      }
      cerrar_socket(p.s);
      avisar([&] { manejador_->al_cerrar_sin_asociacion(p.par, SinAsociacion::ilegible); });
      return;
    }
    try {
      if (c.good())
        atender(a, p.par);
      else
        avisar([&] { manejador_->al_cerrar_sin_asociacion(p.par, SinAsociacion::ilegible); });
    } catch (...) {
      anotar_inesperado("la asociación terminó");
    }
    soltar(a);
  }

  void rechazar(T_ASC_Association* a, Rechazo r, T_ASC_RejectParametersResult resultado,
                T_ASC_RejectParametersSource fuente, T_ASC_RejectParametersReason motivo) {
    // Se anota antes de contestar: el equipo puede irse apenas oye el rechazo, y quien lo mire
    // desde fuera (un técnico, una prueba) debe encontrarlo ya en el log.
    avisar([&] { manejador_->al_rechazar(r); });
    T_ASC_RejectParameters rp{resultado, fuente, motivo};
    ASC_rejectAssociation(a, &rp);
  }

  // Toma un lugar para la asociación de esta conexión. Si no queda ninguno, cede el suyo una
  // asociación que espera a su equipo hace más de `callada`, o que no mandó imágenes en
  // `sin_imagenes` (solo ecos, o datos de a unos pocos bytes): de esas, la que mandó imágenes
  // hace más tiempo. Se le corta la lectura, y su hilo la aborta y suelta el lugar. nullopt si no
  // hubo lugar.
  std::optional<Lugares::iterator> tomar_lugar(const std::string& par, const std::string& ae,
                                               std::optional<Cesion>& cesion) {
    std::lock_guard g(mx_);
    if (static_cast<int>(lugares_.size()) - cediendo_ >= p_.max_asociaciones) {
      using std::chrono::nanoseconds;
      auto ahora = std::chrono::duration_cast<nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
      auto hace = [&](auto d) {
        return ahora - std::chrono::duration_cast<nanoseconds>(d).count();
      };
      const std::int64_t limite_callada = hace(p_.callada);
      const std::int64_t limite_imagenes = hace(p_.sin_imagenes);
      Lugar* mas = nullptr;
      for (auto& l : lugares_) {
        if (l.cedido) continue;
        std::int64_t callada = l.conexion->callada_desde();
        std::int64_t imagenes = l.conexion->con_imagenes_desde();
        if ((callada == 0 || callada > limite_callada) && imagenes > limite_imagenes) continue;
        if (!mas || imagenes < mas->conexion->con_imagenes_desde()) mas = &l;
      }
      if (!mas) return std::nullopt;
      mas->cedido = true;
      ++cediendo_;
      std::int64_t imagenes = mas->conexion->con_imagenes_desde();
      bool sin_imagenes = imagenes <= limite_imagenes;
      std::int64_t desde = sin_imagenes ? imagenes : mas->conexion->callada_desde();
      auto tiempo = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds(ahora - desde));
      cesion = Cesion{mas->par, mas->ae, tiempo, sin_imagenes};
      mas->conexion->cortar_lectura();
    }
    return lugares_.insert(lugares_.end(), Lugar{_mi_conexion, par, ae});
  }

  void soltar_lugar(Lugares::iterator l) {
    std::lock_guard g(mx_);
    if (l->cedido) --cediendo_;
    lugares_.erase(l);
  }

  bool fue_cedido(Lugares::iterator l) {
    std::lock_guard g(mx_);
    return l->cedido;
  }

  void atender(T_ASC_Association* a, const std::string& par_texto) {
    T_ASC_Parameters* par = a->params;
    Rechazo r{par_texto, par->DULparams.callingAPTitle, par->DULparams.calledAPTitle, {}};
    std::optional<Cesion> cesion;
    auto lugar = tomar_lugar(par_texto, r.ae_llamante, cesion);
    if (cesion) avisar([&] { manejador_->al_ceder(*cesion); });
    if (!lugar) {
      r.motivo = "estaban ocupados los " + std::to_string(p_.max_asociaciones) +
                 " lugares, por asociaciones que no están calladas";
      rechazar(a, r, ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
               ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED);
      return;
    }
    struct Suelta {
      OyenteDcmtk* o;
      Lugares::iterator l;
      ~Suelta() { o->soltar_lugar(l); }
    } suelta{this, *lugar};

    char contexto[256] = {};
    if (ASC_getApplicationContextName(par, contexto, sizeof contexto).bad() ||
        std::strcmp(contexto, UID_StandardApplicationContext) != 0) {
      r.motivo = "contexto de aplicación desconocido «" + std::string(contexto) + "»";
      rechazar(a, r, ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
               ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED);
      return;
    }
    ASC_setAPTitles(par, nullptr, nullptr, p_.ae_title.c_str());
    // Gana nuestro orden: de lo que propone el equipo se acepta lo primero de nuestra lista.
    OFCondition c = ASC_acceptContextsWithPreferredTransferSyntaxes(
        par, clases_c_.data(), static_cast<int>(clases_c_.size()), sintaxis_c_.data(),
        static_cast<int>(sintaxis_c_.size()));
    if (c.bad()) {
      r.motivo = std::string("no se pudo negociar: ") + c.text();
      rechazar(a, r, ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON);
      return;
    }
    Negociacion n;
    n.par = par_texto;
    n.ae_llamante = r.ae_llamante;
    n.ae_llamado = r.ae_llamado;
    int total = ASC_countPresentationContexts(par);
    for (int i = 0; i < total; ++i) {
      T_ASC_PresentationContext pc;
      if (ASC_getPresentationContext(par, i, &pc).bad()) {
        n.contextos_legibles = false;
        break;
      }
      if (pc.resultReason == ASC_P_ACCEPTANCE)
        n.aceptados.push_back({pc.abstractSyntax, pc.acceptedTransferSyntax});
      else
        n.rechazados.push_back({pc.abstractSyntax, static_cast<int>(pc.resultReason)});
    }
    // Como con el rechazo: lo acordado queda anotado antes de que el equipo lo sepa.
    avisar([&] { manejador_->al_aceptar(n); });
    if (ASC_acknowledgeAssociation(a).bad()) {
      if (!parando()) avisar_fin(*lugar);
      return;
    }
    dialogar(a, *lugar);
  }

  // Corta la asociación: manda el A-ABORT y suelta la conexión sin esperar a que el equipo cierre.
  static void abortar(T_ASC_Association* a) {
    if (_mi_conexion) _mi_conexion->no_esperar_mas();
    ASC_abortAssociation(a);
  }

  void dialogar(T_ASC_Association* a, Lugares::iterator lugar) {
    for (;;) {
      T_DIMSE_Message m;
      T_ASC_PresentationContextID id = 0;
      OFCondition c = DIMSE_receiveCommand(a, DIMSE_NONBLOCKING, static_cast<int>(p_.red.count()),
                                           &id, &m, nullptr);
      if (c.good()) {
        if (m.CommandField == DIMSE_C_ECHO_RQ) {
          Juntar juntar;
          c = DIMSE_sendEchoResponse(a, id, &m.msg.CEchoRQ, STATUS_Success, nullptr);
          if (!juntar.soltar() && c.good()) c = DIMSE_SENDFAILED;
        } else if (m.CommandField == DIMSE_C_STORE_RQ) {
          c = guardar(a, id, m.msg.CStoreRQ, lugar);
        } else {
          c = DIMSE_BADCOMMANDTYPE;
        }
        if (c.good()) continue;
      }
      if (c == DUL_PEERREQUESTEDRELEASE) {
        ASC_acknowledgeRelease(a);
        if (!parando()) avisar([&] { manejador_->al_terminar(); });
        return;
      }
      log().debug("  " + lugar->par + ": la asociación terminó: " + std::string(c.text()));
      // Un corte propio al apagar, o para ceder el lugar (ya avisado), no es un corte del equipo.
      if (!parando() && !fue_cedido(lugar)) avisar_fin(lugar);
      if (c != DUL_PEERABORTEDASSOCIATION) abortar(a);
      return;
    }
  }

  // Una asociación que terminó sin liberarse: la cortó el equipo, o esta conexión por lo que él
  // hacía.
  void avisar_fin(Lugares::iterator lugar) {
    std::optional<MotivoDeCorte> corte = _mi_conexion ? _mi_conexion->corte() : std::nullopt;
    if (corte)
      avisar([&] { manejador_->al_cortar({lugar->par, lugar->ae, *corte}); });
    else
      avisar([&] { manejador_->al_abortar(); });
  }

  std::string nombre_temporal() {
    auto n = contador_.fetch_add(1);
    return prefijo_temporal_ + std::to_string(n) + std::string(SUFIJO_TEMPORAL);
  }

  // Saca de la red el conjunto de datos que no se va a guardar, para poder contestar.
  OFCondition ignorar_datos(T_ASC_Association* a) {
    DIC_UL bytes = 0, pdvs = 0;
    return DIMSE_ignoreDataSet(a, DIMSE_NONBLOCKING, static_cast<int>(p_.dimse.count()), &bytes,
                               &pdvs);
  }

  // Recibe el conjunto de datos en `archivo`. Si el archivo no se pudo abrir o escribir, el
  // conjunto de datos se recibe igual (para contestar y para saber de qué estudio era) y el
  // manejador se entera. Tampoco se guarda lo que dejaría el disco de la cola con menos que su
  // piso libre.
  std::uint16_t recibir_a_archivo(T_ASC_Association* a, T_ASC_PresentationContextID id,
                                  const T_DIMSE_C_StoreRQ& pedido, const Remitente& de,
                                  ArchivoRecibido& archivo, OFCondition& red) {
    if (debajo_del_piso(p_.spool, p_.piso_libre)) {
      archivo.descartar();
      red = ignorar_datos(a);
      if (red.good()) avisar([&] { manejador_->al_no_guardar({std::nullopt, {}, p_.piso_libre}); });
      return ESTADO_SIN_RECURSOS;
    }
    T_ASC_PresentationContext pc;
    bool con_sintaxis = ASC_findAcceptedPresentationContext(a->params, id, &pc).good();
    Consumidor consumidor(archivo);
    FlujoAlArchivo flujo(&consumidor);
    if (!con_sintaxis || !escribir_meta(flujo, pedido, pc.acceptedTransferSyntax)) {
      archivo.descartar();
      red = ignorar_datos(a);
      return ESTADO_SIN_RECURSOS;
    }
    flujo.flush();
    consumidor.empezar_captura(pc.acceptedTransferSyntax);
    consumidor.vigilar_piso(p_.spool, p_.piso_libre);
    T_ASC_PresentationContextID id_datos = 0;
    red = DIMSE_receiveDataSetInFile(a, DIMSE_NONBLOCKING, static_cast<int>(p_.dimse.count()),
                                     &id_datos, &flujo, nullptr, nullptr);
    flujo.flush();
    // Lo que no llegó entero se descarta sin volcarlo: volcar puede llevar más que lo que apagar
    // espera a los hilos, con el disco ocupado.
    if (red.bad()) return ESTADO_SIN_RECURSOS;
    if (id_datos != id) {
      avisar([&] {
        manejador_->al_negar({de, ESTADO_NO_SE_ENTIENDE,
                              "el conjunto de datos llegó por otro contexto de presentación que "
                              "su pedido"});
      });
      return ESTADO_NO_SE_ENTIENDE;
    }
    bool escrito = consumidor.volcar();
    auto datos = consumidor.datos();
    if (!escrito || debajo_del_piso(p_.spool, p_.piso_libre)) {
      std::uint64_t piso = escrito || consumidor.bajo_el_piso() ? p_.piso_libre : 0;
      avisar([&] { manejador_->al_no_guardar({datos, archivo.error(), piso}); });
      return ESTADO_SIN_RECURSOS;
    }
    // Un hilo que sigue solo después de apagar no deja nada en la cola.
    if (parando()) return ESTADO_SIN_RECURSOS;
    std::uint16_t estado = ESTADO_SIN_RECURSOS;
    avisar([&] { estado = manejador_->al_recibir(archivo, datos, de); });
    return estado;
  }

  // Recibe una instancia y contesta. Lo que no se publicó se borra al salir.
  OFCondition guardar(T_ASC_Association* a, T_ASC_PresentationContextID id,
                      T_DIMSE_C_StoreRQ& pedido, Lugares::iterator lugar) {
    OFCondition red = EC_Normal;
    std::uint16_t estado = ESTADO_SIN_RECURSOS;
    try {
      const Remitente de{lugar->par, lugar->ae, pedido.AffectedSOPInstanceUID};
      ArchivoRecibido archivo = reserva_->tomar();
      estado = recibir_a_archivo(a, id, pedido, de, archivo, red);
    } catch (...) {
      anotar_inesperado("no se pudo recibir una instancia");
      estado = ESTADO_SIN_RECURSOS;
    }
    if (red.bad()) return red;
    if (estado == ESTADO_EXITO && _mi_conexion) _mi_conexion->mando_imagenes();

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
    Juntar juntar;
    OFCondition c = DIMSE_sendStoreResponse(a, id, &pedido, &r, nullptr);
    if (!juntar.soltar() && c.good()) c = DIMSE_SENDFAILED;
    return c;
  }

  ParametrosOyente p_;
  std::shared_ptr<Manejador> manejador_;
  Capa capa_;
  T_ASC_Network* red_ = nullptr;
  DcmNativeSocketType escucha_{};
  long pdu_ = ASC_MAXIMUMPDUSIZE;
  std::vector<std::string> clases_, sintaxis_;
  std::vector<const char*> clases_c_, sintaxis_c_;

  std::mutex mx_;                        // guarda lo que sigue
  std::condition_variable cv_;           // al vigía
  std::condition_variable cv_repuesto_;  // a los hilos de repuesto
  bool parando_ = false;
  // Quién tiene el turno de la puerta (la marca de su hilo); nullptr: libre. Se cambia con mx_;
  // cada hilo mira sin candado si es el suyo.
  std::atomic<const void*> dueno_{nullptr};
  bool sirviendo_ = false;  // quien tiene el turno lo conserva mientras atiende su conexión
  std::chrono::steady_clock::time_point sirviendo_desde_;
  bool vigia_dormido_ = false;  // el vigía espera sin plazo: quien empieza a servir lo despierta
  int repuestos_ = 0;           // hilos libres que esperan que se libere el turno
  std::list<Hilo> hilos_;
  // Las conexiones de DCMTK abiertas, por su socket: cada una se borra antes de cerrarlo o de
  // destruirse.
  std::map<DcmNativeSocketType, ConexionDcmtk*> conexiones_;
  Lugares lugares_;
  int cediendo_ = 0;  // lugares cedidos cuya asociación todavía no terminó

  // Solo del hilo con el turno (pasa de uno a otro con mx_).
  std::list<Pendiente> pendientes_;

  std::atomic<unsigned long long> contador_{0};
  const std::string prefijo_temporal_ =
      std::string(PREFIJO_TEMPORAL) + std::to_string(plataforma::id_de_proceso()) + "-";
  std::unique_ptr<Reserva> reserva_;
  std::thread vigia_;
  std::once_flag apagado_;
};

// Lo que recibe quien abre el oyente. Al apagar o destruirse apaga el oyente; el oyente mismo
// puede vivir un poco más en un hilo que siguió solo.
class AsaDelOyente : public Oyente {
 public:
  explicit AsaDelOyente(std::shared_ptr<OyenteDcmtk> o) : o_(std::move(o)) {}
  ~AsaDelOyente() override { o_->apagar(); }
  void apagar() override { o_->apagar(); }

 private:
  std::shared_ptr<OyenteDcmtk> o_;
};

ConexionDcmtk::~ConexionDcmtk() {
  if (_mi_conexion == this) _mi_conexion = nullptr;
  oyente_->olvidar(socket_, this);
}

ssize_t ConexionDcmtk::write(void* buf, size_t nbyte) {
  if (!juntando_) return escribir(buf, nbyte);
  juntado_.append(static_cast<const char*>(buf), nbyte);
  return static_cast<ssize_t>(nbyte);
}

ssize_t ConexionDcmtk::escribir(const void* buf, std::size_t n) {
  if (escritura_vencida_) return -1;
  return enchufe::escribir_con_plazo(*this, socket_, buf, n, escritura_, cortada_,
                                     escritura_vencida_);
}

bool ConexionDcmtk::soltar_lo_juntado() {
  juntando_ = false;
  bool ok = juntado_.empty() ||
            escribir(juntado_.data(), juntado_.size()) == static_cast<ssize_t>(juntado_.size());
  juntado_.clear();
  return ok;
}

OFBool ConexionDcmtk::networkDataAvailable(int timeout) {
  if (entregado_ < leido_.size()) return OFTrue;
  // Con el plazo ya vencido se mira de verdad, sin esperar.
  if (timeout <= 0) return DcmTCPConnection::networkDataAvailable(timeout);
  plazo_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  return OFTrue;
}

ssize_t ConexionDcmtk::read(void* buf, size_t nbyte) {
  if (comando_enorme_) return 0;
  ssize_t k = leer(buf, nbyte);
  if (k <= 0) return k;
  std::size_t datos = 0;
  if (!medidor_.leer(static_cast<const char*>(buf), static_cast<std::size_t>(k), datos)) {
    // Como si el equipo hubiera cerrado: DCMTK corta la asociación.
    comando_enorme_ = true;
    no_esperar_mas();
    return 0;
  }
  datos_sin_contar_ += datos;
  if (datos_sin_contar_ >= AVANCE_B) {
    datos_sin_contar_ = 0;
    mando_imagenes();
  }
  return k;
}

ssize_t ConexionDcmtk::leer(void* buf, size_t nbyte) {
  if (entregado_ < leido_.size()) {
    std::size_t n = std::min(nbyte, leido_.size() - entregado_);
    std::memcpy(buf, leido_.data() + entregado_, n);
    entregado_ += n;
    if (entregado_ == leido_.size()) {
      std::string().swap(leido_);
      entregado_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (sin_esperar_) return 0;
  if (oyente_->tengo_turno()) {
    // Casi siempre ya llegó lo que se lee: entonces no hace falta esperar a nadie.
    ssize_t k = 0;
    if (enchufe::leer_ya(socket_, buf, nbyte, k)) return k;
    esperar_con_el_turno();
  }
  // Mientras espera, la asociación está callada (ver OyenteDcmtk::tomar_lugar).
  callada_desde_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count(),
                       std::memory_order_relaxed);
  ssize_t k = leer_del_socket(buf, nbyte);
  callada_desde_.store(0, std::memory_order_relaxed);
  return k;
}

ssize_t ConexionDcmtk::leer_del_socket(void* buf, size_t nbyte) {
  return enchufe::leer_con_espera(*this, socket_, buf, nbyte, plazo_, espera_s_, cortada_);
}

void ConexionDcmtk::esperar_con_el_turno() {
  while (oyente_->tengo_turno()) {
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

void ConexionDcmtk::closeTransportConnection() {
  oyente_->olvidar(socket_, this);
  DcmTCPConnection::closeTransportConnection();
}

void ConexionDcmtk::close() {
  oyente_->olvidar(socket_, this);
  DcmTCPConnection::close();
}

DcmTransportConnection* Capa::createConnection(DcmNativeSocketType s, OFBool seguro) {
  if (seguro || _entrante == nullptr || _entrante->s != s) return nullptr;
  return oyente_->crear_conexion(*_entrante);
}

}  // namespace

std::unique_ptr<Oyente> abrir_oyente(const ParametrosOyente& parametros,
                                     std::shared_ptr<Manejador> manejador) {
  auto o = std::make_shared<OyenteDcmtk>(parametros, std::move(manejador));
  o->abrir();
  return std::make_unique<AsaDelOyente>(std::move(o));
}

}  // namespace zure
