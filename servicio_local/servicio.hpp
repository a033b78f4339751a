#pragma once

// Un servicio Tomodia de prueba por HTTPS: contesta cada llamada del programa como lo haría la
// nube, para las pruebas, la demostración y las mediciones. Las pruebas le activan fallas por
// llamada con /_pruebas/falla y leen lo que recibió con /_pruebas/estado.

#include <filesystem>
#include <string>
#include <vector>

namespace servicio {

struct Opciones {
  std::string anfitrion = "127.0.0.1";
  int puerto = 8443;                  // 0: cualquiera libre (se imprime)
  std::string publico;                // nombre en las URL que devuelve; vacío: el anfitrión
  std::filesystem::path carpeta;      // datos; vacía: una nueva bajo el temporal del sistema
  std::filesystem::path cert, clave;  // sin ellos se hace una CA de prueba y un certificado
  // El certificado de prueba que se hace: "bueno", o uno que el cliente tiene que rechazar y
  // explicar: "vencido", "futuro" (todavía no vale), "otro-nombre" (de otro servidor).
  std::string certificado = "bueno";
  // "1.1": solo se ofrece TLS 1.0 y 1.1, como un servidor viejo. Vacío: lo de siempre.
  std::string tls_maximo;
  std::vector<std::string> claves_api;  // credenciales conocidas; sin ninguna se inventa una
  std::string version_ofrecida = "0.9.0";
  std::filesystem::path instalador;  // vacío: se hace uno de prueba
  // Una publicación de scripts/publicar.sh: su ultima.json da la versión ofrecida, el instalador
  // (el archivo de su url, en la misma carpeta) y el digesto tal como se publicó (uno que no
  // coincide se sirve igual). Manda sobre version_ofrecida e instalador.
  std::filesystem::path publicacion;
  int vida_codigo_s = 900;
  int vigencia_url_s = 3600;
  int padre = 0;  // si no es 0, termina cuando ese proceso ya no existe (las pruebas)
};

// Arranca y atiende hasta SIGINT o SIGTERM. Devuelve el código de salida.
int correr(Opciones opciones);

}  // namespace servicio
