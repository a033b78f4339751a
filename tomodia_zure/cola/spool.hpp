#pragma once

// La cola en disco: una carpeta por estudio dentro de la carpeta de la cola.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zure {

inline constexpr std::string_view FICHA = "ficha.txt";
inline constexpr std::string_view RECHAZADO = "RECHAZADO.txt";
inline constexpr std::string_view DESCARTADOS = "descartados";
inline constexpr std::string_view ORIGEN_DICOM = "enviado por el equipo (DICOM)";
inline constexpr std::string_view SIN_UID = "sin-uid";
inline constexpr std::string_view EXTENSION_DCM = ".dcm";

// Texto apto como nombre de carpeta o archivo dentro de la cola, igual en todo sistema: lo que no
// es letra o dígito ASCII, ".", "-" o "_" pasa a "_"; solo puntos da "_"; un punto final pasa a
// "_" y un nombre de dispositivo de Windows (CON, nul.txt, COM1…) lleva "_" delante. Un UID bien
// formado (dígitos y puntos) es su propio nombre. Solo para textos no vacíos.
std::string nombre_seguro(std::string_view texto);

// Lo más largo que puede ser una clave o un nombre de instancia. Un UID no pasa de 64
// caracteres; uno más largo (o un nombre de archivo de origen) se corta y lleva el resumen del
// texto entero, para que dos textos distintos no queden con el mismo nombre.
inline constexpr std::size_t MAX_NOMBRE = 128;

// 16 cifras hexadecimales del SHA-256 del texto: lo que distingue dos nombres que de otro modo
// serían el mismo.
std::string resumen_corto(std::string_view texto);

// Clave del estudio (el nombre de su carpeta en la cola) para un StudyInstanceUID: su nombre
// seguro. Es el único lugar donde se hace: el receptor y la carpeta vigilada la piden aquí. Sin
// StudyInstanceUID (o vacío), "sin-uid" seguido del resumen de `grupo` (el paciente y la serie,
// ver grupo_sin_estudio): las instancias sin estudio se juntan por paciente y serie, nunca las de
// pacientes distintos; sin grupo, "sin-uid" a secas. Una clave nunca coincide con un nombre que la
// cola usa para sí misma (sin distinguir mayúsculas, como Windows): "descartados" y lo que empieza
// con "sin-uid" llevan "_" delante, igual que lo que empieza con "." (los temporales); una clave
// terminada en ".zip" cambia ese punto por "_", para no chocar con el archivo de otro estudio.
// Un UID más largo que MAX_NOMBRE se corta y lleva su resumen.
std::string clave_de_estudio(std::optional<std::string_view> uid_estudio,
                             std::string_view grupo = {});

// Forma única de la ruta de una carpeta vigilada como origen de la ficha: la forma de ruta del
// sistema, sin separador al final. Las comparaciones de origen son igualdad de textos.
std::string texto_de_origen(const std::filesystem::path& carpeta);

// Ficha del estudio: paciente y origen. Escribirla crea la carpeta; los fallos se callan.
void escribir_ficha(const std::filesystem::path& carpeta, std::string_view paciente,
                    std::string_view origen);
// (paciente, origen); textos vacíos si falta, no se lee o no es UTF-8.
std::pair<std::string, std::string> leer_ficha(const std::filesystem::path& carpeta);

// Quién lo rechazó: el servidor, o este PC, que no pudo leer el estudio y no lo mandó.
enum class OrigenDeRechazo { servidor, local };

// Tercera línea de la marca de un rechazo local. Una marca sin ella es del servidor, como todas
// las que se escribieron antes de que existiera.
inline constexpr std::string_view LINEA_RECHAZO_LOCAL = "origen: este equipo";

// Marca de rechazo: el texto del rechazo y el consejo (una línea vacía si no hubo), cada uno en su
// línea, y si fue local una tercera línea que lo dice. Con que exista, el estudio no se vuelve a
// intentar. No crea la carpeta: un estudio que ya se descartó no vuelve a aparecer. Los fallos se
// callan.
void escribir_rechazo(const std::filesystem::path& carpeta, std::string_view error,
                      std::string_view consejo, OrigenDeRechazo origen = OrigenDeRechazo::servidor);
bool esta_rechazado(const std::filesystem::path& carpeta);

struct MarcaDeRechazo {
  std::string motivo;  // la primera línea; vacío si está vacía o no se puede leer
  OrigenDeRechazo origen = OrigenDeRechazo::servidor;
};
MarcaDeRechazo leer_rechazo(const std::filesystem::path& carpeta);
// La primera línea de la marca; vacío si está vacía o no se puede leer.
std::string motivo_de_rechazo(const std::filesystem::path& carpeta);

struct EstudioQuieto {
  std::filesystem::path carpeta;
  std::vector<std::filesystem::path> archivos;  // sus .dcm, ordenados por nombre
};

