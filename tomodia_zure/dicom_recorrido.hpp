#pragma once

// Interno del lector DICOM (dicom_dcmtk.cpp): el recorrido acotado del comienzo de un conjunto
// de datos, antes de que DCMTK vea un solo byte. DCMTK lee las secuencias recursivamente (un
// anidado de miles de niveles le agota la pila), infla sin límite la sintaxis comprimida y lee
// todo lo que hay hasta los píxeles. Aquí se recorre sin recursión, con una pila propia y topes,
// solo hasta el final del grupo 0028 (ahí terminan todos los atributos que se usan: estudio,
// instancia, paciente, equipo, matriz), y se apartan los elementos de primer nivel que son texto
// o números: DCMTK lee después solo esos, una lista plana, sin una sola secuencia. Solo
// biblioteca estándar y zlib.

#include <algorithm>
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
// Bytes que se analizan (cabeceras de elementos y valores apartados) o se inflan como mucho antes
// de llegar al final de la cabecera. Unos pocos KB en cualquier equipo; una paleta o un perfil de
// color grandes caben de sobra. Un valor que no se usa se salta por su largo sin mirarlo y no
// cuenta: los equipos escriben bloques privados de varios MB antes del estudio.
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

// Cómo terminó el conjunto entero, cuando se recorre hasta el final.
enum class Final { pendiente, entero, cortado, danado };

// La etiqueta como un solo número, grupo en la mitad alta: comparan en el orden de DICOM.
constexpr std::uint32_t etiqueta(std::uint16_t grupo, std::uint16_t elemento) {
  return (static_cast<std::uint32_t>(grupo) << 16) | elemento;
}
// Donde termina la cabecera: el primer elemento de primer nivel más allá de esto ya no se lee.
inline constexpr std::uint32_t FIN_DE_LA_CABECERA = etiqueta(0x0028, 0xFFFF);
inline constexpr std::uint32_t FIN_DE_LA_META = etiqueta(0x0002, 0xFFFF);

// Recorre un conjunto de datos sin comprimir que llega por partes. Con `hasta_el_final`, pasada
// la cabecera sigue hasta el último byte por el largo de cada elemento, sin guardar nada, para
// saber si el conjunto está entero: `estado` sigue siendo el de la cabecera y `final` dice cómo
// terminó el resto.
class Recorrido {
 public:
  Recorrido(Codigo codigo, std::uint32_t fin, Diccionario diccionario, bool hasta_el_final = false);

  // Los bytes que siguen; los que lleguen después de decidir no se miran.
  void agregar(const char* bytes, std::size_t n);
  // No hay más: el conjunto terminó aquí.
  void terminar();

  Estado estado() const { return estado_; }
  // Si se rechazó, por qué, para la gente.
  const std::string& motivo() const { return motivo_; }
  // Todavía mira lo que llega: la cabecera falta o, hasta el final, el resto no terminó.
  bool quiere_mas() const {
    return estado_ == Estado::falta ||
           (hasta_el_final_ && estado_ == Estado::listo && final_ == Final::pendiente);
  }
  // Hasta el final, después de terminar: entero, cortado (termina antes del largo de su último
  // elemento, o con una secuencia abierta) o dañado, con `motivo_final`. Sin recorrer hasta el
  // final, o con la cabecera rechazada, pendiente.
  Final final() const { return final_; }
  const std::string& motivo_final() const { return motivo_final_; }
  // Hasta el final: el conjunto trae filas (0028,0010) y ningún elemento de píxeles. Por la red
  // no dice nada; en un archivo que se está escribiendo, es uno cortado justo antes de la imagen.
  bool falta_la_imagen() const { return hasta_el_final_ && vio_filas_ && !vio_pixeles_; }
  // Los datos terminaron antes que la cabecera, a mitad de un elemento o de una secuencia: un
  // archivo a medio escribir, o truncado.
  bool cabecera_cortada() const { return cabecera_cortada_; }
  // Lo que resta del valor que se está saltando sin mirarlo: quien lee de un archivo puede pasarlo
  // de largo sin leerlo y decirlo con `saltados`. 0 cuando no hay nada que saltar o lo que llega
  // se infla (saltar lo comprimido no es posible).
  std::uint64_t por_saltar() const { return quiere_mas() && !todo_cuenta_ ? saltar_ : 0; }
  void saltados(std::uint64_t n) {
    n = std::min(n, por_saltar());
    saltar_ -= n;
    pos_ += n;
  }
  // Lo inflado antes de llegar aquí cuenta entero para el tope: saltarlo costó inflarlo.
  void contar_todo_para_el_tope() { todo_cuenta_ = true; }
  // Los elementos apartados, tal como venían, uno detrás de otro.
  const std::string& apartado() const { return apartado_; }
  // Bytes del conjunto usados hasta decidir (con `fin` alcanzado: dónde empieza lo que sigue).
  std::uint64_t usados() const {
    return hasta_el_final_ && estado_ == Estado::listo ? decidido_en_ : pos_;
  }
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
  void terminar_el_resto();
  std::uint64_t para_el_tope() const { return todo_cuenta_ ? pos_ : analizados_; }
  bool implicito() const;
  std::uint64_t limite() const;

  Codigo codigo_;
  std::uint32_t fin_;
  Diccionario diccionario_;
  bool hasta_el_final_;
  Estado estado_ = Estado::falta;
  std::string motivo_;
  Final final_ = Final::pendiente;
  std::string motivo_final_;
  std::uint64_t pos_ = 0;
  std::uint64_t decidido_en_ = 0;  // hasta el final: dónde terminó la cabecera
  std::uint64_t analizados_ = 0;   // bytes de cabeceras de elementos y de valores apartados
  bool todo_cuenta_ = false;
  bool cabecera_cortada_ = false;
  bool vio_filas_ = false;
  bool vio_pixeles_ = false;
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
