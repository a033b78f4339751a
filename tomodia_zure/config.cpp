/*
 * Loads, checks and edits the program's .ini file, and decides which folder it lives in.
 * cargar_config writes the template when the file is missing, reads the text back and passes it to
 * analizar, which fills a Config with sections of raw strings plus warnings. Values stay text
 * until a Config getter converts them, so a bad number or switch fails when it is asked for, not
 * at load. guardar_en_ini doesn't go through Config: it edits the lines of the file itself, so a
 * Config loaded earlier keeps its old values until the file is loaded again. Writing the template
 * and saving a key share one process-wide mutex. The date functions turn the watermark into epoch
 * seconds and write it back as local time.
 */
#include "tomodia_zure/config.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/juegos_de_caracteres.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

// This text goes through analizar like any user file, so a key added here also needs a row in
// seccion_de_clave, or a fresh install starts with a warning. Some accepted keys, such as modelo
// and nivel_log, are left out of the template.
const std::string_view CONFIG_DEFECTO =
    "; ─────────────────────────────────────────────────────────────────────\n"
    ";  Tomodia Vavo — configuración\n"
    ";\n"
    ";  Se creó sola en el primer arranque. Edita api_key y listo.\n"
    "; ─────────────────────────────────────────────────────────────────────\n"
    "\n"
    "[cuenta]\n"
    "; Se saca en Tomodia → Dashboard → Ajustes → API keys.\n"
    "; Empieza con tmd_live_ (o con tmd_test_ si es una de la sandbox).\n"
    "api_key  =\n"
    "api_url  = https://app.tomodia.com/api/v1\n"
    "\n"
    "[dicom]\n"
    "; Esto es lo que se escribe en el equipo, en la pantalla de destinos DICOM.\n"
    "ae_title = TOMODIA\n"
    "puerto   = 11112\n"
    "\n"
    "; Segundos sin recibir nada para dar un estudio por terminado. DICOM nunca avisa\n"
    "; cuándo terminó un estudio (400 cortes llegan de a uno). ¿Por qué 180 y no 45? Los\n"
    "; equipos J. Morita abren una asociación por cada imagen, y los Dexis mandan desde una\n"
    "; cola con una demora configurable y la revisan una vez por minuto: entre corte y corte\n"
    "; puede pasar más de un minuto. Cortar antes de tiempo parte un examen en dos, y eso es\n"
    "; peor que esperar dos minutos más. Bájalo solo para equipos que se sabe que mandan sin\n"
    "; pausas.\n"
    "quieto_s = 180\n"
    "\n"
    "[modo]\n"
    "; Cómo llegan los exámenes: dicom | carpeta\n"
    "; Vacío = todavía no se eligió (la ventana lo pregunta al arrancar). En modo consola,\n"
    "; vacío funciona como dicom.\n"
    "entrada  =\n"
    "\n"
    "; Interruptor general: si | no\n"
    "; Empieza en no a propósito: elegir una carpeta no tiene que ponerse a subir en el mismo\n"
    "; gesto. Una carpeta equivocada mandaría exámenes de pacientes a otra cuenta; por eso\n"
    "; primero se elige, se mira lo elegido y recién entonces se enciende. Una vez encendido,\n"
    "; sigue encendido aunque se reinicie el programa.\n"
    "activo   = no\n"
    "\n"
    "; Qué equipo está instalado, para que la ventana muestre las instrucciones de esa marca:\n"
    "; carestream | sirona | dexis | morita |\n"
    "; newtom | otra\n"
    "marca    =\n"
    "\n"
    "[carpeta]\n"
    "; La carpeta donde el programa del equipo guarda sus DICOM, para los equipos que no\n"
    "; mandan por la red (por ejemplo un CS Imaging sin su módulo DICOM, que se vende aparte).\n"
    "; Nunca se escribe ni se borra nada ahí adentro: es la biblioteca del equipo, y mover un\n"
    "; archivo rompe su catálogo. El programa solo lee, copia lo que necesita y anota los\n"
    "; estudios ya subidos en subidos.txt, junto a los archivos del programa.\n"
    "; Ejemplo: vigilar  = C:\\CS Imaging\\Data\n"
    "vigilar  =\n"
    "\n"
    "; Marca de agua: solo se toman los archivos guardados después de esta fecha. Se pone\n"
    "; sola al elegir la carpeta, con la fecha de ese momento. Sin ella, la primera pasada por\n"
    "; una carpeta con diez mil exámenes viejos los subiría todos y gastaría la cuota del\n"
    "; cliente. Es una fecha y hora ISO, por ejemplo 2026-08-21T18:32:00. Una fecha más vieja\n"
    "; recupera exámenes más viejos; borrarla sube todo lo que haya en la carpeta.\n"
    "desde    =\n"
    "\n"
    "; Si es la carpeta del propio programa del equipo o una a la que se exporta a mano. El\n"
    "; mecanismo es el mismo, solo cambia la promesa: en una carpeta de exportación no aparece\n"
    "; nada hasta que alguien exporta. Cambia solo lo que explica la ventana, nunca lo que se\n"
    "; sube.\n"
    "exportada = no\n"
    "\n"
    "[avanzado]\n"
    "; Dónde esperan los estudios mientras se suben. Vacío = junto a los archivos del programa.\n"
    "spool    =\n";

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Sección de la que se lee cada clave; el editor agrega ahí una clave que falta.
std::optional<std::string_view> seccion_de_clave(std::string_view clave) {
  struct Par {
    std::string_view clave;
    std::string_view seccion;
  };
  // Both directions depend on this table: analizar warns about a key that is absent or sits under
  // another section, and guardar_en_ini refuses an absent key and uses the section to place a new
  // line. Keys are in lowercase because callers lowercase before looking them up.
  static constexpr Par TABLA[] = {
      {"api_key", "cuenta"},
      {"api_url", "cuenta"},
      {"ae_title", "dicom"},
      {"puerto", "dicom"},
      {"quieto_s", "dicom"},
      {"entrada", "modo"},
      {"activo", "modo"},
      {"marca", "modo"},
      {"modelo", "modo"},
      {"vigilar", "carpeta"},
      {"desde", "carpeta"},
      {"exportada", "carpeta"},
      {"spool", "avanzado"},
      {"ca_extra", "avanzado"},
      {"url_actualizaciones", "avanzado"},
      {"limite_subida_kbps", "avanzado"},
      {"nivel_log", "avanzado"},
  };
  for (const auto& p : TABLA)
    if (p.clave == clave) return p.seccion;
  return std::nullopt;
}

