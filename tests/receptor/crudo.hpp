#pragma once

// Un equipo DICOM escrito a mano, byte por byte, para mandarle al oyente lo que ningún emisor de
// verdad manda: pedidos de asociación retocados, comandos que no existen, asociaciones que se
// quedan calladas. Solo POSIX y sin gtest: lo usan las pruebas y la medición de entradas hostiles
// (bench/receptor).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crudo {

inline constexpr const char* CONTEXTO_DICOM = "1.2.840.10008.3.1.1.1";
inline constexpr const char* VERIFICACION = "1.2.840.10008.1.1";
inline constexpr const char* CT = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* IMPLICITA = "1.2.840.10008.1.2";
inline constexpr const char* EXPLICITA = "1.2.840.10008.1.2.1";
inline constexpr const char* DEFLATE = "1.2.840.10008.1.2.1.99";

struct Contexto {
  std::uint8_t id = 1;
  std::string clase;
  std::vector<std::string> sintaxis;
};

struct Pedido {
  std::string llamante = "HOSTIL";
  std::string llamado = "TOMODIA";
  std::string contexto_aplicacion = CONTEXTO_DICOM;
  std::vector<Contexto> contextos = {{1, VERIFICACION, {IMPLICITA}}};
};

// Las PDU tal como van por la red.
std::string pedido_de_asociacion(const Pedido& p);
std::string liberacion();
// Un P-DATA-TF con un solo PDV; `comando` marca el conjunto de comando.
std::string pdata(std::uint8_t contexto, const std::string& datos, bool comando, bool ultimo);
// Conjuntos de comando (Implicit VR Little Endian).
std::string comando_eco(std::uint16_t mensaje);
std::string comando_guardar(std::uint16_t mensaje, const std::string& clase,
                            const std::string& instancia);
// Un comando con un CommandField que no existe.
std::string comando_desconocido(std::uint16_t mensaje);
// La cabecera de un elemento en Explicit VR Little Endian con VR de largo de 32 bits (OB, SQ) o,
// con `vr` nulo, la de un ítem o un delimitador.
std::string cabecera_explicita(std::uint16_t grupo, std::uint16_t elemento, const char* vr,
                               std::uint32_t largo);

struct Pdu {
  std::uint8_t tipo = 0;
  std::string cuerpo;  // sin los seis bytes de cabecera
};

// Conexión TCP a 127.0.0.1:puerto, o -1. No la heredan los procesos hijos.
int conectar(int puerto);
// Lo mismo, con el búfer de recepción lo más chico que deje el sistema: un equipo que no lee lo
// que se le contesta llena enseguida lo que el otro lado puede mandarle.
int conectar_sin_bufer(int puerto);
void cerrar(int fd);
// Corta la conexión en los dos sentidos sin cerrar el socket: despierta a quien espera en él.
void cortar(int fd);
bool mandar(int fd, const std::string& bytes);
// La PDU siguiente; nullopt si se cerró la conexión o venció el límite.
std::optional<Pdu> leer_pdu(int fd, std::chrono::milliseconds limite);
// El otro lado cerró la conexión dentro del límite (lo que mande antes, un A-ABORT por ejemplo,
// se descarta).
bool cerro_el_otro(int fd, std::chrono::milliseconds limite);
// "ip:puerto" del lado propio de la conexión, como lo ve el oyente.
std::string extremo_local(int fd);

// Una asociación abierta a mano.
class Asociacion {
 public:
  // Conecta (con `sin_bufer`, como conectar_sin_bufer), pide la asociación y espera la respuesta.
  // `aceptada()` dice si la aceptaron.
  Asociacion(int puerto, const Pedido& pedido = {},
             std::chrono::milliseconds limite = std::chrono::seconds(10), bool sin_bufer = false);
  ~Asociacion();
  Asociacion(const Asociacion&) = delete;
  Asociacion& operator=(const Asociacion&) = delete;

  bool aceptada() const { return aceptada_; }
  // La respuesta al pedido (A-ASSOCIATE-AC o -RJ); tipo 0 si no llegó.
  const Pdu& respuesta() const { return respuesta_; }
  int fd() const { return fd_; }
  // Un C-ECHO en el contexto 1; true si volvió con éxito.
  bool eco(std::chrono::milliseconds limite = std::chrono::seconds(10));
  // Manda un C-STORE en el contexto `contexto` con el conjunto de datos ya codificado en la
  // sintaxis acordada, en PDV de hasta 16 KB, sin esperar la respuesta.
  bool mandar_instancia(std::uint8_t contexto, const std::string& clase,
                        const std::string& instancia, const std::string& datos);
  // El estado de la respuesta que llegue; -1 si no llegó.
  int respuesta_de_guardar(std::chrono::milliseconds limite = std::chrono::seconds(10));
  // Pide la liberación y espera la respuesta.
  bool liberar(std::chrono::milliseconds limite = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  bool aceptada_ = false;
  Pdu respuesta_;
  std::uint16_t mensaje_ = 1;
};

}  // namespace crudo
