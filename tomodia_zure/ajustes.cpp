#include "tomodia_zure/ajustes.hpp"

#include <climits>
#include <system_error>

#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/http.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/motor.hpp"
#include "tomodia_zure/nube/nube.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

// Un valor para mostrar en un mensaje, sin caracteres de control.
std::string visible(std::string_view valor) {
  std::string r(valor);
  // The cast matters where char is signed: bytes from 0x80 up would be negative, hence below 0x20,
  // and every accented letter in UTF-8 would turn into question marks.
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return r;
}

// Una ruta relativa del .ini es relativa a la carpeta base, nunca a la carpeta actual: un
// programa que arranca con Windows arranca en una cualquiera.
fs::path ruta_desde_la_base(std::string_view valor, const fs::path& base) {
  // With base C:\Tomodia, "cola" gives C:\Tomodia\cola. On Windows a path without a drive, such as
  // \cola, is not absolute either, and joining it keeps only the drive of the base.
  fs::path r = ruta_de_utf8(valor);
  return r.is_absolute() ? r : base / r;
}

}  // namespace

Ajustes leer_ajustes(const Config& cfg, const fs::path& base, Forma forma) {
  Ajustes a;
  a.forma = forma;
  a.ruta_config = cfg.ruta;
  a.api_key = cfg.texto("cuenta", "api_key");
  a.api_url = cfg.texto("cuenta", "api_url", URL_API_DEFECTO);
  a.ae_title = cfg.texto("dicom", "ae_title", AE_TITLE_DEFECTO);
  if (!ae_title_valido(a.ae_title))
    throw ErrorDeConfig("en " + utf8_de_ruta(cfg.ruta) +
                        ", «ae_title» tiene que tener de 1 a 16 caracteres: letras sin tilde, "
                        "números, espacios o signos, sin \\ ni caracteres de control; dice «" +
                        visible(a.ae_title) + "»");
  a.puerto = cfg.entero("dicom", "puerto", PUERTO_DEFECTO, 1, 65535);
  a.quieto_s = cfg.entero("dicom", "quieto_s", QUIETO_S_DEFECTO, 0, INT_MAX);

  const std::string entrada = minusculas(recortar(cfg.texto("modo", "entrada")));
  if (forma == Forma::consola) {
    a.modo = entrada == "carpeta" ? "carpeta" : "dicom";
  } else {
    a.modo = entrada;
    a.marca = minusculas(recortar(cfg.texto("modo", "marca")));
    a.modelo = cfg.texto("modo", "modelo");
    a.carpeta_exportada = cfg.si_no("carpeta", "exportada", false);
  }
  a.activo = cfg.si_no("modo", "activo", false);
  if (forma == Forma::ventana || a.modo == "carpeta") {
    if (auto v = cfg.texto("carpeta", "vigilar"); !v.empty())
      a.carpeta_vigilada = ruta_desde_la_base(v, base);
  }
  a.desde_texto = cfg.texto("carpeta", "desde");
  const std::string spool = cfg.texto("avanzado", "spool");
  a.spool = spool.empty() ? base / "estudios" : ruta_desde_la_base(spool, base);
  if (auto ca = cfg.texto("avanzado", "ca_extra"); !ca.empty())
    a.ca_extra = ruta_desde_la_base(ca, base);
  if (!cfg.texto("avanzado", "limite_subida_kbps").empty())
    a.limite_subida_kbps =
        cfg.entero("avanzado", "limite_subida_kbps", 0, 0, LIMITE_SUBIDA_KBPS_MAXIMO);
  a.url_actualizaciones = recortar(cfg.texto("avanzado", "url_actualizaciones"));
  a.nivel_log = minusculas(recortar(cfg.texto("avanzado", "nivel_log")));
  if (!a.nivel_log.empty() && !nivel_de_log(a.nivel_log))
    throw ErrorDeConfig("en " + utf8_de_ruta(cfg.ruta) +
                        ", «nivel_log» tiene que ser debug, info, aviso o error, y dice «" +
                        visible(a.nivel_log) + "»");
  return a;
}

std::optional<std::string> crear_cola(const fs::path& spool) {
  std::error_code ec;
  fs::create_directories(spool, ec);
  // An existing folder is not an error for create_directories. The second check catches a path
  // that is not a folder even though no error was reported, which is why the message may have to
  // supply its own reason.
  if (!ec && fs::is_directory(spool)) return std::nullopt;
  return "✗ no se pudo crear la carpeta de la cola " + utf8_de_ruta(spool) + ": " +
         (ec ? ec.message() : std::string("ya existe un archivo con ese nombre"));
}

PuestaDeRed preparar_red(const Ajustes& a, const fs::path& ruta_config) {
  // Set before looking at the CA, so the limit applies even when that ends in an error.
  poner_limite_de_subida_kbps(a.limite_subida_kbps);
  PuestaDeRed r;
  auto estado = http::poner_ca_extra(a.ca_extra);
  const std::string que = "✗ ca_extra, en " + utf8_de_ruta(ruta_config.filename()) + ": ";
  switch (estado.falla) {
    case http::FallaDeCa::ninguna:
      break;
    case http::FallaDeCa::carpeta:
    case http::FallaDeCa::ilegible:
      r.error = que + estado.texto;
      break;
    // Any other failure, including a value added to FallaDeCa later, becomes a warning and does
    // not stop the start.
    default:
      r.aviso = que + estado.texto;
      break;
  }
  return r;
}

ParametrosMotor parametros_del_motor(const Ajustes& a, const fs::path& base, bool subir_activo,
                                     double desde) {
  ParametrosMotor p;
  p.spool = a.spool;
  p.ae_title = a.ae_title;
  p.puerto = a.puerto;
  p.quieto_s = a.quieto_s;
  p.api_key = a.api_key;
  p.api_url = a.api_url;
  p.subir_activo = subir_activo;
  if (a.modo == "carpeta" && a.carpeta_vigilada)
    p.carpeta_vigilada = [carpeta = *a.carpeta_vigilada]() -> std::optional<fs::path> {
      return carpeta;
    };
  p.registro = base / SUBIDOS;
  p.desde_carpeta = [desde] { return desde; };
  p.escuchar_dicom = a.modo != "carpeta";
  p.base = base;
  p.pausado = [pausado = !a.activo] { return pausado; };
  p.marca = a.marca;
  p.modelo = a.modelo;
  p.en_consola = a.forma == Forma::consola;
  p.ruta_config = a.ruta_config;
  return p;
}

}  // namespace zure
