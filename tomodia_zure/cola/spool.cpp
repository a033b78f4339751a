#include "tomodia_zure/cola/spool.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/listado.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

// Windows reserva estos nombres para dispositivos, en cualquier caja y con cualquier extensión:
// "CON", "nul.dcm" y "Com1.txt" no se pueden crear como archivos ni carpetas.
bool es_nombre_de_dispositivo(std::string_view nombre) {
  std::string raiz = minusculas(nombre.substr(0, nombre.find('.')));
  if (raiz == "con" || raiz == "prn" || raiz == "aux" || raiz == "nul") return true;
  return raiz.size() == 4 && (raiz.starts_with("com") || raiz.starts_with("lpt")) &&
         raiz[3] >= '0' && raiz[3] <= '9';
}

}  // namespace

std::string nombre_seguro(std::string_view texto) {
  std::string r(texto);
  for (char& c : r) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  if (std::all_of(r.begin(), r.end(), [](char c) { return c == '.'; })) return "_";
  // Lo que Windows no admite se arregla en todo sistema, para que una cola pase de una máquina a
  // otra sin cambiar de nombres. Windows quita el punto final de un nombre de carpeta ("1.2." y
  // "1.2" serían la misma), así que el punto final pasa a "_", como cualquier otro carácter que
  // no sirve; a un nombre de dispositivo se le antepone "_". Un UID bien formado no termina en
  // punto ni empieza con letras, así que conserva su nombre.
  if (r.back() == '.') r.back() = '_';
  if (es_nombre_de_dispositivo(r)) r.insert(0, "_");
  return r;
}

std::string resumen_corto(std::string_view texto) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  if (EVP_Digest(texto.data(), texto.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 || n < 8)
    throw std::runtime_error("no se pudo calcular el SHA-256");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < 8; ++i) {
    r.push_back(HEX[d[i] >> 4]);
    r.push_back(HEX[d[i] & 0xF]);
  }
  return r;
}

std::string clave_de_estudio(std::optional<std::string_view> uid_estudio, std::string_view grupo) {
  if (!uid_estudio || uid_estudio->empty())
    return grupo.empty() ? std::string(SIN_UID) : std::string(SIN_UID) + "-" + resumen_corto(grupo);
  std::string clave = nombre_seguro(*uid_estudio);
  if (clave.size() > MAX_NOMBRE)
    clave = clave.substr(0, MAX_NOMBRE - 17) + "-" + resumen_corto(*uid_estudio);
  // La carpeta "1.2.zip" de un estudio ocuparía el nombre del archivo del estudio "1.2".
  if (termina_en(clave, ".zip", true)) clave[clave.size() - 4] = '_';
  const std::string m = minusculas(clave);
  if (m == DESCARTADOS || m.starts_with(SIN_UID) || clave.front() == '.') clave.insert(0, "_");
  return clave;
}

std::string texto_de_origen(const fs::path& carpeta) {
  fs::path p = carpeta.lexically_normal();
  p.make_preferred();
  std::string t = utf8_de_ruta(p);
  while (t.size() > 1 && (t.back() == '/' || t.back() == '\\')) {
    // La raíz de una unidad ("C:\") conserva su separador.
    if (t.size() == 3 && t[1] == ':') break;
    t.pop_back();
  }
  return t;
}

void escribir_ficha(const fs::path& carpeta, std::string_view paciente, std::string_view origen) {
  try {
    std::error_code ec;
    fs::create_directories(carpeta, ec);
    std::string texto;
    texto.append(paciente).append(FIN_DE_LINEA).append(origen).append(FIN_DE_LINEA);
    escribir_de_una_vez(carpeta / FICHA, texto);
  } catch (...) {
    // La ficha solo sirve para mostrar: un fallo no detiene nada.
  }
}

std::pair<std::string, std::string> leer_ficha(const fs::path& carpeta) {
  auto contenido = leer_archivo(carpeta / FICHA);
  if (!contenido || !es_utf8_valido(*contenido)) return {};
  auto lineas = dividir_lineas(*contenido);
  std::pair<std::string, std::string> r;
  if (!lineas.empty()) r.first = lineas[0];
  if (lineas.size() > 1) r.second = lineas[1];
  return r;
}

namespace {

// Un texto de una línea del archivo: un salto de línea adentro correría las líneas que siguen.
std::string en_una_linea(std::string_view texto) {
  std::string r(texto);
  std::replace_if(
      r.begin(), r.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return r;
}

}  // namespace

void escribir_rechazo(const fs::path& carpeta, std::string_view error, std::string_view consejo,
                      OrigenDeRechazo origen) {
  try {
    std::string texto = en_una_linea(error);
    texto.append(FIN_DE_LINEA).append(en_una_linea(consejo)).append(FIN_DE_LINEA);
    if (origen == OrigenDeRechazo::local) texto.append(LINEA_RECHAZO_LOCAL).append(FIN_DE_LINEA);
    escribir_de_una_vez(carpeta / RECHAZADO, texto);
  } catch (...) {
    // Sin marca el estudio se reintenta en la próxima corrida; nada se pierde.
  }
}

bool esta_rechazado(const fs::path& carpeta) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(carpeta / RECHAZADO, ec));
}

