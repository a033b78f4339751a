/*
 * Turns the command line into one run of the program, with a window or in the console. arrancar
 * prepares the output streams, stops if a dependency is missing, fixes the base folder, reads the
 * options and then calls either the window function it was given or consola. The console path
 * loads the settings, creates the queue folder, sets up the log and runs the engine on the calling
 * thread. Each check that fails ends the run early with a message: state 2 for a wrong command
 * line, 1 for the other failures.
 */
#include "tomodia_zure/arranque.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <CLI/CLI.hpp>

#include "tomodia_zure/config.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/mantenimiento.hpp"
#include "tomodia_zure/motor.hpp"
#include "tomodia_zure/plataforma.hpp"
#include "tomodia_zure/registro.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view ORDEN_DE_INSTALACION = "vcpkg install dcmtk curl[openssl]";
#else
constexpr std::string_view ORDEN_DE_INSTALACION = "sudo apt-get install libdcmtk17 libcurl4";
#endif

// El servicio de red DICOM viene enlazado con el lector: si faltara su biblioteca, el programa
// no llegaría a arrancar. Lo que sí puede faltar en una instalación es el diccionario de datos,
// que DCMTK lee de un archivo al cargar, y el soporte de HTTPS de libcurl.
std::string buscar_falta() {
  // Only the first thing missing is named, so after installing it a second start may name the
  // other.
  if (!diccionario_dicom_cargado()) return "diccionario de datos DICOM de DCMTK, dicom.dic";
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  bool https = false;
  // The SSL flag alone is not enough: "https" must also be in the protocol list, an array that
  // ends in a null pointer.
  if (curl != nullptr && (curl->features & CURL_VERSION_SSL) != 0 && curl->protocols != nullptr) {
    for (const char* const* p = curl->protocols; *p != nullptr; ++p)
      if (std::string_view(*p) == "https") https = true;
  }
  if (!https) return "libcurl con HTTPS, OpenSSL";
  return {};
}

void imprimir(std::string_view texto) {
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  // Flushed at once so that the text is visible before the program waits for Enter, runs the
  // engine or exits.
  std::fflush(stdout);
}

void imprimir_error(std::string_view texto) {
  std::fwrite(texto.data(), 1, texto.size(), stderr);
  std::fflush(stderr);
}

// CLI11 writes into these fields by reference while parsing, so the object has to outlive the
// parse. An empty config means the .ini in the base folder.
struct Opciones {
  std::string config;
  bool solo_recibir = false;
  bool info = false;
  bool consola = false;
  bool subir_cola = false;
  bool oculto = false;
};

// Has to match the long options registered in leer_linea_de_ordenes: one left out here could not
// be abbreviated, and would not count when deciding whether a prefix is ambiguous.
const std::vector<std::string_view> OPCIONES_LARGAS = {
    "config", "solo-recibir", "info", "consola", "subir-cola", "oculto", "version", "help"};

// The views point at the string literals of OPCIONES_LARGAS, so they stay valid after the search
// ends.
struct Ambigua {
  std::string escrita;
  std::vector<std::string_view> posibles;
};