// Estudios sin archivos nuevos desde hace `quieto_s` segundos, en orden ascendente de clave (orden
// de nombres, no numérico). Cuenta solo los .dcm directamente dentro de cada carpeta, por nombre y
// hora, sin abrirlos; un archivo que desaparece mientras tanto se omite. `ahora` en segundos desde
// la época; por omisión, la hora actual. Sin carpeta de la cola no hay ninguno; una cola que existe
// pero no se puede listar lanza std::filesystem::filesystem_error.
// El motor no la usa (usa la revisión recordada, más abajo): queda como referencia para las
// pruebas y para bench/cola, que comparan con ella.
std::vector<EstudioQuieto> estudios_quietos(const std::filesystem::path& spool, double quieto_s,
                                            double ahora = -1);

// Lo que el motor necesita en cada pasada: los estudios quietos (lo mismo que estudios_quietos) y
// los bytes de la cola (lo mismo que tamano_de_la_cola), en un solo recorrido que consulta cada
// archivo una vez en lugar de dos. Es lo que conviene llamar cada 5 s: con miles de cortes en la
// cola, las consultas al sistema son casi todo el costo. Lanza en los mismos casos que
// estudios_quietos. El motor usa la versión que recuerda entre pasadas; esta queda como
// referencia para las pruebas y para bench/cola.
struct RevisionDeLaCola {
  std::vector<EstudioQuieto> quietos;
  std::uint64_t bytes = 0;
};
RevisionDeLaCola revisar_cola(const std::filesystem::path& spool, double quieto_s,
                              double ahora = -1);

// Lo que las revisiones anteriores aprendieron de cada carpeta de estudio. Todo lo que entra o
// sale de una carpeta de estudio entra o sale por renombrado o borrado, y eso cambia la hora de
// la carpeta: mientras esa hora no cambie, sus archivos son los mismos y no hace falta volver a
// consultar cada uno. Una carpeta tocada hace menos de MARGEN_S, o con subcarpetas, se mira
// entera igual. De cada estudio se guarda solo lo que la revisión necesita, nunca sus archivos:
// una cola retenida de años no ocupa memoria por corte. La usa un solo hilo, el del motor.
class MemoriaDeLaCola {
 public:
  static constexpr double MARGEN_S = 2;

  struct Carpeta {
    double modificada = 0;
    double ultimo_dcm = 0;  // la hora más nueva de sus .dcm; 0 si no hay
    std::uint64_t bytes = 0;
    std::size_t cortes = 0;  // sus .dcm
  };
  // Cada carpeta por un resumen de 64 bits de su nombre, ordenadas por él: la carpeta de cada
  // estudio subido queda en la cola con su ficha, y con los años son decenas de miles. Que dos
  // nombres den el mismo resumen y además la misma hora de carpeta no es de temer.
  struct Recuerdo {
    std::uint64_t nombre = 0;
    Carpeta carpeta;
  };
  std::vector<Recuerdo> carpetas;

  static std::uint64_t resumen(std::string_view nombre);
  const Carpeta* buscar(std::string_view nombre) const;
};

struct EstudioRevisado {
  std::filesystem::path carpeta;
  std::size_t cortes = 0;  // sus .dcm al revisar
  double ultimo = 0;       // la hora del más nuevo, en segundos desde la época
};

struct RevisionRecordada {
  std::vector<EstudioRevisado> quietos;
  std::uint64_t bytes = 0;
};

// Lo mismo que revisar_cola, recordando entre pasadas: en una cola quieta cuesta una consulta
// por carpeta en vez de una por archivo. De cada estudio quieto da la carpeta y cuántos cortes
// tiene; la lista de sus archivos se pide con cortes_del_estudio recién al subirlo.
RevisionRecordada revisar_cola(const std::filesystem::path& spool, double quieto_s, double ahora,
                               MemoriaDeLaCola& memoria);

// Los .dcm directamente dentro de la carpeta de un estudio, ordenados por nombre, y la hora del
// más nuevo (0 sin ninguno). Vacío si la carpeta ya no está (otro hilo la movió).
struct CortesDelEstudio {
  std::vector<std::filesystem::path> archivos;
  double ultimo = 0;
};
CortesDelEstudio cortes_del_estudio(const std::filesystem::path& carpeta);

// Bytes de los archivos regulares dentro de la carpeta, a cualquier profundidad, sin seguir
// enlaces; lo que no se puede mirar no cuenta.
std::uint64_t tamano_de_carpeta(const std::filesystem::path& carpeta);

// Claves de las carpetas que tienen al menos un .dcm directamente dentro (los estudios de la cola,
// quietos o no). Una cola que no se puede listar no tiene ninguno.
std::set<std::string> claves_en_la_cola(const std::filesystem::path& spool);

// El ZIP de un estudio: <cola>/<clave>.zip, junto a la carpeta del estudio.
std::filesystem::path zip_del_estudio(const std::filesystem::path& carpeta);

}  // namespace zure
