#pragma once

// Utilidades de texto compartidas. Todo texto interno es UTF-8.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zure {

// El fin de línea de la plataforma (CR LF en Windows), para todo archivo de texto que el programa
// escribe. Se define en plataforma_posix.cpp y plataforma_windows.cpp.
extern const std::string_view FIN_DE_LINEA;

// Quita blancos (espacio, tab, CR, LF, FF, VT) de los dos extremos.
std::string recortar(std::string_view texto);

// Minúsculas de ASCII y de las mayúsculas latinas acentuadas (Á, É, Í, Ñ, …), en UTF-8.
std::string minusculas(std::string_view texto);

// Parte en líneas aceptando LF, CR LF y CR. Un final de línea al cierre no agrega una línea vacía.
std::vector<std::string> dividir_lineas(std::string_view texto);

bool es_utf8_valido(std::string_view texto);

// Caracteres visibles: puntos de código, sin contar las secuencias de escape ANSI (ESC [ … letra).
std::size_t ancho_visible(std::string_view texto);

// El texto sin las secuencias de color ANSI: cada ESC (código 27) empieza una secuencia que llega
// hasta la siguiente letra "m" inclusive, y se quita entera; sin "m" después, se quita todo desde
// el ESC hasta el final. Lo demás queda igual y en orden.
std::string sin_colores(std::string_view texto);

// Primeros n puntos de código (no bytes) del texto.
std::string primeros_caracteres(std::string_view texto, std::size_t n);

// Rutas ⇄ UTF-8; en Windows la ruta nativa es UTF-16.
std::filesystem::path ruta_de_utf8(std::string_view texto);
std::string utf8_de_ruta(const std::filesystem::path& ruta);

// El texto con blancos a la derecha hasta `ancho` caracteres visibles (ver ancho_visible); un
// texto más ancho queda igual.
std::string rellenar(std::string_view texto, std::size_t ancho);

bool termina_en(std::string_view texto, std::string_view sufijo, bool sin_mayusculas = false);

// Un texto de afuera (un AE title, un UID que mandó un equipo, un nombre de archivo de la carpeta
// vigilada, un mensaje del servidor) listo para una línea del log, de la consola o de la ventana:
// nadie más que el programa escribe líneas. Cada carácter de control, salto de línea o marca de
// dirección se muestra como escape visible ("\n", "\x1b", "\u2028"), cada byte que no es UTF-8
// válido como "\xNN", y el texto se corta a `max` caracteres visibles, con "…" al final.
inline constexpr std::size_t MAX_TEXTO_AJENO = 200;
std::string texto_ajeno(std::string_view texto, std::size_t max = MAX_TEXTO_AJENO);

// La red de seguridad del log, para cada línea entera: como texto_ajeno, pero deja pasar las
// secuencias de color (ESC "[" cifras y ";" "m", las de C) y corta a `max` bytes.
inline constexpr std::size_t MAX_LINEA_DE_LOG = 16 * 1024;
std::string linea_segura(std::string_view linea, std::size_t max = MAX_LINEA_DE_LOG);

}  // namespace zure
