#include "tomodia_zure/juegos_de_caracteres.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "tomodia_zure/texto.hpp"

namespace zure {

namespace {

constexpr char ESC = '\x1b';

// Qué representa un byte según dónde esté designado el repertorio: G0 recibe los bytes de 0x21 a
// 0x7E, G1 los de 0xA1 a 0xFE (DICOM PS3.5, 6.1.2.5).
enum class Repertorio {
  ninguno,
  ascii,
  romano,    // JIS X 0201 romano: se toma como ASCII (cambiarle "\" por "¥" partiría los valores)
  un_byte,   // un juego ISO 8859 o TIS 620 en G1
  katakana,  // JIS X 0201 katakana en G1
  jis0208,   // G0, dos bytes
  jis0212,   // G0, dos bytes
  ksc,       // G1, dos bytes
  gb2312,    // G1, dos bytes
};

struct Juego {
  std::string_view termino;          // sin extensiones ("ISO_IR 100"); vacío si no existe
  std::string_view con_extensiones;  // con ISO 2022 ("ISO 2022 IR 100"); vacío si no existe
  std::string_view escape;           // lo que sigue a ESC para designarlo; vacío si no hay
  Repertorio g0, g1;                 // lo que designa (ninguno: no toca esa parte)
  Codificacion codificacion;         // para los juegos de un byte y los de dos
};

// DICOM PS3.3, tablas C.12-2, C.12-3 y C.12-4.
constexpr Juego JUEGOS[] = {
    {"ISO_IR 6", "ISO 2022 IR 6", "(B", Repertorio::ascii, Repertorio::ninguno,
     Codificacion::latin1},
    {"ISO_IR 100", "ISO 2022 IR 100", "-A", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::latin1},
    {"ISO_IR 101", "ISO 2022 IR 101", "-B", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::latin2},
    {"ISO_IR 109", "ISO 2022 IR 109", "-C", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::latin3},
    {"ISO_IR 110", "ISO 2022 IR 110", "-D", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::latin4},
    {"ISO_IR 144", "ISO 2022 IR 144", "-L", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::cirilico},
    {"ISO_IR 127", "ISO 2022 IR 127", "-G", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::arabe},
    {"ISO_IR 126", "ISO 2022 IR 126", "-F", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::griego},
    {"ISO_IR 138", "ISO 2022 IR 138", "-H", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::hebreo},
    {"ISO_IR 148", "ISO 2022 IR 148", "-M", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::latin5},
    {"ISO_IR 203", "ISO 2022 IR 203", "-b", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::latin9},
    {"ISO_IR 166", "ISO 2022 IR 166", "-T", Repertorio::ascii, Repertorio::un_byte,
     Codificacion::tailandes},
    // JIS X 0201: dos escapes, el katakana en G1 y el romano en G0.
    {"ISO_IR 13", "ISO 2022 IR 13", ")I", Repertorio::romano, Repertorio::katakana,
     Codificacion::japones_euc},
    {"", "", "(J", Repertorio::romano, Repertorio::ninguno, Codificacion::japones_euc},
    {"", "ISO 2022 IR 87", "$B", Repertorio::jis0208, Repertorio::ninguno,
     Codificacion::japones_euc},
    {"", "ISO 2022 IR 159", "$(D", Repertorio::jis0212, Repertorio::ninguno,
     Codificacion::japones_euc},
    {"", "ISO 2022 IR 149", "$)C", Repertorio::ninguno, Repertorio::ksc, Codificacion::coreano_euc},
    {"", "ISO 2022 IR 58", "$)A", Repertorio::ninguno, Repertorio::gb2312,
     Codificacion::chino_gb2312},
};

const Juego* juego_de_termino(std::string_view t) {
  for (const auto& j : JUEGOS)
    if (!t.empty() && (j.termino == t || j.con_extensiones == t)) return &j;
  return nullptr;
}

const Juego* juego_de_escape(std::string_view resto, std::size_t& largo) {
  for (const auto& j : JUEGOS) {
    if (j.escape.empty() || resto.substr(0, j.escape.size()) != j.escape) continue;
    largo = j.escape.size();
    return &j;
  }
  return nullptr;
}

std::vector<std::string> valores_de(std::string_view juego) {
  std::vector<std::string> r;
  std::size_t ini = 0;
  for (;;) {
    auto barra = juego.find('\\', ini);
    r.push_back(recortar(juego.substr(ini, barra == std::string_view::npos ? barra : barra - ini)));
    if (barra == std::string_view::npos) break;
    ini = barra + 1;
  }
  return r;
}

void poner_utf8(std::string& r, std::uint32_t cp) {
  if (cp < 0x80) {
    r += static_cast<char>(cp);
  } else if (cp < 0x800) {
    r += static_cast<char>(0xC0 | (cp >> 6));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    r += static_cast<char>(0xE0 | (cp >> 12));
    r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string latin1_a_utf8(std::string_view b) {
  std::string r;
  r.reserve(b.size() * 2);
  for (char c : b) poner_utf8(r, static_cast<unsigned char>(c));
  return r;
}

// Sin C0, DEL ni C1 (U+0080 a U+009F). El texto ya es UTF-8 válido.
std::string sin_controles(std::string t) {
  std::string r;
  r.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x20 || b == 0x7F) continue;
    if (b == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) < 0xA0) {
      ++i;
      continue;
    }
    r += t[i];
  }
  return r;
}

// Un tramo de bytes de un mismo repertorio, en UTF-8.
std::optional<std::string> tramo_en_utf8(std::string_view b, Repertorio rep, Codificacion cod) {
  auto en_euc = [&](char prefijo) -> std::optional<std::string> {
    if (b.size() % 2 != 0) return std::nullopt;
    std::string euc;
    for (std::size_t i = 0; i < b.size(); i += 2) {
      if (prefijo) euc += prefijo;
      euc += static_cast<char>(b[i] | 0x80);
      euc += static_cast<char>(b[i + 1] | 0x80);
    }
    return plataforma::utf8_desde(euc, cod);
  };
  switch (rep) {
    case Repertorio::ascii:
    case Repertorio::romano:
      return std::string(b);
    case Repertorio::un_byte:
      return plataforma::utf8_desde(b, cod);
    case Repertorio::katakana: {
      // JIS X 0201: 0xA1 a 0xDF son U+FF61 a U+FF9F.
      std::string r;
      for (char c : b) {
        auto v = static_cast<unsigned char>(c);
        if (v < 0xA1 || v > 0xDF) return std::nullopt;
        poner_utf8(r, 0xFF61u + (v - 0xA1u));
      }
      return r;
    }
    case Repertorio::jis0208:
      return en_euc(0);
    case Repertorio::jis0212:
      return en_euc('\x8f');
    case Repertorio::ksc:
    case Repertorio::gb2312:
      if (b.size() % 2 != 0) return std::nullopt;
      return plataforma::utf8_desde(b, cod);
    case Repertorio::ninguno:
      break;
  }
  return std::nullopt;
}

struct Designacion {
  Repertorio g0 = Repertorio::ascii;
  Repertorio g1 = Repertorio::ninguno;
  Codificacion c0 = Codificacion::latin1;
  Codificacion c1 = Codificacion::latin1;