// The names must cover the sections used in seccion_de_clave. If one were missing here, its keys
// would still be stored, but analizar would report the section as foreign and stop checking the
// keys inside it.
bool es_seccion_conocida(std::string_view seccion) {
  for (std::string_view s : {"cuenta", "dicom", "modo", "carpeta", "avanzado"})
    if (s == seccion) return true;
  return false;
}

// Un valor entre comillas dobles las pierde, como en el lector de INI de Windows.
std::string sin_comillas(std::string valor) {
  // The size check keeps a lone quote from counting as both the opening and the closing one. One
  // pair is removed, so blanks inside the quotes survive: " a " in quotes keeps its two spaces.
  if (valor.size() >= 2 && valor.front() == '"' && valor.back() == '"')
    return valor.substr(1, valor.size() - 2);
  return valor;
}

std::mutex& candado_del_ini() {
  // A local static is built on first use, and C++ makes that construction thread-safe. The mutex
  // is not recursive, so code holding it must not call guardar_en_ini.
  static std::mutex m;
  return m;
}

std::string_view sin_bom(std::string_view linea) {
  if (linea.substr(0, BOM.size()) == BOM) linea.remove_prefix(BOM.size());
  return linea;
}

// Only the first character counts, so there are no trailing comments: in "puerto = 11112 ; nota"
// the value is "11112 ; nota", which entero then rejects.
bool es_comentario(std::string_view recortada) {
  return !recortada.empty() && (recortada.front() == ';' || recortada.front() == '#');
}

bool es_cabecera_de_seccion(std::string_view recortada) {
  return recortada.size() >= 2 && recortada.front() == '[' && recortada.back() == ']';
}

// El nombre de la sección de una línea recortada "[ … ]", en minúsculas: como en el lector de INI
// de Windows, [AVANZADO] es [avanzado]. nullopt si la línea no es una cabecera.
std::optional<std::string> nombre_de_seccion(std::string_view recortada) {
  // "[ Modo ]" gives "modo", while "[]" gives an empty string and not nullopt, so a caller that
  // needs a real name has to check for that too.
  if (!es_cabecera_de_seccion(recortada)) return std::nullopt;
  return minusculas(recortar(recortada.substr(1, recortada.size() - 2)));
}

