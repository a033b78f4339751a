#pragma once

// Interno del lector DICOM (dicom_dcmtk.cpp): el recorrido acotado del comienzo de un conjunto
// de datos, antes de que DCMTK vea un solo byte. DCMTK lee las secuencias recursivamente (un
// anidado de miles de niveles le agota la pila), infla sin límite la sintaxis comprimida y lee
// todo lo que hay hasta los píxeles. Aquí se recorre sin recursión, con una pila propia y topes,
// solo hasta el final del grupo 0028 (ahí terminan todos los atributos que se usan: estudio,
// instancia, paciente, equipo, matriz), y se apartan los elementos de primer nivel que son texto
// o números: DCMTK lee después solo esos, una lista plana, sin una sola secuencia. Solo
// biblioteca estándar y zlib.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zure::dicom {

// Más hondo que cualquier conjunto de datos real (los informes estructurados no pasan de unos
// diez niveles).
inline constexpr int MAX_NIVELES = 64;
// Bytes del conjunto de datos (ya inflados) que se recorren como mucho antes de llegar al final
// de la cabecera. Unos pocos KB en cualquier equipo; una paleta o un perfil de color grandes
// caben de sobra.
inline constexpr std::uint64_t TOPE_B = 4u << 20;
// Lo que se aparta para DCMTK: cada valor, y entre todos, y cuántos.
inline constexpr std::size_t MAX_VALOR_APARTADO_B = 4096;
inline constexpr std::size_t TOPE_APARTADO_B = 256u << 10;
inline constexpr std::size_t MAX_APARTADOS = 4096;

// Cómo están escritos los elementos.
enum class Codigo { explicita_le, implicita_le, explicita_be };

// El VR de una etiqueta según el diccionario, para la sintaxis implícita, que no lo trae.
using Diccionario = std::string_view (*)(std::uint16_t grupo, std::uint16_t elemento);

enum class Estado { falta, listo, rechazado };

// La etiqueta como un solo número, grupo en la mitad alta: comparan en el orden de DICOM.
constexpr std::uint32_t etiqueta(std::uint16_t grupo, std::uint16_t elemento) {
  return (static_cast<std::uint32_t>(grupo) << 16) | elemento;
}
// Donde termina la cabecera: el primer elemento de primer nivel más allá de esto ya no se lee.
inline constexpr std::uint32_t FIN_DE_LA_CABECERA = etiqueta(0x0028, 0xFFFF);
inline constexpr std::uint32_t FIN_DE_LA_META = etiqueta(0x0002, 0xFFFF);

// Recorre un conjunto de datos sin comprimir que llega por partes.
class Recorrido {
 public:
  Recorrido(Codigo codigo, std::uint32_t fin, Diccionario diccionario);

  // Los bytes que siguen; los que lleguen después de decidir no se miran.
  void agregar(const char* bytes, std::size_t n);
  // No hay más: el conjunto terminó aquí.
  void terminar();

  Estado estado() const { return estado_; }
  // Si se rechazó, por qué, para la gente.
  const std::string& motivo() const { return motivo_; }
  // Los elementos apartados, tal como venían, uno detrás de otro.
  const std::string& apartado() const { return apartado_; }
  // Bytes del conjunto usados hasta decidir (con `fin` alcanzado: dónde empieza lo que sigue).
  std::uint64_t usados() const { return pos_; }
  Codigo codigo() const { return codigo_; }

 private:
  static constexpr std::uint64_t INDEFINIDO = ~std::uint64_t{0};
  struct Contenedor {
    bool item = false;
    bool fragmentos = false;  // píxeles encapsulados: ítems sin elementos adentro
    bool implicito = false;   // UN de largo indefinido: adentro todo es implícito
    std::uint64_t fin = 0;    // posición donde termina; INDEFINIDO si cierra con delimitador
    std::uint64_t limite = INDEFINIDO;  // el fin más cercano de los de largo conocido
  };

  std::size_t largo_de_cabecera() const;
  void procesar_cabecera();
  bool cerrar_los_terminados();
  bool abrir(Contenedor c);
  void cerrar();
  void rechazar(std::string motivo);
  bool implicito() const;
  std::uint64_t limite() const;

  Codigo codigo_;
  std::uint32_t fin_;
  Diccionario diccionario_;
  Estado estado_ = Estado::falta;
  std::string motivo_;
  std::uint64_t pos_ = 0;
  std::vector<Contenedor> pila_;   // nunca más de MAX_NIVELES secuencias, con sus ítems
  int niveles_ = 0;                // secuencias abiertas
  std::string cabecera_;           // la del elemento que se está leyendo
  std::uint64_t saltar_ = 0;       // bytes del valor actual que no se apartan
  std::uint64_t por_apartar_ = 0;  // bytes del valor actual que sí
  std::size_t apartados_ = 0;
  std::size_t inicio_apartado_ = 0;  // dónde empieza en `apartado_` el último elemento
  std::string apartado_;
};

// Lo mismo con la sintaxis comprimida delante: infla de a trozos y le pasa lo inflado al
// recorrido, sin inflar nada después de decidir.
class Inflado {
 public:
  Inflado();
  ~Inflado();
  // Infla `n` bytes comprimidos y se los da al recorrido. false si la compresión está dañada.
  bool agregar(const char* bytes, std::size_t n, Recorrido& recorrido);

 private:
  struct Z;
  std::unique_ptr<Z> z_;
  bool terminado_ = false;
};

}  // namespace zure::dicom
