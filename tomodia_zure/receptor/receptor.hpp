#pragma once

// El receptor DICOM: un destino de almacenamiento (Storage SCP) que guarda cada instancia tal
// como llegó, en la carpeta de su estudio dentro de la cola. La capa de red (DCMTK) vive solo en
// receptor_dcmtk*.cpp, detrás de `Manejador`; aquí no aparece ninguna cabecera suya.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/receptor/receptor_archivo.hpp"

namespace zure {

// Clases SOP que se ofrecen, una por contexto de presentación y en este orden.
inline constexpr std::array<std::string_view, 23> SOP_CLASSES = {
    "1.2.840.10008.1.1",               // Verification
    "1.2.840.10008.5.1.4.1.1.2",       // CT Image Storage
    "1.2.840.10008.5.1.4.1.1.2.1",     // Enhanced CT Image Storage
    "1.2.840.10008.5.1.4.1.1.2.2",     // Legacy Converted Enhanced CT Image Storage
    "1.2.840.10008.5.1.4.1.1.13.1.2",  // X-Ray 3D Craniofacial Image Storage
    "1.2.840.10008.5.1.4.1.1.13.1.1",  // X-Ray 3D Angiographic Image Storage
    "1.2.840.10008.5.1.4.1.1.1",       // Computed Radiography Image Storage
    "1.2.840.10008.5.1.4.1.1.1.1",     // Digital X-Ray Image Storage – For Presentation
    "1.2.840.10008.5.1.4.1.1.1.1.1",   // Digital X-Ray Image Storage – For Processing
    "1.2.840.10008.5.1.4.1.1.1.2",     // Digital Mammography X-Ray – For Presentation
    "1.2.840.10008.5.1.4.1.1.1.3",     // Digital Intra-Oral X-Ray – For Presentation
    "1.2.840.10008.5.1.4.1.1.1.3.1",   // Digital Intra-Oral X-Ray – For Processing
    "1.2.840.10008.5.1.4.1.1.7",       // Secondary Capture Image Storage
    "1.2.840.10008.5.1.4.1.1.7.1",     // Multi-frame Single Bit Secondary Capture
    "1.2.840.10008.5.1.4.1.1.7.2",     // Multi-frame Grayscale Byte Secondary Capture
    "1.2.840.10008.5.1.4.1.1.7.3",     // Multi-frame Grayscale Word Secondary Capture
    "1.2.840.10008.5.1.4.1.1.7.4",     // Multi-frame True Color Secondary Capture
    "1.2.840.10008.5.1.4.1.1.77.1.4",  // VL Photographic Image Storage
    "1.2.840.10008.5.1.4.1.1.77.1.1",  // VL Endoscopic Image Storage
    "1.2.840.10008.5.1.4.1.1.66",      // Raw Data Storage
    "1.2.840.10008.5.1.4.1.1.88.67",   // X-Ray Radiation Dose SR Storage
    "1.2.840.10008.5.1.4.1.1.104.1",   // Encapsulated PDF Storage
    "1.2.840.10008.5.1.4.1.1.481.1",   // RT Image Storage
};

// Nombres para la gente de diez de esas clases.
extern const std::map<std::string_view, std::string_view> NOMBRES_SOP;
// Nombre para mostrar de una clase SOP, o el UID mismo si no tiene.
std::string nombre_sop(std::string_view uid);

// Motivo de rechazo de un contexto de presentación, por el código de resultado de la
// aceptación de la asociación (1 a 4).
extern const std::map<int, std::string_view> MOTIVOS_RECHAZO;
inline constexpr std::string_view MOTIVO_DESCONOCIDO = "motivo desconocido";
std::string_view motivo_rechazo(int resultado);

// Sintaxis de transferencia aceptadas en cada contexto, por orden de preferencia: Explicit VR
// Little Endian, Implicit VR Little Endian y después todas las que conoce la capa de red, en
// su orden, salvo Explicit VR Big Endian.
std::vector<std::string> sintaxis_aceptadas();

// Parámetros del oyente.
inline constexpr std::uint32_t PDU_MAXIMO = 262144;
inline constexpr std::chrono::seconds ACSE_S{120};
inline constexpr std::chrono::seconds DIMSE_S{120};
inline constexpr std::chrono::seconds RED_S{600};
inline constexpr int MAX_ASOCIACIONES = 20;
// Lo que tiene una conexión para terminar de pedir su asociación; después se cierra.
inline constexpr std::chrono::seconds PEDIDO_S{10};
// Con todos los lugares ocupados, una asociación callada más que esto le cede el suyo a quien
// pide uno nuevo.
inline constexpr std::chrono::seconds CALLADA_S{60};
// Lo mismo con una asociación que en este tiempo no mandó imágenes (solo ecos, o datos de a unos
// pocos bytes por segundo), aunque no esté callada.
inline constexpr std::chrono::seconds SIN_IMAGENES_S{300};
// Una respuesta que no avanza en este tiempo (el equipo no lee lo que se le contesta) corta la
// asociación.
inline constexpr std::chrono::seconds ESCRITURA_S{30};
// Lo más grande que se acepta de un conjunto de comando (grupo 0000); uno de verdad tiene unos
// cientos de bytes.
inline constexpr std::size_t COMANDO_MAXIMO_B = 64 * 1024;
// Conexiones que esperan a la vez a terminar su pedido de asociación. Con más, se cierra la que
// espera hace más tiempo sin haberlo terminado: con muchas, una conexión nueva vive lo bastante
// para mandar su pedido aunque lleguen miles de conexiones vacías por segundo.
inline constexpr int MAX_PENDIENTES = 512;

// Estados DIMSE con que se contesta un C-STORE.
inline constexpr std::uint16_t ESTADO_EXITO = 0x0000;
inline constexpr std::uint16_t ESTADO_SIN_RECURSOS = 0xA700;    // no se pudo guardar
inline constexpr std::uint16_t ESTADO_NO_SE_ENTIENDE = 0xC000;  // no es un conjunto de datos

// Lo que el receptor toma de la cabecera de una instancia, como lo presenta el lector DICOM.
struct DatosDeInstancia {
  std::string estudio;                  // StudyInstanceUID recortado; vacío si falta
  std::string instancia;                // SOPInstanceUID recortado; vacío si falta
  std::optional<std::string> paciente;  // PatientName con sus "^"; nullopt si falta
  std::string modelo;                   // ManufacturerModelName recortado; vacío si falta
  // No vacío: el lector no acepta la instancia (anidada sin fondo, una cabecera más grande que su
  // tope, dañada, no DICOM) y dice por qué; lo demás queda vacío. Se contesta con un estado de
  // fallo y no se guarda.
  std::string rechazo;
  // Con la cabecera leída, el resto del conjunto no se puede leer (cortado o dañado): `rechazo`
  // dice por qué y lo demás está. Se contesta con un estado de fallo y se aparta, con un aviso.
  bool ilegible = false;
  // Sin StudyInstanceUID, lo que agrupa la instancia: PatientID y SeriesInstanceUID recortados.
  std::string id_paciente = {};
  std::string serie = {};
};
DatosDeInstancia datos_de_instancia(const LecturaDeCabecera& lectura);
// Lo mismo, con cómo terminó el conjunto entero.
DatosDeInstancia datos_de_instancia(const LecturaDeCabecera& lectura, const FinDelConjunto& fin);

// Donde se apartan las instancias ilegibles de un estudio que llegaron por la red: entre los
// descartados (se borran a los 30 días), en una carpeta propia del estudio.
std::filesystem::path carpeta_de_ilegibles(const std::filesystem::path& spool,
                                           const std::string& clave);

// Lo que la capa de red sabe de una asociación aceptada. `par` es el equipo del otro lado como
// "ip:puerto".
struct ContextoRechazado {
  std::string uid;    // clase SOP propuesta; vacío si no vino
  int resultado = 0;  // código de resultado; 0 si no vino
};
struct ContextoAceptado {
  std::string uid;       // clase SOP
  std::string sintaxis;  // sintaxis de transferencia acordada
};
struct Negociacion {
  std::string par;
  std::optional<std::string> ae_llamante;  // nullopt: no se pudo leer
  std::string ae_llamado;
  bool contextos_legibles = true;
  std::vector<ContextoAceptado> aceptados;
  std::vector<ContextoRechazado> rechazados;
};

// Un pedido de asociación que la capa de red rechazó, y por qué.
struct Rechazo {
  std::string par;
  std::string ae_llamante, ae_llamado;
  std::string motivo;
};

// Una conexión que se cerró sin llegar a asociarse, y por qué.
enum class SinAsociacion {
  cerrada,     // el equipo la cerró sin mandar nada
  a_medias,    // el equipo la cerró a mitad del pedido
  callada,     // no terminó el pedido dentro del plazo
  desplazada,  // había demasiadas conexiones esperando y era la más vieja
  http,        // lo que llegó es una petición HTTP
  tls,         // lo que llegó es el saludo de una conexión TLS
  ajena,       // lo que llegó no es un pedido de asociación
  enorme,      // el pedido dice ser más grande de lo que se acepta
  ilegible,    // el pedido no se entiende
};

// Una asociación que, callada o sin mandar imágenes, le cedió su lugar a otra cuando no quedaba
// ninguno.
struct Cesion {
  std::string par;
  std::string ae;
  std::chrono::seconds callada{0};  // cuánto llevaba callada, o sin mandar imágenes
  bool sin_imagenes = false;        // mandaba algo, pero no imágenes
};

// Una asociación que la capa de red cortó por lo que hacía el equipo.
enum class MotivoDeCorte {
  no_lee,          // no leía las respuestas: una escritura no avanzó en su plazo
  comando_enorme,  // mandó un conjunto de comando más grande que COMANDO_MAXIMO_B
};
struct Corte {
  std::string par;
  std::string ae;
  MotivoDeCorte motivo = MotivoDeCorte::no_lee;
};

// De quién viene una instancia: el equipo como "ip:puerto", su AE llamante (tal como vino) y la
// instancia SOP que nombra el pedido C-STORE.
struct Remitente {
  std::string par;
  std::string ae;
  std::string instancia;
};

// Una instancia que se contestó con un estado de rechazo (ESTADO_NO_SE_ENTIENDE o 0xA9xx), y
// por qué.
struct Negativa {
  Remitente de;
  std::uint16_t estado = 0;
  std::string motivo;
};

// Una instancia que llegó entera pero no se pudo guardar: lo que se sabe de ella (nullopt si ni
// eso se pudo leer) y el error del sistema.
struct FalloAlGuardar {
  std::optional<DatosDeInstancia> datos;
  std::error_code error;
  // No cero: no se guardó porque el disco de la cola quedaría con menos que esto libre.
  std::uint64_t piso = 0;
};

// Lo que la capa de red llama. Cada método corre en el hilo de su asociación, varios a la vez.
class Manejador {
 public:
  virtual ~Manejador() = default;
  // Se aceptó una conexión TCP.
  virtual void al_conectar() = 0;
  // La capa de red cerró una conexión que no llegó a pedir su asociación.
  virtual void al_cerrar_sin_asociacion(const std::string& par, SinAsociacion motivo) = 0;
  // Lo acordado, antes de contestarle al equipo.
  virtual void al_aceptar(const Negociacion& negociacion) = 0;
  // Un pedido de asociación rechazado, antes de contestarle al equipo.
  virtual void al_rechazar(const Rechazo& rechazo) = 0;
  // Una asociación aceptada terminó sin liberarse (la cortó el equipo, la red o un plazo).
  virtual void al_abortar() = 0;
  // Una asociación aceptada terminó bien: el equipo la liberó.
  virtual void al_terminar() {}
  // Una asociación callada se cortó para darle su lugar a otra.
  virtual void al_ceder(const Cesion& cesion) = 0;
  // La capa de red cortó una asociación por lo que hacía el equipo (en vez de al_abortar).
  virtual void al_cortar(const Corte& corte) = 0;
  // La instancia ya está entera y volcada a disco en `archivo`, todavía bajo su nombre temporal
  // en la raíz de la cola, que ningún recorrido toma por terminado. `datos` viene si la
  // capa de red ya leyó el comienzo al recibirla (con `rechazo` si el lector no la acepta: se
  // contesta ESTADO_NO_SE_ENTIENDE); si no, se leen del archivo. Devuelve el estado DIMSE; si no
  // es éxito, el temporal ya no debe quedar.
  virtual std::uint16_t al_recibir(ArchivoRecibido& archivo,
                                   const std::optional<DatosDeInstancia>& datos,
                                   const Remitente& de) = 0;
  // La capa de red no pudo escribir o volcar una instancia: la contesta con un fallo.
  virtual void al_no_guardar(const FalloAlGuardar& fallo) = 0;
  // Una instancia se contesta con un rechazo: la capa de red lo avisa de lo que rechaza ella
  // misma; al_recibir, de lo que rechaza él.
  virtual void al_negar(const Negativa& negativa) = 0;
};

// Prefijo y sufijo de los temporales que deja la recepción en la raíz de la cola.
inline constexpr std::string_view PREFIJO_TEMPORAL = ".recibiendo-";
inline constexpr std::string_view SUFIJO_TEMPORAL = ".tmp";

class ErrorDePuerto : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Un oyente corriendo. `apagar` vuelve en menos de un segundo aunque haya asociaciones abiertas,
// ociosas u ocupadas: se cortan sus conexiones, y una que sigue ocupada con su instancia termina
// sola después, sin guardarla. Se puede llamar varias veces; el destructor la llama.
class Oyente {
 public:
  virtual ~Oyente() = default;
  virtual void apagar() = 0;
};

struct ParametrosOyente {
  std::string ae_title;
  int puerto = 0;
  std::filesystem::path spool;  // donde van los temporales
  std::uint32_t pdu = PDU_MAXIMO;
  std::chrono::seconds acse = ACSE_S;
  std::chrono::seconds dimse = DIMSE_S;
  std::chrono::seconds red = RED_S;
  int max_asociaciones = MAX_ASOCIACIONES;
  std::chrono::seconds pedido = PEDIDO_S;
  std::chrono::seconds callada = CALLADA_S;
  std::chrono::seconds sin_imagenes = SIN_IMAGENES_S;
  std::chrono::milliseconds escritura = ESCRITURA_S;
  std::size_t comando_maximo = COMANDO_MAXIMO_B;
  int max_pendientes = MAX_PENDIENTES;
  // No se recibe una instancia si el disco de la cola quedaría con menos que esto libre; 0: sin
  // piso (solo el disco lleno).
  std::uint64_t piso_libre = 0;
};

// La capa de red: abre el puerto y atiende en segundo plano. Lanza ErrorDePuerto con el texto
// del sistema si el puerto no se puede abrir. No registra nada por su cuenta.
std::unique_ptr<Oyente> abrir_oyente(const ParametrosOyente& parametros,
                                     std::shared_ptr<Manejador> manejador);

// La segunda línea del aviso de un puerto que no abre: la causa y qué hacer.
std::string por_que_no_abre_el_puerto(int puerto, const plataforma::PuertoQueNoAbre& causa);

// El manejador de verdad: los efectos sobre EST, el log y la cola.
std::shared_ptr<Manejador> manejador_de_la_cola(const std::filesystem::path& spool,
                                                const std::string& ae_title = "");

// Arranca el receptor sobre la cola: borra los temporales huérfanos, abre el puerto y registra
// "escuchando en el puerto {puerto}". Si el puerto no se abre, registra las dos líneas de error
// y lanza ErrorDePuerto. `piso_libre` es el de ParametrosOyente; sin él, el piso de disco libre
// de toda escritura en la cola (LIBRE_MINIMO_BYTES).
std::unique_ptr<Oyente> arrancar_oyente(const std::string& ae_title, int puerto,
                                        const std::filesystem::path& spool,
                                        std::optional<std::uint64_t> piso_libre = std::nullopt);

// Borra de la raíz de la cola los temporales que dejó una recepción interrumpida. Devuelve
// cuántos borró.
int limpiar_temporales(const std::filesystem::path& spool);

}  // namespace zure
