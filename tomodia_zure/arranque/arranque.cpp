#include "tomodia_zure/arranque/arranque.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "tomodia_zure/ajustes.hpp"
#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/arranque/consola.hpp"
#include "tomodia_zure/cola/control.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/config.hpp"
#include "tomodia_zure/destinos_log.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/motor.hpp"
#include "tomodia_zure/nube/nube.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

// El servicio de red DICOM viene enlazado con el lector: si faltara su biblioteca, el programa
// no llegaría a arrancar. Lo que sí puede faltar en una instalación es el diccionario de datos,
// que DCMTK lee de un archivo al cargar, y el soporte de HTTPS de libcurl.
std::string buscar_falta() {
  if (!diccionario_dicom_cargado()) return "diccionario de datos DICOM de DCMTK, dicom.dic";
  if (!http::https_disponible()) return "libcurl con HTTPS, OpenSSL";
  return {};
}

constexpr std::string_view EJECUTABLE = "tomodia-vavo";

// El nombre con que se llamó al programa, para la ayuda y los avisos. En Windows sin ".exe", como
// se escribe en la consola (un acceso directo o una prueba lo llaman con la ruta entera).
std::string nombre_del_ejecutable(const char* argv0) {
  std::string exe = argv0 != nullptr ? utf8_de_ruta(ruta_de_utf8(argv0).filename()) : std::string();
  if (termina_en(exe, ".exe", true)) exe.resize(exe.size() - 4);
  return exe.empty() ? std::string(EJECUTABLE) : exe;
}

void imprimir(std::string_view texto) {
  plataforma::escribir(plataforma::Flujo::salida, texto);
}

void imprimir_error(std::string_view texto) {
  plataforma::escribir(plataforma::Flujo::error, texto);
}

struct Opciones {
  std::string config;
  bool solo_recibir = false;
  bool info = false;
  bool consola = false;
  bool subir_cola = false;
  bool oculto = false;
  bool detalle = false;
  bool cola = false;
  std::string reintentar;
  std::string descartar;
};

const std::vector<std::string_view> OPCIONES_LARGAS = {
    "config",  "solo-recibir", "info",       "consola",   "subir-cola", "oculto",
    "detalle", "cola",         "reintentar", "descartar", "version",    "help"};

// Las opciones largas que llevan un valor en el argumento siguiente.
bool lleva_valor(std::string_view larga) {
  return larga == "config" || larga == "reintentar" || larga == "descartar";
}

struct Ambigua {
  std::string escrita;
  std::vector<std::string_view> posibles;
};

// CLI11 no acepta abreviaturas: cada "--prefijo" que corresponde a una sola opción larga se
// completa antes de analizar. Un prefijo que corresponde a varias es un error. "--" termina las
// opciones: se quita, y lo que venga después queda en `sueltos`.
std::optional<Ambigua> expandir_prefijos(std::vector<std::string>& args,
                                         std::vector<std::string>& sueltos) {
  bool siguiente_es_valor = false;
  for (std::size_t k = 1; k < args.size(); ++k) {
    std::string& a = args[k];
    if (siguiente_es_valor) {
      siguiente_es_valor = false;
      continue;
    }
    if (a == "--") {
      sueltos.assign(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
      args.resize(k);
      break;
    }
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) continue;
    auto igual = a.find('=');
    std::string nombre = a.substr(2, igual == std::string::npos ? std::string::npos : igual - 2);
    std::string resto = igual == std::string::npos ? std::string() : a.substr(igual);
    std::vector<std::string_view> posibles;
    for (auto larga : OPCIONES_LARGAS) {
      if (larga == nombre) {
        posibles = {larga};
        break;
      }
      if (larga.substr(0, nombre.size()) == nombre) posibles.push_back(larga);
    }
    if (posibles.size() > 1) return Ambigua{a, posibles};
    if (posibles.size() == 1) {
      a = "--" + std::string(posibles[0]) + resto;
      siguiente_es_valor = lleva_valor(posibles[0]) && resto.empty();
    }
  }
  return std::nullopt;
}