MarcaDeRechazo leer_rechazo(const fs::path& carpeta) {
  MarcaDeRechazo m;
  auto contenido = leer_archivo(carpeta / RECHAZADO);
  if (!contenido) return m;
  auto lineas = dividir_lineas(*contenido);
  if (!lineas.empty()) m.motivo = lineas[0];
  if (lineas.size() > 2 && lineas[2] == LINEA_RECHAZO_LOCAL) m.origen = OrigenDeRechazo::local;
  return m;
}

std::string motivo_de_rechazo(const fs::path& carpeta) {
  return leer_rechazo(carpeta).motivo;
}

namespace {

bool es_dcm(const EntradaDeCarpeta& e) {
  return e.tipo == TipoDeEntrada::archivo && termina_en(e.nombre, EXTENSION_DCM);
}

// La búsqueda de quietos, y con `con_tamano` también el tamaño de la cola en el mismo recorrido:
// cada archivo se consulta una sola vez.
RevisionDeLaCola recorrer_cola(const fs::path& spool, bool con_tamano, double quieto_s,
                               double ahora) {
  RevisionDeLaCola r;
  std::error_code ec;
  auto entradas = listar_carpeta(spool, con_tamano ? Datos::de_archivos : Datos::ninguno, ec);
  if (ec == std::errc::no_such_file_or_directory) return r;
  if (ec) throw fs::filesystem_error("no se pudo listar la cola", spool, ec);
  std::sort(entradas.begin(), entradas.end(),
            [](const auto& a, const auto& b) { return a.nombre < b.nombre; });

  std::vector<std::string> dcm;
  for (const auto& e : entradas) {
    if (e.tipo == TipoDeEntrada::archivo && con_tamano) r.bytes += e.tamano;
    if (e.tipo != TipoDeEntrada::carpeta) continue;
    const bool medir = con_tamano && e.nombre != DESCARTADOS;
    fs::path carpeta = spool / ruta_de_utf8(e.nombre);
    // Una carpeta que otro hilo acaba de mover o borrar se salta, como una vacía.
    auto archivos = listar_carpeta(carpeta, Datos::de_archivos, ec);
    if (ec) continue;
    dcm.clear();
    bool reciente = false;
    for (auto& a : archivos) {
      if (medir) {
        if (a.tipo == TipoDeEntrada::archivo)
          r.bytes += a.tamano;
        else if (a.tipo == TipoDeEntrada::carpeta)
          r.bytes += tamano_de_carpeta(carpeta / ruta_de_utf8(a.nombre));
      }
      if (reciente || !es_dcm(a)) continue;
      if (ahora - a.modificado < quieto_s) {
        reciente = true;  // basta uno para saber que sigue llegando
        if (!medir) break;
        continue;
      }
      dcm.push_back(std::move(a.nombre));
    }
    if (reciente || dcm.empty()) continue;
    std::sort(dcm.begin(), dcm.end());
    EstudioQuieto q;
    q.archivos.reserve(dcm.size());
    for (const auto& n : dcm) q.archivos.push_back(carpeta / ruta_de_utf8(n));
    q.carpeta = std::move(carpeta);
    r.quietos.push_back(std::move(q));
  }
  return r;
}

enum class Mirada { fallo, para_recordar, sin_recordar };

// Lo que hace falta saber de una carpeta de estudio, consultando cada archivo. Con subcarpetas no
// se puede recordar: lo que cambia dentro de ellas no cambia la hora de la carpeta.
Mirada mirar_carpeta(const fs::path& carpeta, MemoriaDeLaCola::Carpeta& c) {
  std::error_code ec;
  auto archivos = listar_carpeta(carpeta, Datos::de_archivos, ec);
  if (ec) return Mirada::fallo;
  bool con_subcarpetas = false;
  for (const auto& a : archivos) {
    if (a.tipo == TipoDeEntrada::archivo) {
      c.bytes += a.tamano;
      if (es_dcm(a)) {
        c.ultimo_dcm = std::max(c.ultimo_dcm, a.modificado);
        ++c.cortes;
      }
    } else if (a.tipo == TipoDeEntrada::carpeta) {
      c.bytes += tamano_de_carpeta(carpeta / ruta_de_utf8(a.nombre));
      con_subcarpetas = true;
    }
  }
  return con_subcarpetas ? Mirada::sin_recordar : Mirada::para_recordar;
}

}  // namespace

std::uint64_t MemoriaDeLaCola::resumen(std::string_view nombre) {
  // FNV-1a de 64 bits: el mismo en todo sistema.
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : nombre) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

