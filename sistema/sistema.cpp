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
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '"') return false;
  }
  return true;
}

std::optional<fs::path> ruta_recurso(std::string_view nombre) {
  try {
    return _buscar_recurso(nombre, carpetas_de_recursos());
  } catch (...) {
    return std::nullopt;
  }
}

std::string _programa() {
  try {
    return utf8_de_ruta(plataforma::ruta_del_ejecutable());
  } catch (...) {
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
    return {};
  }
}

std::vector<std::string> _argumentos_netsh() {
  return {"advfirewall", "firewall", "show", "rule", "name=" + std::string(REGLA_FIREWALL)};
}

std::string _linea_de_orden(const std::vector<std::string>& argumentos) {
  std::string linea;
  for (const std::string& arg : argumentos) {
    if (!linea.empty()) linea += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      linea += arg;
      continue;
    }
    // Reglas de CommandLineToArgvW: las barras invertidas solo cuentan delante de una comilla.
    linea += '"';
    std::size_t barras = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++barras;
        continue;
      }
      if (c == '"') {
        linea.append(barras * 2 + 1, '\\');
      } else {
        linea.append(barras, '\\');
      }
      barras = 0;
      linea += c;
    }
    linea.append(barras * 2, '\\');
    linea += '"';
  }
  return linea;
}

bool _interpretar_netsh(int codigo_de_salida, std::string_view salida, int puerto) {
  if (codigo_de_salida != 0) return false;
  return salida.find(std::to_string(puerto)) != std::string_view::npos ||
         salida.find("Any") != std::string_view::npos;
}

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
