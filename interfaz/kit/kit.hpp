#pragma once

// El kit con el que se arma cada pantalla: limpiar el área de contenido, título, párrafo,
// tarjeta, cabecera con el logo, botón (tres variantes), encabezado de sección y copiar al
// portapapeles. Cada pantalla tiene el suyo (Pantalla), con ella misma como área de contenido:
// guarda la etiqueta de estado de su cabecera.
//
// Todo corre en el hilo de la ventana. Cada pieza nace con un padre de Qt, que la destruye.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include "interfaz/kit/colocar.hpp"
#include "interfaz/kit/fuentes.hpp"
#include "interfaz/kit/paleta.hpp"

namespace zure::interfaz {

// Un texto UTF-8 (del núcleo, del catálogo de marcas) como texto de Qt.
inline QString a_qt(std::string_view texto) {
  return QString::fromUtf8(texto.data(), static_cast<qsizetype>(texto.size()));
}

// Los colores y el relleno de un botón plano. «Activo» es con el puntero encima o apretado.
struct EstiloBoton {
  Color fondo;
  Color texto;
  Color fondo_activo;
  Color texto_activo;
  std::optional<Color> borde;  // línea de 1 px, o ninguna
  int relleno_h = 2;           // px a izquierda y derecha del texto
  int relleno_v = 1;           // px arriba y abajo del texto
};

// Las tres variantes de `boton`. "principal": la acción que la pantalla espera (una por
// pantalla); "secundario": una alternativa de verdad; "fantasma": una salida (volver, cambiar).
inline constexpr EstiloBoton PRINCIPAL{LIMA,         SOBRE_LIMA, LIMA_VIVO, SOBRE_LIMA,
                                       std::nullopt, 2,          11};
inline constexpr EstiloBoton SECUNDARIO{TARJETA, TEXTO2, HOVER, TEXTO, BORDE, 2, 11};
inline constexpr EstiloBoton FANTASMA{FONDO, GRIS2, FONDO, TEXTO, std::nullopt, 2, 8};

// La variante con que se dibuja: `variante` si se dio; si no, "principal" o "secundario" según
// `principal`. Cualquier otra que "principal" o "fantasma" es "secundario".
QString variante_de_boton(bool principal, const QString& variante);

// Un botón plano sin colocar, con el cursor de la mano, que corre `comando` al hacer click.
QPushButton* boton_plano(QWidget* padre, const QString& texto, std::function<void()> comando,
                         const EstiloBoton& estilo, const QFont& fuente);
// Cambia los colores y el relleno de un botón ya hecho (el interruptor cambia de aspecto).
void pintar_boton(QPushButton* boton, const EstiloBoton& estilo);

class Kit {
 public:
  // Lo que usa `cabecera` para el logo; las pruebas lo cambian para verla sin imagen.
  using FuenteDeLogo = std::function<std::optional<QPixmap>(int px, double escala)>;

  Kit();
  virtual ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // El área de contenido (la pantalla misma, o la pieza de una galería): lo que `limpiar` vacía.
  QPointer<QFrame> contenido;
  // La etiqueta de estado de la última cabecera que la tuvo. Puede apuntar a una pieza ya
  // destruida por el siguiente `limpiar`: QPointer queda nulo y quien pinta lo mira antes.
  QPointer<Texto> lbl_estado;
  FuenteDeLogo fuente_de_logo;

  // Destruye lo que haya en el área de contenido y crea ahí un único marco de fondo FONDO que la
  // llena, con 26 px libres a izquierda y derecha y 22 arriba y abajo. Cada pantalla empieza aquí
  // y se arma dentro del marco que devuelve. El marco va en un área que se desplaza: si la
  // pantalla no cabe a lo alto, aparece una barra en vez de aplastarse.
  QFrame* limpiar();
  // Una línea en negrita, sin partir.
  void titulo(QWidget* padre, const QString& texto, double tam = 19, Color color = TEXTO,
              int arriba = 0);
  // Texto corrido en T_CUERPO, partido a 470 px.
  void parrafo(QWidget* padre, const QString& texto, Color color = GRIS, int arriba = 8,
               Color fondo = FONDO);
  // Una tarjeta con borde de 1 px; devuelve el marco de adentro, con `relleno` (horizontal,
  // vertical) px entre él y el borde.
  QFrame* tarjeta(QWidget* padre, int arriba = 16, std::pair<int, int> relleno = {16, 14});
  // El logo, "Tomodia" y "Vavo"; con `con_estado`, la etiqueta de estado a la derecha, que pasa a
  // ser `lbl_estado`. Devuelve la fila.
  QFrame* cabecera(QWidget* padre, bool con_estado = true);
  // Un botón a todo el ancho en una de las tres variantes (ver variante_de_boton); vacío en
  // `variante` es no darla.
  QPushButton* boton(QWidget* padre, const QString& texto, std::function<void()> comando,
                     bool principal = false, int arriba = 10, const QString& variante = {});
  // El encabezado de una sección: el chip con `glifo` (si no está vacío), el título y, con
  // `accion`, un botón de texto `etiqueta` a la derecha. Devuelve la fila.
  QFrame* encabezado(QWidget* padre, const QString& texto, const QString& glifo = {},
                     std::function<void()> accion = {},
                     const QString& etiqueta = QStringLiteral("cambiar"));
  // Vacía el portapapeles y deja `valor`.
  void copiar(const QString& valor);
};

}  // namespace zure::interfaz
