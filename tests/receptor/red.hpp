#pragma once

// Piezas de red de las pruebas del receptor: sockets crudos y un intermediario TCP que corta o
// retiene una conexión a mitad de camino. Solo POSIX: las pruebas corren en Linux.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comun/utilidades.hpp"

namespace prueba {

// Socket TCP conectado a 127.0.0.1:puerto; -1 si no se pudo.
int conectar(int puerto);
void cerrar(int fd);
bool mandar(int fd, const std::string& bytes);

// Se pone entre un emisor y el oyente. Pasa los bytes en los dos sentidos hasta que el emisor
// mandó `limite` bytes; entonces, según el modo, corta las dos conexiones o deja de pasar bytes
// y las retiene abiertas hasta destruirse.
class Intermediario {
 public:
  enum class Modo { cortar, retener };
  Intermediario(int puerto_destino, std::size_t limite, Modo modo);
  ~Intermediario();
  int puerto() const { return puerto_; }
  // El límite se alcanzó.
  bool alcanzado() const { return alcanzado_; }

 private:
  void correr();
  int destino_;
  std::size_t limite_;
  Modo modo_;
  int escucha_ = -1;
  int puerto_ = 0;
  std::atomic<bool> fin_{false};
  std::atomic<bool> alcanzado_{false};
  std::thread hilo_;
};

// storescu contra el oyente, con el AE llamante dado y opciones extra antes de los archivos.
Resultado storescu(int puerto, const std::vector<std::filesystem::path>& archivos,
                   const std::vector<std::string>& opciones = {}, const std::string& ae = "EQUIPO");
Resultado echoscu(int puerto, const std::string& ae = "EQUIPO");

// Los .dcm de una carpeta de estudio, por nombre.
std::vector<std::filesystem::path> dcm_de(const std::filesystem::path& carpeta);
// Todos los archivos bajo la carpeta, recursivo (para ver que no quedan temporales).
std::vector<std::filesystem::path> archivos_bajo(const std::filesystem::path& carpeta);

}  // namespace prueba