// The ending is added after each line, the last one included.
std::string con_fin_de_linea(std::string_view texto, std::string_view fin) {
  std::string r;
  for (const auto& linea : dividir_lineas(texto)) {
    r += linea;
    r += fin;
  }
  return r;
}

// El texto del archivo en UTF-8: un archivo guardado como "ANSI" por un editor viejo (Windows-1252)
// no es UTF-8 válido y se lee en esa codificación.
std::string en_utf8(std::string_view contenido) {
  // The BOM is removed before the encoding is decided, so it never becomes part of the first line,
  // where it would keep "[cuenta]" from being recognised as a header.
  contenido = sin_bom(contenido);
  if (es_utf8_valido(contenido)) return std::string(contenido);
  return utf8_desde_windows_1252(contenido);
}

// Makes one pass over the lines, with the current section as its state. Lines that cannot be
// understood throw, while doubtful but readable ones go to avisos and loading continues.
Config analizar(const fs::path& ruta, std::string_view crudo) {
  const std::string nombre = utf8_de_ruta(ruta);
  // Builds the exception and leaves the throw to the caller, so each throw stays visible at the
  // point where parsing stops.
  auto fallo = [&](std::size_t n, const std::string& motivo) {
    return ErrorDeConfig("no se entiende " + nombre + ", línea " + std::to_string(n) + ": " +
                         motivo);
  };
  const std::string contenido = en_utf8(crudo);
  Config cfg;
  cfg.ruta = ruta;
  auto aviso = [&](std::size_t n, const std::string& que) {
    cfg.avisos.push_back(nombre + ", línea " + std::to_string(n) + ": " + que);
  };
  // Points into cfg.secciones. Adding sections doesn't invalidate it, because std::map never moves
  // its existing elements. While it is null, no header has been seen yet.
  std::map<std::string, std::string>* actual = nullptr;
  std::string seccion;
  // Las claves de este bloque de la sección: una sección que aparece dos veces (un bloque pegado
  // al final del archivo) se une a la anterior y su clave gana, pero una clave dos veces en el
  // mismo bloque es seguramente un descuido y se avisa.
  std::map<std::string, std::size_t> en_el_bloque;
  std::size_t n = 0;
  for (const auto& linea : dividir_lineas(contenido)) {
    ++n;
    std::string t = recortar(linea);
    if (t.empty() || es_comentario(t)) continue;
    // A line that starts with a bracket is taken as a header even if it contains "=", so "[modo =
    // x" is an error and not a setting.
    if (t.front() == '[') {
      auto nombre_seccion = nombre_de_seccion(t);
      if (!nombre_seccion || nombre_seccion->empty())
        throw fallo(n, "«" + t + "» no es un nombre de sección entre corchetes");
      seccion = *nombre_seccion;
      // This has to be asked before the next line, because operator[] creates the section. It
      // limits the foreign-section warning to the first appearance.
      const bool repetida = cfg.secciones.count(seccion) != 0;
      actual = &cfg.secciones[seccion];
      en_el_bloque.clear();
      if (!repetida && !es_seccion_conocida(seccion))
        aviso(n, "la sección [" + seccion + "] no es de este archivo; lo que tiene no se usa");
      continue;
    }
    // The first "=" splits the line, so a value may contain more of them: "api_key = a=b" stores
    // "a=b".
    auto igual = t.find('=');
    if (igual == std::string::npos)
      throw fallo(n, "«" + t + "» no es una sección, un ajuste (clave = valor) ni un comentario");
    std::string clave = minusculas(recortar(std::string_view(t).substr(0, igual)));
    if (clave.empty()) throw fallo(n, "falta el nombre de la clave antes del =");
    if (actual == nullptr) throw fallo(n, "«" + clave + "» está antes de la primera sección");
    if (auto previa = en_el_bloque.find(clave); previa != en_el_bloque.end())
      aviso(n, "la clave «" + clave + "» ya estaba en la línea " + std::to_string(previa->second) +
                   "; vale esta, la última");
    // The value is stored before the key is checked, so misplaced and unknown keys are also in the
    // Config, under the section where they were written.
    en_el_bloque[clave] = n;
    (*actual)[clave] = sin_comillas(recortar(std::string_view(t).substr(igual + 1)));
    // Una clave mal escrita no puede caer en silencio en su valor por omisión.
    if (!es_seccion_conocida(seccion)) continue;
    // Keys of a foreign section don't reach this point, since that section already got its own
    // warning. A "puerto" under [modo] does, and the warning names [dicom] as its place.
    auto suya = seccion_de_clave(clave);
    if (!suya)
      aviso(n, "la clave «" + clave + "» no es de este archivo; no se usa");
    else if (*suya != seccion)
      aviso(n, "la clave «" + clave + "» va en [" + std::string(*suya) + "], no en [" + seccion +
                   "]; así no se usa");
  }
  return cfg;
}

