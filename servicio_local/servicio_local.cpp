// servicio-local: un servicio Tomodia de prueba por HTTPS en esta máquina.
//   servicio-local                      # https://127.0.0.1:8443, CA de prueba nueva
//   servicio-local --puerto 0           # cualquier puerto libre (se imprime)

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "servicio_local/servicio.hpp"

// Turns the command line into one Opciones and hands it to servicio::correr, whose result becomes
// the exit code. Most options write straight into op, so its initial values serve as defaults;
// paths pass through local strings, copied only after parsing has filled them. The certificate
// check reads op, so it has to follow those copies.
int main(int argc, char** argv) {
  servicio::Opciones op;
  CLI::App app{"Servicio Tomodia local, para pruebas y demostraciones"};
  std::string carpeta, cert, clave, instalador;
  app.add_option("--anfitrion", op.anfitrion, "dirección donde escuchar")->capture_default_str();
  app.add_option("--puerto", op.puerto, "puerto; 0 elige uno libre")->capture_default_str();
  app.add_option("--publico", op.publico, "nombre del servidor en las direcciones que devuelve");
  app.add_option("--carpeta", carpeta, "carpeta de datos (por omisión, una nueva en el temporal)");
  app.add_option("--cert", cert,
                 "certificado del servidor en PEM (sin él se hace una CA de prueba)");
  app.add_option("--clave", clave, "clave privada del certificado en PEM");
  app.add_option("--certificado", op.certificado,
                 "certificado de prueba: bueno, vencido, futuro u otro-nombre")
      ->check(CLI::IsMember({"bueno", "vencido", "futuro", "otro-nombre"}))
      ->capture_default_str();
  // The check runs only on a value that was given, so the empty default is accepted although it is
  // not in the list.
  app.add_option("--tls-maximo", op.tls_maximo, "1.1: solo TLS 1.0 y 1.1, como un servidor viejo")
      ->check(CLI::IsMember({"1.1"}));
  app.add_option("--clave-api", op.claves_api,
                 "credencial de equipo que acepta (se puede repetir)");
  app.add_option("--version-ofrecida", op.version_ofrecida, "versión de ultima.json")
      ->capture_default_str();
  app.add_option("--instalador", instalador, "archivo que se ofrece como instalador");
  std::string publicacion;
  app.add_option("--publicacion", publicacion,
                 "carpeta de scripts/publicar.sh: ofrece su versión, su instalador y su digesto");
  app.add_option("--vida-codigo", op.vida_codigo_s, "segundos de vida de un código de vinculación")
      ->capture_default_str();
  app.add_option("--vigencia-url", op.vigencia_url_s, "segundos de validez de una URL firmada")
      ->capture_default_str();
  app.add_option("--padre", op.padre, "termina cuando este proceso ya no existe");
  // This macro returns from main by itself on --help or a parse error, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);
  // An omitted option leaves its string empty, and the empty path is what selects the default
  // behaviour.
  op.carpeta = carpeta;
  op.cert = cert;
  op.clave = clave;
  op.instalador = instalador;
  op.publicacion = publicacion;
  // True when exactly one is present: --cert a.pem alone compares false with true and exits with
  // 2.
  if (op.cert.empty() != op.clave.empty()) {
    std::fprintf(stderr, "--cert y --clave van juntos\n");
    return 2;
  }
  try {
    return servicio::correr(op);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "servicio-local: %s\n", e.what());
    return 1;
  }
}