std::string mensaje_de_error(const CLI::ParseError& e) {
  std::string texto = e.what();
  auto dos_puntos = texto.find(": ");
  std::string detalle = dos_puntos == std::string::npos ? texto : texto.substr(dos_puntos + 2);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr)
    return "no existe esa opción, o sobra: " + detalle;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
      texto.find("--config") != std::string::npos)
    return "--config necesita la ruta de un archivo (y una sola vez)";
  return texto;
}

// El final de --help: dónde están los archivos y qué quiere decir cada estado de salida.
std::string pie_de_ayuda(const fs::path& base) {
  return "Los archivos del programa están en " + utf8_de_ruta(base) +
         ":\n"
         "  tomodia-zure.ini    la configuración (o el archivo de --config)\n"
         "  tomodia-zure.log    el registro, con sus copias .1, .2 y .3\n"
         "  subidos.txt         los estudios ya subidos\n"
         "  historial.txt       lo subido, con el enlace al visor\n"
         "  estudios/           la cola, salvo que spool diga otra carpeta\n"
         "\n"
         "Estados de salida:\n"
         "  0  terminó bien: Ctrl+C en la consola, o --info, --version o --help\n"
         "  1  falta algo o algo no se puede usar: una dependencia, la API key, un archivo o\n"
         "     una carpeta que no se puede crear o leer, un ajuste del .ini, el puerto DICOM\n"
         "  2  la línea de órdenes está equivocada\n";
}

// Lee la línea de órdenes. Devuelve el estado de salida cuando termina aquí (--version, --help,
// un error).
std::optional<int> leer_linea_de_ordenes(int argc, char** argv, const fs::path& base,
                                         Opciones& op) {
  CLI::App app{
      std::string(NOMBRE_PROGRAMA) + " " + std::string(VERSION) + " · Puente CBCT → Tomodia",
      nombre_del_ejecutable(argc > 0 ? argv[0] : nullptr)};
  app.get_formatter()->label("Usage", "Uso");
  app.get_formatter()->label("OPTIONS", "OPCIONES");
  app.get_formatter()->label("Options", "Opciones");
  app.option_defaults()->group("Opciones");
  app.footer(pie_de_ayuda(base));
  app.set_help_flag("-h,--help", "Muestra esta ayuda y sale.");
  app.set_version_flag("--version", std::string(NOMBRE_PROGRAMA) + " " + std::string(VERSION),
                       "Muestra la versión y sale.");
  app.add_option("--config", op.config,
                 "Lee la configuración de ese archivo y no del tomodia-zure.ini de siempre.")
      ->type_name("RUTA");
  app.add_flag("--solo-recibir", op.solo_recibir,
               "Recibe y guarda en disco, sin subir. Para probar el equipo.");
  app.add_flag("--info", op.info, "Muestra qué mandó el equipo y sale.");
  app.add_flag("--consola", op.consola, "Fuerza el modo consola en vez de abrir la ventana.");
  app.add_flag("--subir-cola", op.subir_cola,
               "Sube también los estudios que ya estaban en la cola al arrancar. Sin esto se "
               "retienen y se avisa.");
  app.add_flag("--oculto", op.oculto,
               "Arranca directo en la bandeja, sin mostrar la ventana. Es como lo lanza Windows "
               "al iniciar sesión.");
  app.add_flag("-v,--detalle", op.detalle,
               "Muestra también en la consola el detalle que va al log (nivel debug).");
  app.add_flag(
      "--cola", op.cola,
      "Lista la cola: cada estudio con su paciente, tamaño, origen y por qué espera; y sale.");
  app.add_option("--reintentar", op.reintentar,
                 "Pide que ese estudio (su clave, o el comienzo de ella, como la da --cola) se "
                 "intente subir ya, aunque esté retenido o en espera; y sale.")
      ->type_name("CLAVE");
  app.add_option("--descartar", op.descartar,
                 "Aparta ese estudio de la cola, como la ✕ de la ventana (se borra a los 30 "
                 "días); y sale.")
      ->type_name("CLAVE");

  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back(EJECUTABLE);
  std::vector<std::string> sueltos;
  if (auto ambigua = expandir_prefijos(args, sueltos)) {
    std::string posibles;
    for (std::size_t i = 0; i < ambigua->posibles.size(); ++i)
      posibles += (i == 0 ? "--" : (i + 1 == ambigua->posibles.size() ? " o --" : ", --")) +
                  std::string(ambigua->posibles[i]);
    imprimir_error(app.help() + "\nError: «" + ambigua->escrita + "» es ambigua: puede ser " +
                   posibles + ".\n");
    return 2;
  }
  if (!sueltos.empty()) {
    std::string lista;
    for (const auto& a : sueltos) lista += (lista.empty() ? "«" : " «") + a + "»";
    imprimir_error(app.help() + "\nError: el programa no lleva nada después de --, y sobra " +
                   lista + "\n");
    return 2;
  }
  std::vector<char*> punteros;
  for (auto& a : args) punteros.push_back(a.data());
  try {
    app.parse(static_cast<int>(punteros.size()), punteros.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      // --help y --version.
      std::ostringstream salida, error;
      app.exit(e, salida, error);
      imprimir(salida.str());
      return 0;
    }
    imprimir_error(app.help() + "\nError: " + mensaje_de_error(e) + "\n");
    return 2;
  }
  if (op.config.empty() && app.count("--config") > 0) {
    imprimir_error(app.help() + "\nError: --config necesita la ruta de un archivo\n");
    return 2;
  }
  return std::nullopt;
}