std::string motivo(const std::error_code& ec) {
  return ec.message();
}

// leer_archivo puede lanzar en vez de dar nullopt (una carpeta con el nombre del archivo).
std::optional<std::string> leer_si_se_puede(const fs::path& ruta) {
  try {
    return leer_archivo(ruta);
  } catch (const std::exception& e) {
    // Quien llama decide: cargar_config sigue con los valores por omisión, guardar_en_ini no
    // escribe.
    log().debug("  no se pudo leer " + utf8_de_ruta(ruta) + ": " + e.what());
    return std::nullopt;
  }
}

}  // namespace

bool ae_title_valido(std::string_view ae) {
  // The length is counted in bytes. A non-ASCII byte fails the range test below whether char is
  // signed or not: it is either negative or above 0x7e.
  if (ae.empty() || ae.size() > 16) return false;
  // El repertorio básico de DICOM (ASCII imprimible), sin la barra invertida, que en DICOM
  // separa valores.
  for (char c : ae)
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  return ae.find_first_not_of(' ') != std::string_view::npos;
}

// Any word outside the list counts as false without an error, "yes" included. si_o_no is the
// strict variant that tells an unknown word from a no.
bool es_verdadero(std::string_view valor) {
  std::string v = minusculas(recortar(valor));
  return v == "si" || v == "sí" || v == "true" || v == "1";
}

std::optional<bool> si_o_no(std::string_view valor) {
  std::string v = minusculas(recortar(valor));
  if (v == "si" || v == "sí" || v == "yes" || v == "true" || v == "1") return true;
  if (v.empty() || v == "no" || v == "false" || v == "0") return false;
  return std::nullopt;
}

// The arguments are lowercased because analizar stores names that way. The result is a copy, so it
// stays valid if the Config changes.
std::optional<std::string> Config::buscar(std::string_view seccion, std::string_view clave) const {
  auto s = secciones.find(minusculas(seccion));
  if (s == secciones.end()) return std::nullopt;
  auto c = s->second.find(minusculas(clave));
  if (c == s->second.end()) return std::nullopt;
  return c->second;
}

std::string Config::texto(std::string_view seccion, std::string_view clave,
                          std::string_view si_falta) const {
  auto v = buscar(seccion, clave);
  return v ? *v : std::string(si_falta);
}

bool Config::booleano(std::string_view seccion, std::string_view clave, bool si_falta) const {
  auto v = buscar(seccion, clave);
  return v ? es_verdadero(*v) : si_falta;
}

// An empty value is a definite no here, not a missing one: "activo =" gives false even when
// si_falta is true.
bool Config::si_no(std::string_view seccion, std::string_view clave, bool si_falta) const {
  auto v = buscar(seccion, clave);
  if (!v) return si_falta;
  if (auto r = si_o_no(*v)) return *r;
  throw ErrorDeConfig("en " + utf8_de_ruta(ruta) + ", «" + std::string(clave) +
                      "» tiene que ser si o no, y dice «" + *v + "»");
}

// The fallback applies only to an absent key. "puerto =" with nothing after it throws, as does a
// value outside the range, so a typo never turns into the default.
int Config::entero(std::string_view seccion, std::string_view clave, int si_falta, int minimo,
                   int maximo) const {
  auto v = buscar(seccion, clave);
  if (!v) return si_falta;
  std::string_view t = *v;
  bool negativo = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negativo = t.front() == '-';
    t.remove_prefix(1);
  }
  long long n = 0;
  // At most ten digits are accepted after the optional sign, leading zeros included, and a bare
  // "+" or "-" is rejected.
  bool ok = !t.empty() && t.size() <= 10;
  for (char c : t) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (negativo) n = -n;
  if (!ok || n < minimo || n > maximo)
    throw ErrorDeConfig("en " + utf8_de_ruta(ruta) + ", «" + std::string(clave) +
                        "» tiene que ser un número entero entre " + std::to_string(minimo) + " y " +
                        std::to_string(maximo) + ", y dice «" + *v + "»");
  // Both limits are int, so a value that passed the range check fits the cast.
  return static_cast<int>(n);
}