// CLI11 no acepta abreviaturas: cada "--prefijo" que corresponde a una sola opción larga se
// completa antes de analizar. Un prefijo que corresponde a varias es un error.
std::optional<Ambigua> expandir_prefijos(std::vector<std::string>& args) {
  bool siguiente_es_valor = false;
  for (std::size_t k = 1; k < args.size(); ++k) {
    std::string& a = args[k];
    // The word after a separate --config is its path and is left untouched, even if it looks like
    // an option prefix.
    if (siguiente_es_valor) {
      siguiente_es_valor = false;
      continue;
    }
    // Short options, loose words and a bare "--" pass through unchanged.
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) continue;
    auto igual = a.find('=');
    // With "--conf=x.ini" the equals sign is at 6, so the name is the 4 characters "conf" and the
    // rest is "=x.ini"; the argument becomes "--config=x.ini".
    std::string nombre = a.substr(2, igual == std::string::npos ? std::string::npos : igual - 2);
    std::string resto = igual == std::string::npos ? std::string() : a.substr(igual);
    std::vector<std::string_view> posibles;
    for (auto larga : OPCIONES_LARGAS) {
      // An exact name wins at once, so an option that is also the start of a longer one would
      // never count as ambiguous.
      if (larga == nombre) {
        posibles = {larga};
        break;
      }
      if (larga.substr(0, nombre.size()) == nombre) posibles.push_back(larga);
    }
    // "--con" fits both config and consola and stops here. An empty name, as in "--=x", fits the
    // whole list and stops too.
    if (posibles.size() > 1) return Ambigua{a, posibles};
    // With no match the argument stays as written, and CLI11 reports it as unknown.
    if (posibles.size() == 1) {
      a = "--" + std::string(posibles[0]) + resto;
      // Only --config takes a value. When it came attached with "=", the next word is an ordinary
      // argument again.
      siguiente_es_valor = posibles[0] == "config" && resto.empty();
    }
  }
  return std::nullopt;
}

std::string mensaje_de_error(const CLI::ParseError& e) {
  std::string texto = e.what();
  // Keeps what follows the first ": ", which for surplus arguments is the list of them; without
  // that separator the whole text is used.
  auto dos_puntos = texto.find(": ");
  std::string detalle = dos_puntos == std::string::npos ? texto : texto.substr(dos_puntos + 2);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr)
    return "no existe esa opción, o sobra: " + detalle;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
      texto.find("--config") != std::string::npos)
    return "--config necesita la ruta de un archivo (y una sola vez)";
  return texto;
}

