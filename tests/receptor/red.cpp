/*
 * Helpers that put a controllable TCP relay in front of a DICOM listener, run the storescu and
 * echoscu command-line tools against a port, and list what ended up on disk. The relay does its
 * work on its own thread: it takes a single connection, forwards bytes both ways, and counts those
 * sent by the client. Its destructor raises an atomic flag that the thread polls, then joins it.
 */
#include "receptor/red.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "comun/enchufe.hpp"

namespace prueba {

Intermediario::Intermediario(int puerto_destino, std::size_t limite, Modo modo)
    : destino_(puerto_destino), limite_(limite), modo_(modo) {
  // Listening starts before the thread does, so a failure here throws with no thread left to join.
  escucha_ = enchufe::escuchar(puerto_);
  if (escucha_ < 0) throw std::runtime_error("intermediario: no se pudo escuchar");
  hilo_ = std::thread([this] { correr(); });
}

Intermediario::~Intermediario() {
  // The order matters: the thread still uses the listening socket until join returns, so closing
  // it comes last. The thread notices the flag between its short waits.
  fin_ = true;
  hilo_.join();
  enchufe::cerrar(escucha_);
}

void Intermediario::correr() {
  while (!fin_ && !enchufe::esperar(escucha_, std::chrono::milliseconds(50))) {
  }
  if (fin_) return;
  int cliente = enchufe::aceptar(escucha_);
  int servidor = conectar(destino_);
  std::size_t pasados = 0;
  std::vector<char> buf(64 * 1024);
  bool pasando = true;
  while (!fin_ && pasando) {
    std::vector<bool> listos;
    if (enchufe::esperar({cliente, servidor}, listos, std::chrono::milliseconds(50)) <= 0) continue;
    for (int i = 0; i < 2 && pasando; ++i) {
      if (!listos[i]) continue;
      int de = i == 0 ? cliente : servidor, a = i == 0 ? servidor : cliente;
      std::size_t cuanto = buf.size();
      // Only client bytes count, and the read is trimmed so that the cut falls on an exact byte.
      // With a limit of 100000 and this 65536-byte buffer, a full first read leaves at most 34464
      // for the next.
      if (i == 0) cuanto = std::min(cuanto, limite_ - pasados);
      auto n = enchufe::recibir(de, buf.data(), cuanto);
      if (n <= 0) {
        pasando = false;
        break;
      }
      mandar(a, std::string(buf.data(), static_cast<std::size_t>(n)));
      if (i == 0) pasados += static_cast<std::size_t>(n);
      if (pasados >= limite_) {
        alcanzado_ = true;
        pasando = false;
      }
    }
  }
  // Reached after the limit, but also when either side closes or fails; both sockets then stay
  // open until destruction.
  if (modo_ == Modo::retener)
    while (!fin_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  enchufe::cerrar(cliente);
  enchufe::cerrar(servidor);
}

Resultado storescu(int puerto, const std::vector<std::filesystem::path>& archivos,
                   const std::vector<std::string>& opciones, const std::string& ae) {
  std::vector<std::string> args = {"storescu", "-aet", ae, "-aec", "TOMODIA"};
  args.insert(args.end(), opciones.begin(), opciones.end());
  args.push_back("127.0.0.1");
  args.push_back(std::to_string(puerto));
  for (const auto& a : archivos) args.push_back(a.string());
  OpcionesProceso op;
  op.limite = std::chrono::seconds(60);
  return correr(args, op);
}

Resultado echoscu(int puerto, const std::string& ae) {
  OpcionesProceso op;
  op.limite = std::chrono::seconds(20);
  return correr({"echoscu", "-aet", ae, "127.0.0.1", std::to_string(puerto)}, op);
}

std::vector<std::filesystem::path> dcm_de(const std::filesystem::path& carpeta) {
  std::vector<std::filesystem::path> r;
  // With the error code, a folder that doesn't exist gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(carpeta, ec))
    if (e.path().extension() == ".dcm") r.push_back(e.path());
  std::sort(r.begin(), r.end());
  return r;
}

std::vector<std::filesystem::path> archivos_bajo(const std::filesystem::path& carpeta) {
  std::vector<std::filesystem::path> r;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(carpeta, ec))
    if (e.is_regular_file()) r.push_back(e.path());
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace prueba