// Desde una terminal la ventana no se cierra sin que se lea lo último; desde un script no se
// espera nada. Una sola vez.
void esperar_enter() {
  static bool esperado = false;
  if (esperado || !plataforma::flujo_presente(plataforma::Flujo::entrada) ||
      !plataforma::es_terminal(plataforma::Flujo::entrada))
    return;
  esperado = true;
  imprimir(C::p(C::GRIS, "  Enter para cerrar…"));
  plataforma::leer_linea();
}

// Qué forma piden las opciones, antes de leerlas (leerlas ya escribe: la ayuda, los errores).
enum class FormaPedida { ventana, consola, escribir_y_salir };

// La ventana: ninguna opción que escriba en la consola, solo --oculto, --subir-cola y --config.
// La consola: --consola o --solo-recibir. Lo demás (--info, --version, --help, un error) escribe
// algo y sale.
FormaPedida forma_pedida(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> sueltos;
  if (expandir_prefijos(args, sueltos) || !sueltos.empty()) return FormaPedida::escribir_y_salir;
  bool consola = false;
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (args[k] == "--oculto" || args[k] == "--subir-cola" || args[k] == "--detalle" ||
        args[k] == "-v" || args[k].rfind("--config=", 0) == 0)
      continue;
    if (args[k] == "--config" && k + 1 < args.size()) {
      ++k;
      continue;
    }
    if (args[k] == "--consola" || args[k] == "--solo-recibir") {
      consola = true;
      continue;
    }
    return FormaPedida::escribir_y_salir;
  }
  return consola ? FormaPedida::consola : FormaPedida::ventana;
}

int falta_la_clave(const fs::path& ruta_config, const char* argv0) {
  const std::string exe = nombre_del_ejecutable(argv0);
  std::string t = "\n";
  t += C::p(C::AMAR, "  Falta la API key en " + utf8_de_ruta(ruta_config)) + "\n";
  t += C::p(C::GRIS, "  Se saca en Tomodia → Dashboard → Ajustes → API keys.") + "\n";
  t += "\n";
  t += C::p(C::NEG, "  Para probar el equipo AHORA, sin cuenta ni subida:") + "\n";
  t += C::p(C::LIMA, "      " + exe + " --solo-recibir") + "\n";
  t += "\n";
  imprimir(t);
  esperar_enter();
  return 1;
}

void aviso_de_sincronizacion_detenida() {
  std::string t = "\n";
  t += C::p(C::AMAR, "  La sincronización está DETENIDA (activo = no en el .ini).") + "\n";
  t += C::p(C::GRIS, "  Se recibe y se guarda, pero no se sube nada.") + "\n";
  t += C::p(C::GRIS, "  Para activarla: activo = si, o el botón de la ventana.") + "\n";
  imprimir(t);
}