fs::path carpeta_del_programa() {
  fs::path exe = plataforma::ruta_del_ejecutable();
  if (!exe.empty()) return exe.parent_path();
  std::error_code ec;
  // Used when the platform gives no executable path. The error_code overload doesn't throw for a
  // filesystem error and returns an empty path instead.
  return fs::current_path(ec);
}

fs::path carpeta_base() {
  const fs::path programa = carpeta_del_programa();
  std::error_code ec;
  // The presence of the .ini alone selects portable mode, so creating or deleting that file beside
  // the executable changes the base folder at the next call.
  if (fs::exists(programa / NOMBRE_CONFIG, ec)) return programa;
  const fs::path usuario = plataforma::carpeta_por_usuario();
  fs::create_directories(usuario, ec);
  // create_directories returns false when the folder already exists, so its result says nothing
  // about failure. The error code and the directory check decide instead, and otherwise the
  // program folder is used.
  if (!ec && fs::is_directory(usuario, ec)) {
    // Es solo del programa y guarda nombres de pacientes: solo su dueño entra. La del programa
    // (forma portátil) se deja como está: puede ser la de una instalación compartida.
    plataforma::carpeta_solo_para_el_dueno(usuario);
    return usuario;
  }
  return programa;
}

Config cargar_config(const fs::path& ruta) {
  std::error_code ec;
  bool creado = false;
  if (!fs::exists(ruta, ec)) {
    try {
      std::lock_guard g(candado_del_ini());
      escribir_privado_de_una_vez(ruta, con_fin_de_linea(CONFIG_DEFECTO, FIN_DE_LINEA));
    } catch (const fs::filesystem_error& e) {
      // Callers then have one exception type to handle for a configuration that cannot be used.
      // The system's reason is kept in the text.
      throw ErrorDeConfig("no se pudo crear " + utf8_de_ruta(ruta) + ": " + motivo(e.code()));
    }
    creado = true;
  }
  // A template written just now is read back from disk too, so a first start follows the same path
  // as later ones.
  auto contenido = leer_si_se_puede(ruta);
  Config cfg;
  if (contenido) {
    cfg = analizar(ruta, *contenido);
  } else {
    // The getters name this path in their errors, so it is set even when nothing could be read.
    cfg.ruta = ruta;
  }
  cfg.creado = creado;
  return cfg;
}

