// Lo común a todos los sistemas: recursos, la orden de arranque y los textos de netsh y cmd.exe.
// Lo propio de Windows está en sistema_windows.cpp; los respaldos, en sistema_posix.cpp.

#include "sistema/sistema.hpp"

#include <string>
#include <system_error>

#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::sistema {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> carpetas_de_recursos() {
  // Solo la carpeta del programa: las imágenes propias van dentro del ejecutable (la ventana las
  // busca allí primero), y ninguna carpeta de la máquina que compiló entra en la búsqueda: en
  // Windows una ruta como C:\tmp\... la puede crear cualquier usuario y dejar archivos en ella.
  std::vector<fs::path> carpetas;
  fs::path ejecutable = plataforma::ruta_del_ejecutable();
  if (!ejecutable.empty()) carpetas.push_back(ejecutable.parent_path());
  return carpetas;
}

// Only wraps, with no escaping. That is enough for paths, because a Windows file name cannot
// contain a quote; arguments with arbitrary text go through _linea_de_orden.
std::string entre_comillas(std::string_view texto) {
  std::string r;
  r.reserve(texto.size() + 2);
  r += '"';
  r += texto;
  r += '"';
  return r;
}

}  // namespace

std::optional<fs::path> _buscar_recurso(std::string_view nombre,
                                        const std::vector<fs::path>& carpetas) {
  try {
    for (const fs::path& carpeta : carpetas) {
      if (carpeta.empty()) continue;
      fs::path ruta = carpeta / ruta_de_utf8(nombre);
      // With an error_code, a missing or unreadable path counts as not found and the loop moves on
      // to the next folder. The throwing form would end the whole search.
      std::error_code ec;
      if (fs::is_regular_file(ruta, ec)) return ruta;
    }
  } catch (...) {
    // Una ruta que no se puede armar (un nombre que no es UTF-8) es un recurso que no está.
  }
  return std::nullopt;
}

bool _es_direccion_web(std::string_view url) {
  std::string_view resto;
  for (std::string_view esquema : {"https://", "http://"}) {
    if (url.size() > esquema.size() && minusculas(url.substr(0, esquema.size())) == esquema) {
      resto = url.substr(esquema.size());
      break;
    }
  }
  if (resto.empty() || resto.front() == '/') return false;
  for (char c : resto) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be refused as blanks;
    // the cast keeps them valid.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '"') return false;
  }
  return true;
}

std::optional<fs::path> ruta_recurso(std::string_view nombre) {
  try {
    return _buscar_recurso(nombre, carpetas_de_recursos());
  } catch (...) {
    // Nada de sistema/ registra: la falla vuelve en el resultado, un recurso que no está, y quien
    // lo pide sigue sin él (sin logo, sin icono).
    return std::nullopt;
  }
}

// Empty means the path is unknown; the Windows callers check for that before they write the
// registry or the firewall rules.
std::string _programa() {
  try {
    return utf8_de_ruta(plataforma::ruta_del_ejecutable());
  } catch (...) {
    // Sin ruta no hay comando de arranque: activar_autoarranque da false y la ventana lo dice.
    return {};
  }
}

std::string _comando_arranque_para(std::string_view programa) {
  return entre_comillas(programa) + " --oculto";
}

std::string _comando_arranque() {
  try {
    return _comando_arranque_para(_programa());
  } catch (...) {
    // Como arriba: sin comando no se escribe el arranque, y quien lo pidió da false.
    return {};
  }
}

