#pragma once

// La cola vista y manejada desde otro proceso (la consola: --cola, --reintentar, --descartar)
// mientras el motor de otra copia corre. Todo pasa por archivos de la cola, nunca por la memoria
// del motor: el motor publica lo que solo él sabe (qué retiene, qué espera un reintento, qué está
// subiendo) en un archivo de estado, y un pedido de reintento es un archivo en la carpeta del
// estudio que el motor atiende en su pasada siguiente.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zure {

// En la carpeta del estudio: "súbelo ya". El motor lo borra al atenderlo.
inline constexpr std::string_view PEDIDO_REINTENTO = "REINTENTAR.txt";
// En la raíz de la cola, reescrito de una vez en cada pasada; empieza con "." como los
// temporales, así ninguna clave de estudio puede llamarse igual.
inline constexpr std::string_view ESTADO_DEL_MOTOR = ".motor.json";
// Un estado sin reescribir desde hace más que esto es de un motor que ya no corre (salvo durante
// una subida, que puede durar horas y no pasa por la pasada).
inline constexpr double ESTADO_VIGENTE_S = 60;
inline constexpr double ESTADO_VIGENTE_SUBIENDO_S = 4 * 3600;

struct EsperaDelMotor {
  double hasta = 0;    // segundos desde la época
  std::string motivo;  // la falla que la causó
};

// Lo que el motor publica de sí.
struct EstadoDelMotor {
  double actualizado = 0;           // segundos desde la época
  bool subir = true;                // false: solo recibir
  bool pausado = false;             // la sincronización detenida
  std::set<std::string> retenidos;  // ya estaban al arrancar y no tienen permiso
  std::map<std::string, EsperaDelMotor> esperas;
  std::optional<std::string> subiendo;
  std::optional<std::string> bloqueo;  // lo que frena toda la cola
};

// Los fallos se callan: el estado es para mirar, el motor no depende de él.
void escribir_estado_del_motor(const std::filesystem::path& spool, const EstadoDelMotor& e);
void borrar_estado_del_motor(const std::filesystem::path& spool);
// nullopt si no hay motor: sin archivo, ilegible o viejo para `ahora`.
std::optional<EstadoDelMotor> leer_estado_del_motor(const std::filesystem::path& spool,
                                                    double ahora);

// Un estudio de la cola tal como está en disco.
struct EstudioEnDisco {
  std::string clave;
  std::string paciente;
  std::string origen;
  std::size_t cortes = 0;
  std::uint64_t bytes = 0;  // su carpeta y su ZIP
  double ultimo = 0;        // la hora del .dcm más nuevo
  bool rechazado = false;
  bool rechazo_local = false;  // lo apartó este PC, que no pudo leerlo
  std::string motivo_rechazo;
  bool pedido_reintento = false;
};

// Los estudios de la cola (carpetas con algún .dcm directamente dentro), por clave.
std::vector<EstudioEnDisco> listar_cola(const std::filesystem::path& spool);

// La clave de un estudio de la cola a partir de lo que escribió alguien: la clave entera o su
// comienzo, si es de uno solo. Sin `clave`, `posibles` dice entre cuáles duda (vacía: ninguno).
struct BusquedaDeEstudio {
  std::optional<std::string> clave;
  std::vector<std::string> posibles;
};
BusquedaDeEstudio buscar_estudio(const std::filesystem::path& spool, std::string_view texto);

// Deja el pedido de reintento en la carpeta del estudio; false si no se pudo escribir.
bool pedir_reintento(const std::filesystem::path& carpeta);
bool hay_pedido_de_reintento(const std::filesystem::path& carpeta);
// Borra el pedido y la marca de rechazo: el estudio vuelve a la cola como uno nuevo.
void atender_pedido_de_reintento(const std::filesystem::path& carpeta);

}  // namespace zure
