/*
 * Trims, splits, lowercases, measures, pads and validates UTF-8 text held in byte strings, and
 * makes outside text fit to print on one line. The functions keep no shared state and return new
 * values, so they can be called in any order. The measuring and cutting helpers step by lead byte
 * alone and tolerate bad input, while es_utf8_valido and punto_de_codigo check each sequence
 * strictly. Both public cleaning functions, texto_ajeno and linea_segura, run through limpiar,
 * which decodes one code point at a time, escapes what must not be printed and cuts at a limit.
 */
#include "tomodia_zure/texto.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace zure {

namespace {

bool es_blanco(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Longitud en bytes del punto de código que empieza con b (1 si el byte no es válido).
std::size_t largo_utf8(unsigned char b) {
  // The high bits of the lead byte give the length. A stray continuation byte such as 0x80 matches
  // no pattern and yields 1, so callers that step by this value always advance.
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string recortar(std::string_view texto) {
  std::size_t ini = 0;
  std::size_t fin = texto.size();
  while (ini < fin && es_blanco(texto[ini])) ++ini;
  while (fin > ini && es_blanco(texto[fin - 1])) --fin;
  return std::string(texto.substr(ini, fin - ini));
}

std::string minusculas(std::string_view texto) {
  std::string r(texto);
  for (std::size_t i = 0; i < r.size(); ++i) {
    auto b = static_cast<unsigned char>(r[i]);
    // Bytes are compared directly, so the result does not depend on the locale. The byte length
    // never changes: Ñ is C3 91 and becomes C3 B1.
    if (b >= 'A' && b <= 'Z') {
      r[i] = static_cast<char>(b + 32);
    } else if (b == 0xC3 && i + 1 < r.size()) {
      // U+00C0..U+00DE (salvo ×, U+00D7) se codifican C3 80..C3 9E; la minúscula suma 0x20.
      auto s = static_cast<unsigned char>(r[i + 1]);
      if (s >= 0x80 && s <= 0x9E && s != 0x97) r[i + 1] = static_cast<char>(s + 0x20);
      // Skips the second byte of the pair, so that it is not examined as a character of its own.
      ++i;
    }
  }
  return r;
}

std::vector<std::string> dividir_lineas(std::string_view texto) {
  std::vector<std::string> lineas;
  std::size_t ini = 0;
  std::size_t i = 0;
  while (i < texto.size()) {
    char c = texto[i];
    if (c == '\n' || c == '\r') {
      lineas.emplace_back(texto.substr(ini, i - ini));
      // CR LF counts as one ending; without this extra step, "a\r\nb" would give an empty line
      // between "a" and "b".
      if (c == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
      ++i;
      ini = i;
    } else {
      ++i;
    }
  }
  // Only an unterminated last line is still pending here. Empty text therefore gives no lines, and
  // "a\n\n" gives "a" and an empty one.
  if (ini < texto.size()) lineas.emplace_back(texto.substr(ini));
  return lineas;
}

bool es_utf8_valido(std::string_view texto) {
  std::size_t i = 0;
  while (i < texto.size()) {
    auto b = static_cast<unsigned char>(texto[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so reaching the size means that the
    // sequence is cut short.
    if (i + n >= texto.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto s = static_cast<unsigned char>(texto[i + k]);
      if ((s & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s & 0x3F);
    }
    // Formas largas, sustitutos y fuera de rango no son UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::size_t ancho_visible(std::string_view texto) {
  std::size_t ancho = 0;
  std::size_t i = 0;
  while (i < texto.size()) {
    auto b = static_cast<unsigned char>(texto[i]);
    if (b == 0x1B && i + 1 < texto.size() && texto[i + 1] == '[') {
      // Parameter bytes are skipped up to a final byte between '@' and '~', which is skipped too.
      // The '[' lies in that range itself, so it has to be stepped over first. An unfinished
      // sequence consumes the rest of the text and adds no width.
      i += 2;
      while (i < texto.size() && !(texto[i] >= '@' && texto[i] <= '~')) ++i;
      if (i < texto.size()) ++i;
      continue;
    }
    i += largo_utf8(b);
    ++ancho;
  }
  return ancho;
}

std::string sin_colores(std::string_view texto) {
  std::string r;
  r.reserve(texto.size());
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t esc = texto.find('\x1b', i);
    if (esc == std::string_view::npos) {
      r.append(texto.substr(i));
      break;
    }
    r.append(texto.substr(i, esc - i));
    std::size_t m = texto.find('m', esc);
    if (m == std::string_view::npos) break;
    i = m + 1;
  }
  return r;
}

std::string primeros_caracteres(std::string_view texto, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < texto.size(); ++k)
    i += largo_utf8(static_cast<unsigned char>(texto[i]));
  // A truncated last character can push i past the end, hence the clamp.
  return std::string(texto.substr(0, std::min(i, texto.size())));
}

std::filesystem::path ruta_de_utf8(std::string_view texto) {
  // The char8_t type tells std::filesystem that the bytes are UTF-8; a path built from plain char
  // would be read in the native narrow encoding, which on Windows need not be UTF-8.
  std::u8string u(texto.begin(), texto.end());
  return std::filesystem::path(u);
}

std::string utf8_de_ruta(const std::filesystem::path& ruta) {
  std::u8string u = ruta.u8string();
  return std::string(u.begin(), u.end());
}

std::string rellenar(std::string_view texto, std::size_t ancho) {
  std::string r(texto);
  std::size_t visible = ancho_visible(texto);
  if (visible < ancho) r.append(ancho - visible, ' ');
  return r;
}

bool termina_en(std::string_view texto, std::string_view sufijo, bool sin_mayusculas) {
  if (texto.size() < sufijo.size()) return false;
  auto cola = texto.substr(texto.size() - sufijo.size());
  if (!sin_mayusculas) return cola == sufijo;
  return std::equal(cola.begin(), cola.end(), sufijo.begin(), [](char a, char b) {
    // Folds ASCII letters only, unlike minusculas: ".DCM" matches ".dcm", but "Ñ" does not match
    // "ñ".
    auto baja = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return baja(a) == baja(b);
  });
}

}  // namespace zure

namespace zure {

namespace {

// El punto de código en `t` desde `i` y cuántos bytes ocupa; nullopt si no es UTF-8 válido
// (secuencia cortada, mal formada, larga de más, sustituto o fuera de rango).
std::optional<std::pair<char32_t, std::size_t>> punto_de_codigo(std::string_view t, std::size_t i) {
  auto b = static_cast<unsigned char>(t[i]);
  if (b < 0x80) return std::make_pair(char32_t{b}, std::size_t{1});
  std::size_t n = largo_utf8(b);
  if (n == 1 || i + n > t.size()) return std::nullopt;
  // The mask keeps the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3 and 0x07 for 4.
  // For C3 91 this leaves 3, and the loop then makes (3 << 6) | 0x11 = 0xD1, which is Ñ.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto s = static_cast<unsigned char>(t[i + k]);
    if ((s & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (s & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80 decodes
  // to 0, below 0x80, and is rejected as overlong.
  static constexpr char32_t MINIMO[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < MINIMO[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::make_pair(c, n);
}

// Lo que no se escribe tal cual: controles de C0 y C1, DEL, los separadores de línea y de
// párrafo de Unicode y las marcas que cambian la dirección del texto.
bool se_escapa(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void agregar_escape(std::string& r, char32_t c, bool byte_suelto) {
  static constexpr char HEX[] = "0123456789abcdef";
  if (!byte_suelto && c == '\n') return void(r.append("\\n"));
  if (!byte_suelto && c == '\r') return void(r.append("\\r"));
  if (!byte_suelto && c == '\t') return void(r.append("\\t"));
  if (byte_suelto || c < 0x80) {
    r.append("\\x");
    r.push_back(HEX[(c >> 4) & 0xF]);
    r.push_back(HEX[c & 0xF]);
    return;
  }
  r.append("\\u");
  for (int k = 12; k >= 0; k -= 4) r.push_back(HEX[(c >> k) & 0xF]);
}

// El largo de una secuencia de color (ESC "[" cifras y ";" "m") que empieza en `i`; 0 si no es.
std::size_t largo_de_color(std::string_view t, std::size_t i) {
  if (i + 2 >= t.size() || t[i] != '\x1b' || t[i + 1] != '[') return 0;
  // The search stops 16 bytes after the ESC; a longer run is not taken as colour, and its ESC is
  // then escaped like other controls.
  for (std::size_t k = i + 2; k < t.size() && k < i + 16; ++k) {
    if (t[k] == 'm') return k + 1 - i;
    if (!(t[k] == ';' || (t[k] >= '0' && t[k] <= '9'))) return 0;
  }
  return 0;
}

std::string limpiar(std::string_view t, std::size_t max, bool colores, bool por_caracteres) {
  std::string r;
  r.reserve(std::min(t.size(), max) + 8);
  std::size_t contados = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (colores) {
      // Colour sequences are copied whole and do not count towards max.
      if (std::size_t n = largo_de_color(t, i)) {
        r.append(t.substr(i, n));
        i += n;
        continue;
      }
    }
    const std::size_t antes = r.size();
    auto p = punto_de_codigo(t, i);
    if (!p) {
      agregar_escape(r, static_cast<unsigned char>(t[i]), true);
      // Only one byte is consumed after a failed decode, so a valid character right after the bad
      // byte is still recognised.
      ++i;
    } else if (se_escapa(p->first)) {
      agregar_escape(r, p->first, false);
      i += p->second;
    } else {
      r.append(t.substr(i, p->second));
      i += p->second;
    }
    // By characters, an escape counts as one, however long it prints; by bytes, its written length
    // counts, so a loose 0xFF adds 4.
    contados += por_caracteres ? 1 : r.size() - antes;
    // Por bytes, lo que cruzó el tope no entra entero: se deja afuera.
    if (contados > max) {
      r.resize(antes);
      r.append("…");
      break;
    }
    // The ellipsis appears only if input remains: with max 3, "abc" stays whole and "abcd" becomes
    // "abc…". The mark itself is added on top of max.
    if (contados == max && i < t.size()) {
      r.append("…");
      break;
    }
  }
  return r;
}

}  // namespace

std::string texto_ajeno(std::string_view texto, std::size_t max) {
  return limpiar(texto, max, false, true);
}

std::string linea_segura(std::string_view linea, std::size_t max) {
  return limpiar(linea, max, true, false);
}

}  // namespace zure