namespace {

std::string nombre_de_perfil(int tipo) {
  switch (tipo) {
    case PERFIL_DOMINIO:
      return "dominio";
    case PERFIL_PRIVADO:
      return "privada";
    case PERFIL_PUBLICO:
      return "pública";
  }
  return "desconocida";
}

// "*" o vacío, un número, un rango "a-b", o una lista de ellos separada por comas. Las palabras
// de Windows (RPC, IPHTTPS, …) no son el puerto DICOM.
bool puerto_en(std::string_view lista, int puerto) {
  const std::string texto = recortar(lista);
  if (texto.empty() || texto == "*") return true;
  std::size_t ini = 0;
  while (ini <= texto.size()) {
    std::size_t coma = texto.find(',', ini);
    const std::string parte = recortar(
        std::string_view(texto).substr(ini, coma == std::string::npos ? coma : coma - ini));
    const auto guion = parte.find('-');
    try {
      std::size_t usados = 0;
      if (guion == std::string::npos) {
        if (!parte.empty() && std::stoi(parte, &usados) == puerto && usados == parte.size())
          return true;
      } else {
        const std::string a = parte.substr(0, guion), b = parte.substr(guion + 1);
        std::size_t ua = 0, ub = 0;
        const int desde = std::stoi(a, &ua), hasta = std::stoi(b, &ub);
        if (ua == a.size() && ub == b.size() && desde <= puerto && puerto <= hasta) return true;
      }
    } catch (...) {
      // Una palabra de Windows o un texto que no es un número: no es este puerto.
    }
    if (coma == std::string::npos) break;
    ini = coma + 1;
  }
  return false;
}

// Las rutas de Windows no distinguen mayúsculas; "/" y "\" son lo mismo.
std::string ruta_comparable(std::string_view ruta) {
  std::string r = minusculas(recortar(ruta));
  for (char& c : r)
    if (c == '/') c = '\\';
  return r;
}

// La regla alcanza a una conexión TCP entrante al puerto hacia este programa.
bool corresponde(const ReglaDeFirewall& r, int perfil, std::string_view programa, int puerto) {
  if (!r.habilitada || !r.entrada || (r.perfiles & perfil) == 0) return false;
  if (r.protocolo != PROTOCOLO_TCP && r.protocolo != PROTOCOLO_CUALQUIERA) return false;
  if (!r.programa.empty() && ruta_comparable(r.programa) != ruta_comparable(programa)) return false;
  // Con un protocolo cualquiera no hay puertos que mirar.
  return r.protocolo == PROTOCOLO_CUALQUIERA || puerto_en(r.puertos_locales, puerto);
}

}  // namespace

Cortafuegos _decidir_firewall(const PoliticaDeFirewall& politica, std::string_view programa,
                              int puerto) {
  if (politica.activos.empty()) return {std::nullopt, "Windows no dice en qué red está el PC"};
  std::string abierto_por;
  for (const PerfilDeFirewall& p : politica.activos) {
    const std::string red = "red " + nombre_de_perfil(p.tipo);
    if (!p.encendido) {
      if (abierto_por.empty()) abierto_por = "el firewall está apagado en la " + red;
      continue;
    }
    if (p.bloquea_toda_entrada)
      return {false, "en la " + red + " el firewall bloquea todas las conexiones entrantes"};
    const ReglaDeFirewall* permiso = nullptr;
    for (const ReglaDeFirewall& r : politica.reglas) {
      if (!corresponde(r, p.tipo, programa, puerto)) continue;
      if (!r.permite) return {false, "la regla «" + r.nombre + "» lo bloquea en la " + red};
      if (permiso == nullptr) permiso = &r;
    }
    if (permiso != nullptr) {
      if (abierto_por.empty()) abierto_por = "lo permite la regla «" + permiso->nombre + "»";
      continue;
    }
    if (p.entrada_permitida_por_omision) {
      if (abierto_por.empty()) abierto_por = "en la " + red + " se permite toda entrada";
      continue;
    }
    return {false, "ninguna regla permite el puerto " + std::to_string(puerto) + " en la " + red};
  }
  return {true, abierto_por};
}

// A single & runs the next command even if the previous one failed, so a delete that finds no rule
// does not stop the adds. Both rules share one name, so one delete clears both and repeated runs
// do not pile up copies.
std::string _parametros_firewall(std::string_view programa, int puerto) {
  const std::string regla = entre_comillas(REGLA_FIREWALL);
  std::string p;
  p += "/c netsh advfirewall firewall delete rule name=";
  p += regla;
  p += " >nul 2>&1 & netsh advfirewall firewall add rule name=";
  p += regla;
  p += " dir=in action=allow program=";
  p += entre_comillas(programa);
  p += " enable=yes profile=any & netsh advfirewall firewall add rule name=";
  p += regla;
  p += " dir=in action=allow protocol=TCP localport=";
  p += std::to_string(puerto);
  p += " enable=yes profile=any";
  return p;
}

}  // namespace zure::sistema