  void designar(const Juego& j) {
    if (j.g0 != Repertorio::ninguno) {
      g0 = j.g0;
      c0 = j.codificacion;
    }
    if (j.g1 != Repertorio::ninguno) {
      g1 = j.g1;
      c1 = j.codificacion;
    }
  }
  bool g0_de_un_byte() const { return g0 == Repertorio::ascii || g0 == Repertorio::romano; }
};

// Con extensiones ISO 2022: se parte el valor en tramos por los escapes, por la mitad alta o baja
// de cada byte y por los delimitadores, que vuelven a la designación inicial.
std::optional<std::string> con_extensiones(std::string_view b, const Juego* inicial,
                                           bool nombre_de_persona) {
  Designacion base;
  if (inicial) base.designar(*inicial);
  Designacion d = base;
  std::string r;
  std::string tramo;
  bool tramo_alto = false;
  auto soltar = [&]() -> bool {
    if (tramo.empty()) return true;
    auto t = tramo_alto ? tramo_en_utf8(tramo, d.g1, d.c1) : tramo_en_utf8(tramo, d.g0, d.c0);
    tramo.clear();
    if (!t) return false;
    r += *t;
    return true;
  };
  for (std::size_t i = 0; i < b.size();) {
    char c = b[i];
    if (c == ESC) {
      std::size_t largo = 0;
      const Juego* j = juego_de_escape(b.substr(i + 1), largo);
      if (!j || !soltar()) return std::nullopt;
      d.designar(*j);
      i += 1 + largo;
      continue;
    }
    bool delimitador = c == '\r' || c == '\n' || c == '\f' || c == '\t' || c == '\\' ||
                       (nombre_de_persona && (c == '^' || c == '='));
    if (delimitador && d.g0_de_un_byte()) {
      if (!soltar()) return std::nullopt;
      r += c;
      d = base;
      ++i;
      continue;
    }
    bool alto = (static_cast<unsigned char>(c) & 0x80) != 0;
    if (alto != tramo_alto && !soltar()) return std::nullopt;
    tramo_alto = alto;
    tramo += c;
    ++i;
  }
  if (!soltar()) return std::nullopt;
  return r;
}

std::optional<std::string> convertir(std::string_view b, std::string_view juego,
                                     bool nombre_de_persona) {
  auto valores = valores_de(juego);
  bool extensiones = valores.size() > 1;
  for (const auto& v : valores)
    if (v.rfind("ISO 2022", 0) == 0) extensiones = true;
  if (extensiones) {
    const Juego* inicial = nullptr;
    if (!valores[0].empty()) {
      inicial = juego_de_termino(valores[0]);
      if (!inicial) return std::nullopt;
      // Un juego de dos bytes no puede ser el inicial (el texto empieza en ASCII); hay equipos
      // que lo ponen primero igual.
      if (inicial->g0 == Repertorio::jis0208 || inicial->g0 == Repertorio::jis0212)
        inicial = nullptr;
    }
    return con_extensiones(b, inicial, nombre_de_persona);
  }
  const std::string& unico = valores[0];
  if (unico.empty() || unico == "ISO_IR 6")
    return std::nullopt;  // sin juego: lo decide quien llama
  if (unico == "ISO_IR 192") {
    if (!es_utf8_valido(b)) return std::nullopt;
    return std::string(b);
  }
  if (unico == "GB18030") return plataforma::utf8_desde(b, Codificacion::gb18030);
  if (unico == "GBK") return plataforma::utf8_desde(b, Codificacion::chino_gbk);
  const Juego* j = juego_de_termino(unico);
  if (!j || j->termino != unico) return std::nullopt;
  if (j->g1 == Repertorio::un_byte) return plataforma::utf8_desde(b, j->codificacion);
  return con_extensiones(b, j, nombre_de_persona);  // ISO_IR 13: romano y katakana
}

bool solo_ascii(std::string_view b) {
  for (char c : b)
    if ((static_cast<unsigned char>(c) & 0x80) != 0 || c == ESC) return false;
  return true;
}

}  // namespace

std::string utf8_o_latin1(std::string_view bytes) {
  return sin_controles(es_utf8_valido(bytes) ? std::string(bytes) : latin1_a_utf8(bytes));
}

std::string utf8_desde_windows_1252(std::string_view bytes) {
  // 0x80 a 0x9F; 0 donde Windows-1252 no define nada (queda el punto de código C1).
  static constexpr std::uint32_t ALTOS[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string r;
  r.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    std::uint32_t cp = b;
    if (b >= 0x80 && b <= 0x9F && ALTOS[b - 0x80] != 0) cp = ALTOS[b - 0x80];
    poner_utf8(r, cp);
  }
  return r;
}

std::string texto_en_utf8(std::string_view bytes, std::string_view juego, bool nombre_de_persona) {
  // Casi todo nombre es ASCII: sin nada que convertir.
  if (solo_ascii(bytes)) return sin_controles(std::string(bytes));
  auto r = convertir(bytes, juego, nombre_de_persona);
  if (r && es_utf8_valido(*r)) return sin_controles(std::move(*r));
  return utf8_o_latin1(bytes);
}

}  // namespace zure