const MemoriaDeLaCola::Carpeta* MemoriaDeLaCola::buscar(std::string_view nombre) const {
  const std::uint64_t h = resumen(nombre);
  auto it = std::lower_bound(carpetas.begin(), carpetas.end(), h,
                             [](const Recuerdo& r, std::uint64_t v) { return r.nombre < v; });
  return it != carpetas.end() && it->nombre == h ? &it->carpeta : nullptr;
}

RevisionRecordada revisar_cola(const fs::path& spool, double quieto_s, double ahora,
                               MemoriaDeLaCola& memoria) {
  if (ahora < 0) ahora = ahora_epoch();
  RevisionRecordada r;
  std::error_code ec;
  auto entradas = listar_carpeta(spool, Datos::de_todo, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    memoria.carpetas.clear();
    return r;
  }
  if (ec) throw fs::filesystem_error("no se pudo listar la cola", spool, ec);
  std::sort(entradas.begin(), entradas.end(),
            [](const auto& a, const auto& b) { return a.nombre < b.nombre; });

  std::vector<MemoriaDeLaCola::Recuerdo> vistas;
  vistas.reserve(memoria.carpetas.size());
  for (auto& e : entradas) {
    if (e.tipo == TipoDeEntrada::archivo) r.bytes += e.tamano;
    if (e.tipo != TipoDeEntrada::carpeta || e.nombre == DESCARTADOS) continue;
    MemoriaDeLaCola::Carpeta c;
    Mirada mirada = Mirada::para_recordar;
    const auto* previa = memoria.buscar(e.nombre);
    if (previa != nullptr && previa->modificada == e.modificado &&
        ahora - e.modificado >= MemoriaDeLaCola::MARGEN_S) {
      c = *previa;
    } else {
      c.modificada = e.modificado;
      mirada = mirar_carpeta(spool / ruta_de_utf8(e.nombre), c);
      // Una carpeta que otro hilo acaba de mover o borrar se salta, como una vacía.
      if (mirada == Mirada::fallo) continue;
    }
    r.bytes += c.bytes;
    if (c.cortes > 0 && ahora - c.ultimo_dcm >= quieto_s)
      r.quietos.push_back({spool / ruta_de_utf8(e.nombre), c.cortes, c.ultimo_dcm});
    if (mirada == Mirada::para_recordar) vistas.push_back({MemoriaDeLaCola::resumen(e.nombre), c});
  }
  std::sort(vistas.begin(), vistas.end(),
            [](const auto& a, const auto& b) { return a.nombre < b.nombre; });
  vistas.shrink_to_fit();
  memoria.carpetas = std::move(vistas);
  return r;
}

CortesDelEstudio cortes_del_estudio(const fs::path& carpeta) {
  CortesDelEstudio r;
  std::error_code ec;
  std::vector<std::string> dcm;
  for (auto& a : listar_carpeta(carpeta, Datos::de_archivos, ec)) {
    if (!es_dcm(a)) continue;
    r.ultimo = std::max(r.ultimo, a.modificado);
    dcm.push_back(std::move(a.nombre));
  }
  std::sort(dcm.begin(), dcm.end());
  r.archivos.reserve(dcm.size());
  for (const auto& n : dcm) r.archivos.push_back(carpeta / ruta_de_utf8(n));
  return r;
}

std::vector<EstudioQuieto> estudios_quietos(const fs::path& spool, double quieto_s, double ahora) {
  if (ahora < 0) ahora = ahora_epoch();
  return recorrer_cola(spool, false, quieto_s, ahora).quietos;
}

RevisionDeLaCola revisar_cola(const fs::path& spool, double quieto_s, double ahora) {
  if (ahora < 0) ahora = ahora_epoch();
  return recorrer_cola(spool, true, quieto_s, ahora);
}

std::uint64_t tamano_de_carpeta(const fs::path& carpeta) {
  std::error_code ec;
  std::uint64_t total = 0;
  for (const auto& e : listar_carpeta(carpeta, Datos::de_archivos, ec)) {
    if (e.tipo == TipoDeEntrada::archivo)
      total += e.tamano;
    else if (e.tipo == TipoDeEntrada::carpeta)
      total += tamano_de_carpeta(carpeta / ruta_de_utf8(e.nombre));
  }
  return total;
}

std::set<std::string> claves_en_la_cola(const fs::path& spool) {
  std::set<std::string> claves;
  std::error_code ec;
  for (const auto& e : listar_carpeta(spool, Datos::ninguno, ec)) {
    if (e.tipo != TipoDeEntrada::carpeta) continue;
    std::error_code ec2;
    auto archivos = listar_carpeta(spool / ruta_de_utf8(e.nombre), Datos::ninguno, ec2);
    if (std::any_of(archivos.begin(), archivos.end(), es_dcm)) claves.insert(e.nombre);
  }
  return claves;
}

fs::path zip_del_estudio(const fs::path& carpeta) {
  fs::path c = carpeta.has_filename() ? carpeta : carpeta.parent_path();
  fs::path nombre = c.filename();
  nombre += ".zip";
  return c.parent_path() / nombre;
}

}  // namespace zure
