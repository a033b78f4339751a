#pragma once

// Lectura de cabeceras DICOM sin datos de píxel, de un archivo, de un flujo (una entrada de ZIP)
// o del comienzo de un conjunto de datos que llega por la red. Solo se lee hasta el final del
// grupo 0028, donde terminan los atributos que se usan (estudio, instancia, paciente, equipo,
// matriz), y con topes: nada de lo que traiga una instancia (anidados sin fondo, una sintaxis
// comprimida que infla a gigabytes) cuesta más que unos pocos MB y milisegundos. La
// implementación (dicom_dcmtk.cpp, dicom_recorrido.cpp) es el único lugar del núcleo, junto con
// la capa de red del receptor, que ve las cabeceras de DCMTK.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zure {

class Cabecera {
 public:
  // Valor de un atributo por su palabra clave del diccionario ("StudyInstanceUID",
  // "PatientName", …) como lo presenta el lector: varios valores separados por "\", un nombre
  // de persona con sus "^" y "=". Siempre UTF-8 válido y sin caracteres de control: el texto
  // pasa del juego de caracteres de la instancia a UTF-8 (ver juegos_de_caracteres.hpp). Un UID
  // (VR UI) va tal como vino, blancos de adentro incluidos, sin el relleno final y con cada byte
  // que no es ASCII visible (y "%") como "%XX": dos UID distintos nunca dan el mismo texto.
  // nullopt si el atributo no está (o está más allá del grupo 0028, que no se lee).
  std::optional<std::string> texto(std::string_view palabra_clave) const;

  // El valor recortado, o vacío si falta.
  std::string valor(std::string_view palabra_clave) const;

  // Sintaxis de transferencia: la de la meta información del archivo, o la del contexto en que
  // llegó por la red; vacía si el archivo no trae meta información.
  std::string sintaxis() const;

  struct Datos;
  explicit Cabecera(std::shared_ptr<const Datos> datos) : datos_(std::move(datos)) {}

 private:
  std::shared_ptr<const Datos> datos_;
};

enum class FalloDeLectura {
  ninguno,
  acceso,       // no se pudo abrir o leer el archivo (bloqueado, desaparecido): puede pasar
  no_es_dicom,  // no parece DICOM
  rechazado,    // parece DICOM pero no se puede leer: dañado, cortado, anidado sin fondo, más
                // grande que el tope. Volver a leerlo no cambia nada.
};

// Lo que dio una lectura: la cabecera, o por qué no la hay.
class LecturaDeCabecera {
 public:
  LecturaDeCabecera(Cabecera cabecera) : cabecera_(std::move(cabecera)) {}
  LecturaDeCabecera(FalloDeLectura fallo, std::string motivo)
      : fallo_(fallo), motivo_(std::move(motivo)) {}

  explicit operator bool() const { return cabecera_.has_value(); }
  const Cabecera& operator*() const { return *cabecera_; }
  const Cabecera* operator->() const { return &*cabecera_; }

  FalloDeLectura fallo() const { return fallo_; }
  // Por qué no se leyó, en palabras de la gente ("tiene secuencias anidadas a más de 64
  // niveles"); vacío si se leyó.
  const std::string& motivo() const { return motivo_; }
  // Los datos terminaron antes que la cabecera, a mitad de un elemento o de una secuencia: leída o
  // no, es la de un archivo a medio escribir o truncado (lo que falta puede ser el estudio).
  bool cortada() const { return cortada_; }
  void marcar_cortada() { cortada_ = true; }

 private:
  std::optional<Cabecera> cabecera_;
  FalloDeLectura fallo_ = FalloDeLectura::ninguno;
  std::string motivo_;
  bool cortada_ = false;
};

// Lee la cabecera de un archivo, también sin preámbulo o sin meta información.
LecturaDeCabecera leer_cabecera(const std::filesystem::path& archivo);

// Lo mismo desde un flujo (una entrada de ZIP): `leer` llena hasta n bytes y devuelve cuántos
// dio, 0 al final; lanza si el flujo falla (y entonces el fallo es de acceso). Se pide solo lo
// que hace falta.
using LectorDeBytes = std::function<std::size_t(char* destino, std::size_t n)>;
// Si el flujo puede pasar de largo n bytes sin leerlos (un archivo, que se posiciona), los valores
// grandes que no se usan se saltan así; false si no pudo (y entonces no se movió).
using SaltoDeBytes = std::function<bool(std::uint64_t n)>;
LecturaDeCabecera leer_cabecera(const LectorDeBytes& leer, const SaltoDeBytes& saltar = {});

