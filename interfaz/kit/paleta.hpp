#pragma once

// La paleta de la ventana: fondo negro, tarjetas casi negras con bordes de 1 px y un solo acento
// lima, como el panel web de Tomodia. Las pantallas toman sus colores de aquí; los pocos colores
// propios de una pantalla están junto a ella.

#include <cstdint>

#include <QColor>
#include <QString>

namespace zure::interfaz {

// Un color RGB de 24 bits.
struct Color {
  std::uint32_t rgb;
  friend constexpr bool operator==(Color, Color) = default;
};

inline constexpr Color FONDO{0x000000};    // ventana, contenido, etiquetas, botones fantasma
inline constexpr Color TARJETA{0x0a0a0a};  // tarjetas, botones secundarios, campos, actividad
inline constexpr Color BORDE{0x1f1f1f};    // bordes de 1 px, divisores, riel de las barras
inline constexpr Color HOVER{0x151515};    // fondo activo de los botones secundarios
inline constexpr Color TEXTO{0xffffff};    // texto principal y títulos
inline constexpr Color TEXTO2{0xe0e0e0};   // botones secundarios, listas desplegables, nombres
inline constexpr Color GRIS{0xa3a3a3};     // texto corrido
inline constexpr Color GRIS2{0x7c7c7c};    // texto tenue: rótulos, notas, botones fantasma
// (GRIS2 se lee a más de 4,5:1 sobre FONDO y TARJETA: en letra chica hace falta)
inline constexpr Color LIMA{0xa3e635};       // el acento
inline constexpr Color LIMA_VIVO{0xb7f14a};  // fondo activo de los botones principales
inline constexpr Color LIMA_10{0x19200e};    // lima al 10 % sobre negro: chips y números de paso
inline constexpr Color LIMA_20{0x293613};    // lima al 20 % sobre negro: borde de chips y código
inline constexpr Color ROJO{0xef4444};       // errores, rechazos, descartar y desconectar
inline constexpr Color AMBAR{0xfbbf24};      // avisos
inline constexpr Color AMBAR_10{0x221c0d};   // fondo de las cajas de aviso
// Sobre fondo lima el texto siempre es negro.
inline constexpr Color SOBRE_LIMA{0x000000};

// "#rrggbb", para las hojas de estilo.
inline QString css(Color c) {
  return QStringLiteral("#%1").arg(c.rgb & 0xffffffu, 6, 16, QLatin1Char('0'));
}

inline QColor qcolor(Color c) {
  return QColor::fromRgb(static_cast<QRgb>(c.rgb));
}

// El contraste entre dos colores, de 1 a 21, con la luminancia relativa de sRGB: lo que se mide
// para que un texto o el anillo del foco se lean sobre su fondo.
double contraste(Color a, Color b);

// El color del anillo del foco sobre un fondo: blanco sobre lo oscuro, negro sobre el lima.
inline Color color_de_foco(Color fondo) {
  return contraste(TEXTO, fondo) >= contraste(SOBRE_LIMA, fondo) ? TEXTO : SOBRE_LIMA;
}

}  // namespace zure::interfaz