// Reads left to right with a cursor, i, that the two lambdas share and advance. Optional parts are
// tried in order, and whatever is left over at the end makes the date invalid.
std::optional<double> leer_fecha(std::string_view texto) {
  const std::string t = recortar(texto);
  // Zero means that no watermark is set, which is different from nullopt, a text that could not be
  // read.
  if (t.empty()) return 0.0;
  std::size_t i = 0;
  // Takes exactly n digits, so "2026-8-21" is rejected. On failure the cursor stays where it was,
  // though v may hold part of the number.
  auto digitos = [&](std::size_t n, int& v) {
    if (i + n > t.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  // Moves only on a match, which lets the same helper test for optional separators.
  auto signo = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };

  int anio = 0, mes = 0, dia = 0;
  if (!digitos(4, anio) || !signo('-') || !digitos(2, mes) || !signo('-') || !digitos(2, dia))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day fecha{year(anio), month(static_cast<unsigned>(mes)),
                             day(static_cast<unsigned>(dia))};
  // Catches dates that have the right shape but don't exist, such as 2026-02-30. mktime would
  // otherwise roll that one over into March.
  if (!fecha.ok()) return std::nullopt;

  int hora = 0, minuto = 0, segundo = 0;
  double fraccion = 0;
  bool con_hora = false;
  if (i < t.size() && (t[i] == 'T' || t[i] == ' ')) {
    ++i;
    con_hora = true;
    if (!digitos(2, hora) || !signo(':') || !digitos(2, minuto)) return std::nullopt;
    if (signo(':')) {
      if (!digitos(2, segundo)) return std::nullopt;
      if (signo('.') || signo(',')) {
        // Each digit weighs a tenth of the one before: ".25" adds 2 × 0.1 and then 5 × 0.01.
        double escala = 0.1;
        std::size_t ini = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
          fraccion += (t[i] - '0') * escala;
          escala /= 10;
          ++i;
        }
        // A separator with no digits after it, as in "18:32:05.", is an error.
        if (i == ini) return std::nullopt;
      }
    }
    if (hora > 23 || minuto > 59 || segundo > 59) return std::nullopt;
  }

  std::optional<int> desfase_s;
  // A zone is read only after a time. In "2026-08-21Z" the Z stays unread and the final length
  // check rejects the text.
  if (con_hora && i < t.size()) {
    if (signo('Z')) {
      desfase_s = 0;
    } else if (t[i] == '+' || t[i] == '-') {
      int sentido = t[i] == '-' ? -1 : 1;
      ++i;
      int dh = 0, dm = 0;
      if (!digitos(2, dh)) return std::nullopt;
      if (i < t.size()) {
        // The colon is optional, so the result is ignored: "+0530" and "+05:30" are both 19800
        // seconds.
        signo(':');
        if (!digitos(2, dm)) return std::nullopt;
      }
      if (dh > 23 || dm > 59) return std::nullopt;
      desfase_s = sentido * (dh * 3600 + dm * 60);
    }
  }
  // Trailing text would otherwise be dropped silently and a mistyped date accepted.
  if (i != t.size()) return std::nullopt;

  if (desfase_s) {
    double dias = static_cast<double>(sys_days(fecha).time_since_epoch().count());
    // The offset is subtracted to reach UTC: 1970-01-02T01:00+01:00 gives 86400 + 3600 − 3600 =
    // 86400.
    return dias * 86400 + hora * 3600 + minuto * 60 + segundo - *desfase_s + fraccion;
  }
  std::tm tm{};
  tm.tm_year = anio - 1900;
  tm.tm_mon = mes - 1;
  tm.tm_mday = dia;
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  tm.tm_sec = segundo;
  // A negative value makes mktime work out whether daylight saving applied on that date. Zero
  // would shift summer times by the daylight saving difference in zones that use it.
  tm.tm_isdst = -1;
  std::time_t local = std::mktime(&tm);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  // std::tm holds whole seconds, so the fraction is added back here.
  return static_cast<double>(local) + fraccion;
}

std::string aviso_de_fecha(std::string_view texto) {
  return C::p(C::ROJO, "✗ la fecha «" + recortar(texto) +
                           "» del .ini no se entiende — se va a subir TODO lo que haya en la "
                           "carpeta");
}

double fecha_a_epoch(std::string_view texto) {
  if (auto r = leer_fecha(texto)) return *r;
  log().error(aviso_de_fecha(texto));
  // The same value as an empty date, so an unreadable watermark filters nothing. That is what the
  // logged warning announces.
  return 0;
}