// El motor corre en el hilo principal hasta Ctrl+C. Una falla del sistema que lo termina da
// estado 1: el puerto que no abre ya lo dijo el receptor; lo demás se dice aquí.
int correr_motor_de_consola(const Ajustes& a, const fs::path& base, bool subir, double desde,
                            bool subir_cola) {
  ParametrosMotor p = parametros_del_motor(a, base, subir, desde);
  if (subir_cola) p.permitir_heredados = [] { return true; };
  // Solo recibir no sube nada: el interruptor, que es el de las subidas, no tiene por qué callar
  // dónde quedó cada estudio completo (lo que quiere ver quien prueba el equipo).
  if (!subir) p.pausado = nullptr;
  try {
    correr_motor(p);
  } catch (const ErrorDePuerto&) {
    return 1;
  } catch (const std::exception& e) {
    log().error(C::p(C::ROJO, std::string("✗ ") + e.what()));
    return 1;
  }
  return 0;
}

// El estudio que nombra lo escrito en --reintentar o --descartar; si no hay uno solo, lo dice en
// el error estándar.
std::optional<std::string> estudio_nombrado(const fs::path& spool, const std::string& texto) {
  auto b = buscar_estudio(spool, texto);
  if (b.clave) return b.clave;
  if (b.posibles.empty()) {
    imprimir_error(C::p(C::ROJO, "✗ no hay ningún estudio «" + texto + "» en la cola de " +
                                     utf8_de_ruta(spool)) +
                   "\n" + C::p(C::GRIS, "  Las claves están en --cola.") + "\n");
  } else {
    std::string lista;
    for (const auto& p : b.posibles) lista += "\n    " + p;
    imprimir_error(C::p(C::ROJO, "✗ «" + texto + "» es el comienzo de más de un estudio:") + lista +
                   "\n" + C::p(C::GRIS, "  Escribe más de la clave.") + "\n");
  }
  return std::nullopt;
}

// --reintentar: un pedido en la carpeta del estudio, que el motor (de esta copia o de otra, ahora
// o al arrancar) atiende en su pasada siguiente. Nada se sube desde aquí: así nunca dos copias
// suben el mismo estudio.
int reintentar_desde_la_consola(const fs::path& spool, const std::string& texto) {
  auto clave = estudio_nombrado(spool, texto);
  if (!clave) return 1;
  const fs::path carpeta = spool / ruta_de_utf8(*clave);
  if (!pedir_reintento(carpeta)) {
    imprimir_error(C::p(C::ROJO, "✗ no se pudo dejar el pedido en " + utf8_de_ruta(carpeta)) +
                   "\n");
    return 1;
  }
  const auto motor = leer_estado_del_motor(spool, ahora_epoch());
  std::string t = C::p(C::VERDE, "✓ pedido: " + *clave) + "\n";
  if (!motor)
    t += C::p(C::GRIS,
              "  Ningún motor usa esta cola ahora: se intenta subir en cuanto arranque "
              "el programa, sin esperar permiso.") +
         "\n";
  else if (motor->subiendo == *clave)
    t += C::p(C::GRIS,
              "  Se está subiendo ahora; si este intento falla, el siguiente va enseguida.") +
         "\n";
  else
    t += C::p(C::GRIS, "  El motor lo intenta en su próxima pasada, en unos segundos.") + "\n";
  if (motor && motor->pausado)
    t += C::p(C::AMAR, "  La sincronización está detenida: no se sube hasta activarla.") + "\n";
  imprimir(t);
  return 0;
}

// --descartar: lo mismo que la ✕ de la ventana, a descartados/.
int descartar_desde_la_consola(const fs::path& spool, const fs::path& base,
                               const std::string& texto) {
  auto clave = estudio_nombrado(spool, texto);
  if (!clave) return 1;
  const auto motor = leer_estado_del_motor(spool, ahora_epoch());
  const std::string paciente = leer_ficha(spool / ruta_de_utf8(*clave)).first;
  if (descartar_cola(spool, *clave) == 0) {
    imprimir_error(C::p(C::ROJO, "✗ no se pudo apartar " + *clave) + "\n" +
                   C::p(C::GRIS,
                        "  Puede que otro programa tenga abierto uno de sus archivos; "
                        "vuelve a intentarlo en un momento.") +
                   "\n");
    return 1;
  }
  anotar_en_archivo(base, spdlog::level::info,
                    "✕ apartado con --descartar: " + *clave +
                        (paciente.empty() ? std::string() : " (" + paciente + ")"));
  std::string t = C::p(C::VERDE, "✓ apartado: " + *clave) + "\n";
  t += C::p(C::GRIS, "  Está en " + utf8_de_ruta(spool / DESCARTADOS) + " y se borra a los " +
                         std::to_string(DIAS_DESCARTADOS) + " días.") +
       "\n";
  if (motor && motor->subiendo == *clave)
    t += C::p(C::AMAR, "  Se estaba subiendo: ese intento termina como termine y no se repite.") +
         "\n";
  imprimir(t);
  return 0;
}

