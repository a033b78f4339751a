#pragma once

// Las dos familias de la ventana y sus cinco estilos de texto. Los tamaños van en puntos: Qt los
// convierte con 96 puntos por pulgada lógicos y escala el resto (125 %, 150 %) por sí mismo.
//
// Cada familia se busca en una lista, en orden, entre las instaladas: primero la de Windows y
// después las de Debian más parecidas (las que instala scripts/preparar.sh, para que las capturas
// hechas en Linux se vean como en Windows). Sin ninguna, la del sistema.
//
// FUENTE: "Segoe UI" → "Open Sans" → "Noto Sans" → "DejaVu Sans".
//   Open Sans es humanista como Segoe UI, de proporciones y aberturas parecidas, con el mismo
//   alto de línea (ascendente + descendente ≈ 1,33 em en Segoe UI, 1,36 em en Open Sans) y un
//   ancho apenas mayor, así que los textos se cortan en líneas casi en los mismos lugares. Noto
//   Sans deriva de Open Sans (mismas métricas, más alfabetos); DejaVu Sans es más ancha y baja.
// MONO: "Consolas" → "Inconsolata" → "DejaVu Sans Mono".
//   Inconsolata se dibujó a partir de Consolas (0,50 em por carácter; Consolas 0,55 em); solo
//   trae un peso, y Qt engruesa la negrita. DejaVu Sans Mono (0,60 em) trae la negrita de verdad.
//
// Los glifos que ninguna tiene (🗀, por ejemplo) los busca Qt en las demás fuentes del sistema:
// en Windows Segoe UI Symbol, en Debian Noto Sans Symbols2 o DejaVu Sans.

#include <QFont>
#include <QString>
#include <QStringList>

namespace zure::interfaz {

inline const QStringList FAMILIAS_FUENTE{QStringLiteral("Segoe UI"), QStringLiteral("Open Sans"),
                                         QStringLiteral("Noto Sans"),
                                         QStringLiteral("DejaVu Sans")};
inline const QStringList FAMILIAS_MONO{QStringLiteral("Consolas"), QStringLiteral("Inconsolata"),
                                       QStringLiteral("DejaVu Sans Mono")};

// Un estilo de texto: tamaño en puntos y peso.
struct Estilo {
  double puntos;
  bool negrita;
};

inline constexpr Estilo T_SECCION{13, true};  // títulos de sección de `encabezado`
inline constexpr Estilo T_CUERPO{10, false};  // párrafos y líneas de estado
inline constexpr Estilo T_BOTON{10, true};    // leyendas de botones
inline constexpr Estilo T_MICRO{8, true};     // rótulos chicos en mayúsculas y números de paso
inline constexpr Estilo T_APOYO{9, false};    // pasos, notas, avisos, acciones de texto chicas

// La primera de `candidatas` que está en `instaladas` (sin distinguir mayúsculas), con el nombre
// tal como está instalada; vacío si no hay ninguna.
QString elegir_familia(const QStringList& candidatas, const QStringList& instaladas);

// Las familias elegidas en esta máquina (se buscan una vez; hace falta la aplicación de Qt).
QString familia_fuente();
QString familia_mono();

QFont fuente(double puntos, bool negrita = false);
QFont fuente(Estilo estilo);
QFont mono(double puntos, bool negrita = false);

}  // namespace zure::interfaz