std::string fecha_iso_local(std::time_t instante) {
  std::tm tm = plataforma::hora_local(instante);
  // Con lugar de sobra para cualquier entero: el compilador no puede saber que son una fecha.
  char texto[80];
  // std::tm counts years from 1900 and months from 0. The fixed widths match what leer_fecha
  // demands.
  std::snprintf(texto, sizeof texto, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return texto;
}

void guardar_en_ini(const fs::path& ruta, std::string_view clave, std::string_view valor) {
  // A line break would let a value add lines of its own, even a new section. This check and the
  // key check run before the file is touched.
  if (valor.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument("un valor del .ini no puede tener saltos de línea");
  const std::string clave_baja = minusculas(recortar(clave));
  auto seccion = seccion_de_clave(clave_baja);
  if (!seccion)
    throw std::invalid_argument("«" + std::string(clave) + "» no es una clave del .ini");

  // Held from the read to the write. With a lock around the write alone, two threads could start
  // from the same text and the second would erase the first one's change.
  std::lock_guard g(candado_del_ini());
  // Stays empty when the file doesn't exist, and the steps below then produce a file with just the
  // section and the key.
  std::string contenido;
  std::error_code ec;
  if (fs::exists(ruta, ec)) {
    auto leido = leer_si_se_puede(ruta);
    // Reescribir lo que no se pudo leer borraría la configuración entera.
    if (!leido)
      throw fs::filesystem_error("no se pudo leer", ruta,
                                 std::make_error_code(std::errc::permission_denied));
    // Un archivo en "ANSI" pasa entero a UTF-8: una línea nueva en UTF-8 entre bytes de
    // Windows-1252 dejaría un archivo que no se lee bien en ninguna de las dos.
    contenido = es_utf8_valido(sin_bom(*leido)) ? std::move(*leido) : en_utf8(*leido);
  }
  // Se conserva el fin de línea que ya tiene el archivo; uno nuevo lleva el de la plataforma.
  std::string_view fin = FIN_DE_LINEA;
  // The first line break found sets the ending for all lines when the text is put together again.
  if (auto p = contenido.find_first_of("\r\n"); p != std::string::npos) {
    if (contenido[p] == '\n')
      fin = "\n";
    else
      fin = (p + 1 < contenido.size() && contenido[p + 1] == '\n') ? "\r\n" : "\r";
  }

  std::vector<std::string> lineas = dividir_lineas(contenido);
  // The whole line is replaced, so its old alignment is lost: "puerto   = 11112" becomes "puerto
  // = 104". The key is written with the caller's capitals, which reading ignores.
  const std::string nueva = std::string(clave) + "  = " + std::string(valor);
  // La línea que cambia es la que se lee: la última de la clave en su sección (un bloque pegado
  // al final gana al de la plantilla); si no está en su sección, la primera en cualquier otra.
  std::optional<std::size_t> en_su_seccion, en_otra;
  std::optional<std::string> seccion_actual;
  // The scan goes to the end without stopping, because a later match in the right section replaces
  // an earlier one. With activo in two [modo] blocks, the second is edited, the same one analizar
  // lets win.
  for (std::size_t i = 0; i < lineas.size(); ++i) {
    const std::string t = recortar(sin_bom(lineas[i]));
    if (auto s = nombre_de_seccion(t)) {
      seccion_actual = *s;
      continue;
    }
    if (es_comentario(t)) continue;
    auto igual = t.find('=');
    if (igual == std::string::npos) continue;
    if (minusculas(recortar(std::string_view(t).substr(0, igual))) != clave_baja) continue;
    if (seccion_actual == *seccion)
      en_su_seccion = i;
    else if (!en_otra)
      en_otra = i;
  }
  bool hecho = false;
  if (auto i = en_su_seccion ? en_su_seccion : en_otra) {
    std::string& linea = lineas[*i];
    // Un BOM al comienzo del archivo se queda donde estaba.
    linea = (sin_bom(linea).size() != linea.size() ? std::string(BOM) : std::string()) + nueva;
    hecho = true;
  }
  if (!hecho) {
    const std::string cabecera = "[" + std::string(*seccion) + "]";
    std::optional<std::size_t> inicio;
    // The first block of the section is enough even if it appears twice: the key is nowhere in the
    // file, so no later line can override the new one.
    for (std::size_t i = 0; i < lineas.size(); ++i) {
      if (nombre_de_seccion(recortar(sin_bom(lineas[i]))) == *seccion) {
        inicio = i;
        break;
      }
    }
    if (inicio) {
      // Starting at the header covers an empty section, where the new line goes right below it.
      // Otherwise it follows the last non-blank line, comments included, and the blank lines
      // before the next header stay after it. With the header at index 10, text up to 13 and the
      // next header at 15, the line goes in at 14.
      std::size_t ultima = *inicio;
      for (std::size_t j = *inicio + 1; j < lineas.size(); ++j) {
        std::string t = recortar(lineas[j]);
        if (es_cabecera_de_seccion(t)) break;
        if (!t.empty()) ultima = j;
      }
      lineas.insert(lineas.begin() + static_cast<std::ptrdiff_t>(ultima + 1), nueva);
    } else {
      // Reached for a file without this section, an empty one included.
      lineas.push_back(cabecera);
      lineas.push_back(nueva);
    }
  }
  std::string salida;
  for (const auto& linea : lineas) {
    salida += linea;
    salida += fin;
  }
  // The full text is built in memory before this single write, which still happens under the lock.
  escribir_privado_de_una_vez(ruta, salida);
}

}  // namespace zure