// Los archivos con nombres de pacientes que ya estaban, de versiones que los dejaban a la vista
// de otros usuarios; los nuevos ya nacen solo para el dueño (crear_solo_para_el_dueno).
void proteger_archivos(const fs::path& base) {
  std::error_code ec;
  std::vector<fs::path> archivos = {base / SUBIDOS, base / HISTORIAL, base / NOMBRE_CONFIG};
  const fs::path log = base / NOMBRE_LOG;
  archivos.push_back(log);
  for (int i = 1; i <= COPIAS_LOG; ++i)
    archivos.push_back(fs::path(log) += "." + std::to_string(i));
  for (const auto& a : archivos)
    if (fs::is_regular_file(a, ec)) plataforma::solo_para_el_dueno(a);
}

int consola(const Opciones& op, const fs::path& base, const fs::path& ruta_config,
            const char* argv0, ReservarInstancia reservar) {
  Config cfg;
  Ajustes a;
  try {
    cfg = cargar_config(ruta_config);
    if (cfg.creado)
      imprimir(C::p(C::GRIS, "  se creó " + utf8_de_ruta(ruta_config.filename())) + "\n");
    a = leer_ajustes(cfg, base, Forma::consola);
  } catch (const ErrorDeConfig& e) {
    const std::string linea = std::string("✗ ") + e.what();
    imprimir_error(linea + "\n");
    anotar_en_archivo(base, spdlog::level::err, linea);
    return 1;
  }
  // El log todavía no está: los avisos del .ini van al error estándar, sin hora, y al archivo
  // de log, para quien lo revise después.
  for (const auto& aviso : cfg.avisos) {
    imprimir_error(C::p(C::AMAR, "⚠ " + aviso) + "\n");
    anotar_en_archivo(base, spdlog::level::warn, "⚠ " + aviso);
  }
  const auto desde = leer_fecha(a.desde_texto);
  if (!desde) {
    imprimir_error(aviso_de_fecha(a.desde_texto) + "\n");
    anotar_en_archivo(base, spdlog::level::err, aviso_de_fecha(a.desde_texto));
  }

  if (auto error = crear_cola(a.spool)) {
    imprimir_error(*error + "\n");
    return 1;
  }

  if (op.info) {
    mostrar_info(a.spool, base);
    return 0;
  }
  if (op.cola) {
    mostrar_cola(a.spool, a.quieto_s);
    return 0;
  }
  if (!op.reintentar.empty()) return reintentar_desde_la_consola(a.spool, op.reintentar);
  if (!op.descartar.empty()) return descartar_desde_la_consola(a.spool, base, op.descartar);

  // Dos motores sobre la misma carpeta base subirían lo mismo dos veces y se pisarían la cola y
  // el registro. --info solo mira: no la necesita.
  if (reservar != nullptr && !reservar(base)) {
    imprimir_error(C::p(C::ROJO, "✗ Tomodia Vavo ya está funcionando con la carpeta " +
                                     utf8_de_ruta(base) + ".") +
                   "\n" +
                   C::p(C::GRIS,
                        "  No se arranca otro: los dos subirían los mismos estudios. "
                        "Cierra el que está abierto (la consola con Ctrl+C, la ventana "
                        "con «Salir» en el icono al lado del reloj).") +
                   "\n");
    esperar_enter();
    return 1;
  }

  const bool subir = !op.solo_recibir;
  if (subir && a.api_key.empty()) return falta_la_clave(ruta_config, argv0);

  // Sin subir no hay HTTPS: la CA extra no se usa.
  PuestaDeRed red;
  if (subir) {
    red = preparar_red(a, ruta_config);
    if (red.error) {
      imprimir_error(*red.error + "\n");
      return 1;
    }
  }

  try {
    NivelesDeLog niveles;
    if (op.detalle) niveles.consola = spdlog::level::debug;
    if (auto n = nivel_de_log(a.nivel_log)) niveles.archivo = *n;
    configurar_log(base, niveles);
  } catch (const std::exception& e) {
    imprimir_error(std::string("✗ ") + e.what() + "\n");
    return 1;
  }
  log().debug("base: " + utf8_de_ruta(base));
  log().debug("config: " + utf8_de_ruta(ruta_config));
  if (subir && a.limite_subida_kbps > 0)
    log().debug("límite de subida: " + std::to_string(a.limite_subida_kbps) + " kbps");
  if (red.aviso) {
    log().error(C::p(C::ROJO, *red.aviso));
    log().info(C::p(C::GRIS, "  Las subidas van a fallar hasta que se corrija."));
  }

  if (subir && !a.activo) aviso_de_sincronizacion_detenida();

  if (a.modo == "carpeta") {
    const std::string vigilar = a.carpeta_vigilada ? utf8_de_ruta(*a.carpeta_vigilada)
                                                   : std::string("(ninguna carpeta elegida)");
    imprimir("\n" + C::p(C::NEG, "  Vigilando  " + vigilar) + "\n\n");
  } else {
    cabecera(a.ae_title, a.puerto, subir ? "recibir y subir" : "solo recibir (no sube nada)");
  }
  CapturaDeCtrlC ctrl_c;
  log().info(C::p(C::GRIS, "  (Ctrl+C para salir)"));

  return correr_motor_de_consola(a, base, subir, desde.value_or(0), op.subir_cola);
}

}  // namespace