// Si un conjunto de datos llegó entero, recorrido hasta su último byte por el largo de cada
// elemento, sin guardar sus valores.
enum class Integridad {
  entero,
  cortado,  // termina antes del largo de su último elemento, o con una secuencia abierta: a medio
            // escribir, o truncado
  danado,   // la estructura no cierra: no se va a poder leer
};
struct FinDelConjunto {
  Integridad integridad = Integridad::entero;
  std::string motivo;  // para la gente; vacío si está entero
};

// Cuánto se mira: solo la cabecera, o también el resto hasta el final (sin guardarlo).
enum class Alcance { cabecera, todo };

// El comienzo de un conjunto de datos sin meta información, en una sintaxis conocida, que llega
// por partes: lo que recibe el receptor mientras los bytes siguen llegando. Guarda solo lo que
// va a leer (unos cientos de bytes, a lo sumo unos cientos de KB) y deja de mirar apenas decide;
// con Alcance::todo sigue recorriendo el resto por el largo de cada elemento, sin guardar nada,
// para decir al final si llegó entero.
class ComienzoDeDatos {
 public:
  explicit ComienzoDeDatos(std::string_view sintaxis, Alcance alcance = Alcance::cabecera);
  ~ComienzoDeDatos();
  ComienzoDeDatos(ComienzoDeDatos&&) noexcept;
  ComienzoDeDatos& operator=(ComienzoDeDatos&&) noexcept;

  // Los bytes que siguen. true cuando la cabecera ya no necesita más: con Alcance::cabecera lo
  // que llegue después se ignora; con Alcance::todo hay que seguir dando todos los bytes.
  bool agregar(const char* bytes, std::size_t n);
  // Ya no vienen más bytes (o ya no hacen falta para la cabecera): la cabecera, o por qué no. Se
  // puede llamar apenas `agregar` da true, mientras el resto sigue llegando.
  LecturaDeCabecera terminar();
  // Con Alcance::todo, después del último byte: si el conjunto llegó entero. Con
  // Alcance::cabecera, o en la sintaxis comprimida (revisarla entera sería inflarla entera),
  // siempre entero: no se revisa.
  FinDelConjunto fin_del_conjunto();

  struct Estado;

 private:
  // Para la lectura de archivos, que conoce la escritura del conjunto sin tener una sintaxis.
  explicit ComienzoDeDatos(std::unique_ptr<Estado> e);
  friend LecturaDeCabecera leer_cabecera(const LectorDeBytes& leer, const SaltoDeBytes& saltar);
  friend class RevisionDeArchivo;

  std::unique_ptr<Estado> e_;
};

// Un archivo DICOM entero, dado de a trozos desde su primer byte (con o sin preámbulo y meta
// información, como leer_cabecera): la cabecera y si el conjunto está entero, sin guardar más que
// el primer trozo. Es lo que hace la carpeta vigilada mientras copia, así revisarlo no cuesta otra
// lectura.
class RevisionDeArchivo {
 public:
  RevisionDeArchivo();
  ~RevisionDeArchivo();
  RevisionDeArchivo(RevisionDeArchivo&&) noexcept;
  RevisionDeArchivo& operator=(RevisionDeArchivo&&) noexcept;

  void agregar(const char* bytes, std::size_t n);
  struct Resultado {
    LecturaDeCabecera cabecera;
    FinDelConjunto fin;  // entero si la cabecera no se leyó: no hay nada que revisar
  };
  // Ya no hay más bytes.
  Resultado terminar();

  struct Estado;

 private:
  std::unique_ptr<Estado> e_;
};

// Lee un archivo entero con RevisionDeArchivo.
RevisionDeArchivo::Resultado revisar_archivo(const std::filesystem::path& archivo);

// Nombre registrado de una sintaxis de transferencia (DICOM PS3.6); vacío si no la conocemos.
std::string nombre_de_sintaxis(std::string_view uid);
// Nombre registrado de una clase SOP ("MR Image Storage"), del diccionario de UID de DICOM; vacío
// si no es uno registrado.
std::string nombre_de_clase_sop(std::string_view uid);

// La sintaxis lleva los píxeles encapsulados (comprimidos).
bool sintaxis_encapsulada(std::string_view uid);

// El diccionario de datos está cargado; sin él no se lee ni se escribe nada.
bool diccionario_dicom_cargado();

// Nombre de persona DICOM en el orden de la clínica: "Apellido, Nombres", del primer grupo de
// componentes (alfabético, ideográfico, fonético, separados por "=") que no está vacío.
std::string nombre_de_paciente(std::optional<std::string_view> valor);

}  // namespace zure
