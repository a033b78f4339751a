/*
 * Starts the local service as a child process and talks to it over HTTPS on behalf of the tests.
 * The constructor builds the command line, waits for the listening announcement and takes the port
 * from it; base() and every request depend on that port. Calls go through pedir, on which falla,
 * estado, reiniciar and aprobar are built, while peticiones filters what estado returns.
 */
#include "comun/servicio_prueba.hpp"

#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace prueba {

// The keys are moved out of op here, so the body has to read claves_. The list can't be empty
// because clave() returns its first element.
ServicioDePrueba::ServicioDePrueba(Opciones op) : claves_(std::move(op.claves)) {
  if (claves_.empty()) throw std::invalid_argument("el servicio de prueba necesita una credencial");
  if (op.carpeta.empty()) {
    datos_ = std::make_unique<CarpetaTemporal>("tomodia-servicio");
    carpeta_ = datos_->ruta();
  } else {
    carpeta_ = op.carpeta;
  }
  // Puerto 0: el servicio toma uno libre al escuchar y lo imprime, sin carrera con otro proceso.
  std::vector<std::string> args{ejecutable_servicio(), "--puerto", std::to_string(op.puerto),
                                "--carpeta", carpeta_.string()};
  // En Windows lo arranca el lanzador de Linux, que lo termina cuando esta prueba termina o
  // muere: un pid de Windows no le dice nada al servicio.
#ifndef _WIN32
  args.insert(args.end(), {"--padre", std::to_string(::getpid())});
#endif
  for (const auto& k : claves_) {
    args.emplace_back("--clave-api");
    args.push_back(k);
  }
  args.insert(args.end(), op.argumentos.begin(), op.argumentos.end());
  proceso_ = std::make_unique<Proceso>(args);
  if (!proceso_->esperar_texto("escuchando en https://", 30s))
    throw std::runtime_error("el servicio local no arrancó: " + salida());
  // Group 1 is the port: an announcement ending in ":40123" gives 40123. With op.puerto at 0, this
  // output is the only place the real port appears.
  static const std::regex patron("escuchando en https://[^:]+:([0-9]+)");
  std::smatch m;
  std::string s = proceso_->salida();
  if (!std::regex_search(s, m, patron)) throw std::runtime_error("no se entiende: " + s);
  puerto_ = std::stoi(m[1]);
  ca_ = carpeta_ / "ca.pem";
}

ServicioDePrueba::~ServicioDePrueba() {
  // Ends the process before the members are destroyed, so it no longer uses the folder when datos_
  // deletes it.
  proceso_.reset();
}

std::string ServicioDePrueba::base() const {
  return "https://127.0.0.1:" + std::to_string(puerto_);
}

std::string ServicioDePrueba::api_url() const {
  return base() + "/api/v1";
}

zure::http::Respuesta ServicioDePrueba::pedir(const std::string& metodo, const std::string& ruta,
                                              std::optional<std::string> cuerpo,
                                              std::vector<std::string> cabeceras) const {
  zure::http::Peticion p;
  p.metodo = metodo;
  p.url = base() + ruta;
  p.cuerpo = std::move(cuerpo);
  p.cabeceras = std::move(cabeceras);
  p.ca = ca_;
  p.limite = std::chrono::seconds(30);
  return zure::http::pedir(p);
}

void ServicioDePrueba::falla(const std::string& metodo, const std::string& ruta,
                             nlohmann::json detalle) const {
  // detalle is a by-value copy, so adding these two keys leaves the caller's object alone.
  detalle["metodo"] = metodo;
  detalle["ruta"] = ruta;
  auto r = pedir("POST", "/_pruebas/falla", detalle.dump(), {"Content-Type: application/json"});
  if (r.status != 200) throw std::runtime_error("no se pudo poner la falla: " + r.cuerpo);
}

nlohmann::json ServicioDePrueba::estado() const {
  auto r = pedir("GET", "/_pruebas/estado");
  return nlohmann::json::parse(r.cuerpo);
}

std::vector<nlohmann::json> ServicioDePrueba::peticiones(const std::string& metodo,
                                                         const std::string& ruta) const {
  std::vector<nlohmann::json> r;
  const auto e = estado();
  // rfind from position 0 can match only at the start: "/api/v1/x?y=1" passes for "/api/v1/x", and
  // an empty ruta accepts every path.
  for (const auto& p : e["peticiones"])
    if (p["metodo"] == metodo && p["ruta"].get<std::string>().rfind(ruta, 0) == 0) r.push_back(p);
  return r;
}

void ServicioDePrueba::reiniciar() const {
  pedir("POST", "/_pruebas/reiniciar", std::string());
}

void ServicioDePrueba::aprobar(const std::string& codigo) const {
  // Escaping keeps a "&" or "+" inside the code from being read as form syntax.
  auto r = pedir("POST", "/es/vincular", "c=" + zure::http::escapar(codigo),
                 {"Content-Type: application/x-www-form-urlencoded"});
  if (r.status != 200) throw std::runtime_error("no se pudo aprobar el código: " + r.cuerpo);
}

}  // namespace prueba