const std::string FALTA_DEPENDENCIA = buscar_falta();

void asegurar_salida() {
  plataforma::asegurar_flujos();
}

void exigir_dependencias() {
  if (FALTA_DEPENDENCIA.empty()) return;
  imprimir_error("Falta una dependencia (" + FALTA_DEPENDENCIA + ").\n");
  imprimir_error("Instala con:  " + std::string(plataforma::ORDEN_DE_INSTALACION) + "\n");
  std::exit(1);
}

namespace {

int arrancar_forma(int argc, char** argv, FormaConVentana ventana, ReservarInstancia reservar) {
  asegurar_salida();
  exigir_dependencias();
  habilitar_ansi_windows();
  plataforma::consola_en_utf8();
  // La cola, el log y el historial llevan nombres de pacientes.
  plataforma::crear_solo_para_el_dueno();
  // La carpeta base se decide antes de leer las opciones: --config solo mueve el .ini.
  const fs::path base = carpeta_base();
  proteger_archivos(base);

  Opciones op;
  if (auto estado = leer_linea_de_ordenes(argc, argv, base, op)) return *estado;
  const fs::path ruta_config = op.config.empty() ? base / NOMBRE_CONFIG : ruta_de_utf8(op.config);

  if (!op.consola && !op.solo_recibir && !op.info && !op.cola && op.reintentar.empty() &&
      op.descartar.empty()) {
    if (ventana == nullptr) {
      imprimir_error(
          "La forma con ventana no está construida en este ejecutable; usa --consola.\n");
      return 1;
    }
    return ventana(base, ruta_config, op.oculto);
  }
  return consola(op, base, ruta_config, argc > 0 ? argv[0] : nullptr, reservar);
}

}  // namespace

int arrancar(int argc, char** argv, FormaConVentana ventana, ReservarInstancia reservar) {
  // Un ejecutable con ventana arranca sin consola: lo demás escribe en la de quien lo arrancó o
  // en una nueva (desde el Explorador), que espera un Enter antes de cerrarse.
  const FormaPedida forma = forma_pedida(argc, argv);
  const bool consola_nueva = (ventana == nullptr || forma != FormaPedida::ventana) &&
                             plataforma::abrir_consola(forma == FormaPedida::consola);
  const int estado = arrancar_forma(argc, argv, ventana, reservar);
  if (consola_nueva) esperar_enter();
  return estado;
}

}  // namespace zure