// Lee la línea de órdenes. Devuelve el estado de salida cuando termina aquí (--version, --help,
// un error).
std::optional<int> leer_linea_de_ordenes(int argc, char** argv, Opciones& op) {
  CLI::App app{"Puente CBCT → Tomodia", std::string(NOMBRE_PROGRAMA)};
  app.get_formatter()->label("Usage", "Uso");
  app.get_formatter()->label("OPTIONS", "OPCIONES");
  app.get_formatter()->label("Options", "Opciones");
  app.option_defaults()->group("Opciones");
  app.set_help_flag("-h,--help", "Muestra esta ayuda y sale.");
  app.set_version_flag("--version", std::string(NOMBRE_PROGRAMA) + " " + std::string(VERSION),
                       "Muestra la versión y sale.");
  app.add_option("--config", op.config)->type_name("RUTA");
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

  // A copy, because expanding prefixes rewrites the strings and argv must stay as it was.
  std::vector<std::string> args(argv, argv + argc);
  // Index 0 is taken as the program name by both the expansion and CLI11, so an empty argv gets
  // one.
  if (args.empty()) args.emplace_back(NOMBRE_PROGRAMA);
  if (auto ambigua = expandir_prefijos(args)) {
    std::string posibles;
    // Joins the candidates with commas and a final "o": "--con" gives "--config o --consola".
    for (std::size_t i = 0; i < ambigua->posibles.size(); ++i)
      posibles += (i == 0 ? "--" : (i + 1 == ambigua->posibles.size() ? " o --" : ", --")) +
                  std::string(ambigua->posibles[i]);
    imprimir_error(app.help() + "\nError: «" + ambigua->escrita + "» es ambigua: puede ser " +
                   posibles + ".\n");
    return 2;
  }
  // These pointers lead into the strings of args, so args must not change from here until the
  // parse is over.
  std::vector<char*> punteros;
  for (auto& a : args) punteros.push_back(a.data());
  try {
    app.parse(static_cast<int>(punteros.size()), punteros.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with a success code; their text goes to standard
    // output and not to the error stream.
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
  // An empty value would look the same as no --config at all, and the default .ini would be used
  // without a word.
  if (op.config.empty() && app.count("--config") > 0) {
    imprimir_error(app.help() + "\nError: --config necesita la ruta de un archivo\n");
    return 2;
  }
  return std::nullopt;
}

int falta_la_clave(const fs::path& ruta_config, const char* argv0) {
  // A missing argv0, or a path that ends without a file name, falls back to a fixed name so that
  // the suggested command can still be read.
  std::string exe = argv0 != nullptr ? utf8_de_ruta(fs::path(argv0).filename()) : "tomodia-vavo";
  if (exe.empty()) exe = "tomodia-vavo";
  std::string t = "\n";
  t += C::p(C::AMAR, "  Falta la API key en " + utf8_de_ruta(ruta_config.filename())) + "\n";
  t += C::p(C::GRIS, "  Se saca en Tomodia → Dashboard → Ajustes → API keys.") + "\n";
  t += "\n";
  t += C::p(C::NEG, "  Para probar el equipo AHORA, sin cuenta ni subida:") + "\n";
  t += C::p(C::LIMA, "      " + exe + " --solo-recibir") + "\n";
  t += "\n";
  imprimir(t);
  // Desde una terminal la ventana no se cierra sin que se lea el aviso; desde un script no se
  // espera nada.
  if (plataforma::flujo_presente(plataforma::Flujo::entrada) &&
      plataforma::es_terminal(plataforma::Flujo::entrada)) {
    imprimir(C::p(C::GRIS, "  Enter para cerrar…"));
    std::string linea;
    // Also returns at end of input, so a closed terminal does not hold the exit.
    std::getline(std::cin, linea);
  }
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
int correr_motor_de_consola(const AjustesConsola& a, const fs::path& base, bool subir,
                            bool subir_cola) {
  ParametrosMotor p;
  p.spool = a.spool;
  p.ae_title = a.ae_title;
  p.puerto = a.puerto;
  p.quieto_s = a.quieto_s;
  p.api_key = a.api_key;
  p.api_url = a.api_url;
  // Two separate switches: this one is off with --solo-recibir, while pausado below follows activo
  // in the .ini.
  p.subir_activo = subir;
  if (!a.vigilar.empty()) {
    fs::path carpeta = ruta_de_utf8(a.vigilar);
    // Set only when a folder was chosen. The callbacks capture copies and answer the same on each
    // call, so in console mode editing the .ini has no effect until the next start.
    p.carpeta_vigilada = [carpeta]() -> std::optional<fs::path> { return carpeta; };
  }
  p.registro = base / SUBIDOS;
  p.desde_carpeta = [desde = a.desde] { return desde; };
  // Any mode other than "carpeta" opens the DICOM port.
  p.escuchar_dicom = a.modo != "carpeta";
  p.base = base;
  p.pausado = [pausado = !a.activo] { return pausado; };
  // Without --subir-cola the engine keeps its own default for studies that were already queued.
  if (subir_cola) p.permitir_heredados = [] { return true; };
  // The port error has its own catch, ahead of the general one, so it is not reported a second
  // time.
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

// The order matters: settings first, since the queue folder comes from them; then --info, which
// needs neither key nor log; then the key; and the log last, just before the engine that uses it.
// Until the log exists, errors go straight to the error stream.
int consola(const Opciones& op, const fs::path& base, const fs::path& ruta_config,
            const char* argv0) {
  Config cfg;
  AjustesConsola a;
  try {
    cfg = cargar_config(ruta_config);
    a = ajustes_de_consola(cfg, base);
  } catch (const ErrorDeConfig& e) {
    imprimir_error(std::string("✗ ") + e.what() + "\n");
    return 1;
  }
  // The extra CA has to be in place before the engine starts.
  if (auto ca = cfg.texto("avanzado", "ca_extra"); !ca.empty()) http::poner_ca_extra(ruta_de_utf8(ca));
  // El registro todavía no está: la fecha que no se entiende va al error estándar, sin hora.
  if (a.aviso_desde) imprimir_error(*a.aviso_desde + "\n");

  std::error_code ec;
  fs::create_directories(a.spool, ec);
  // A folder that already exists is not an error for create_directories, so the result is judged
  // by whether there is a folder at the end.
  if (ec || !fs::is_directory(a.spool)) {
    imprimir_error("✗ no se pudo crear la carpeta de la cola " + utf8_de_ruta(a.spool) + ": " +
                   (ec ? ec.message() : std::string("ya existe un archivo con ese nombre")) + "\n");
    return 1;
  }

  if (op.info) {
    mostrar_info(a.spool);
    return 0;
  }

  const bool subir = !op.solo_recibir;
  // Receiving without uploading needs no key, so --solo-recibir gets past this point without one.
  if (subir && a.api_key.empty()) return falta_la_clave(ruta_config, argv0);

  try {
    configurar_log(base);
  } catch (const std::exception& e) {
    imprimir_error(std::string("✗ ") + e.what() + "\n");
    return 1;
  }
  log().debug("base: " + utf8_de_ruta(base));
  log().debug("config: " + utf8_de_ruta(ruta_config));

  // Only a notice: the engine still starts and receives, with uploads paused.
  if (subir && !a.activo) aviso_de_sincronizacion_detenida();

  if (a.modo == "carpeta") {
    imprimir("\n" +
             C::p(C::NEG,
                  "  Vigilando  " +
                      (a.vigilar.empty() ? std::string("(ninguna carpeta elegida)") : a.vigilar)) +
             "\n\n");
  } else {
    cabecera(a.ae_title, a.puerto, subir ? "recibir y subir" : "solo recibir (no sube nada)");
  }
  // Lives until the function returns, so it covers the whole run of the engine.
  CapturaDeCtrlC ctrl_c;
  log().info(C::p(C::GRIS, "  (Ctrl+C para salir)"));

  return correr_motor_de_consola(a, base, subir, op.subir_cola);
}

}  // namespace

// Computed during static initialization, before arrancar looks at it. Empty means that nothing is
// missing.
const std::string FALTA_DEPENDENCIA = buscar_falta();

void asegurar_salida() {
  plataforma::asegurar_flujos();
}

void exigir_dependencias() {
  if (FALTA_DEPENDENCIA.empty()) return;
  imprimir_error("Falta una dependencia (" + FALTA_DEPENDENCIA + ").\n");
  imprimir_error("Instala con:  " + std::string(ORDEN_DE_INSTALACION) + "\n");
  // exit does not destroy local objects, so this check belongs at the start, before arrancar holds
  // anything that needs closing.
  std::exit(1);
}

int arrancar(int argc, char** argv, FormaConVentana ventana) {
  // Comes first because the dependency check may already have to write an error.
  asegurar_salida();
  exigir_dependencias();
  habilitar_ansi_windows();
  plataforma::consola_en_utf8();
  // La carpeta base se decide antes de leer las opciones: --config solo mueve el .ini.
  const fs::path base = carpeta_base();

  Opciones op;
  if (auto estado = leer_linea_de_ordenes(argc, argv, op)) return *estado;
  // A relative --config path is taken from the current folder, not from the base folder.
  const fs::path ruta_config = op.config.empty() ? base / NOMBRE_CONFIG : fs::path(op.config);

  // The window is the default form; --oculto or --subir-cola alone do not switch to the console.
  // An executable built without a window passes null and can only run with one of these three
  // options.
  if (!op.consola && !op.solo_recibir && !op.info) {
    if (ventana == nullptr) {
      imprimir_error(
          "La forma con ventana no está construida en este ejecutable; usa --consola.\n");
      return 1;
    }
    return ventana(base, ruta_config, op.oculto);
  }
  return consola(op, base, ruta_config, argc > 0 ? argv[0] : nullptr);
}

}  // namespace zure
