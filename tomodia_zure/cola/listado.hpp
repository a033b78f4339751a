#pragma once

// Listado de una carpeta con lo que la cola necesita de cada entrada: nombre, tipo, tamaño y hora
// de modificación, con una sola consulta al sistema por entrada (ninguna extra en Windows). Los
// recorridos de la cola corren cada pocos segundos sobre decenas de miles de archivos.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zure {

enum class TipoDeEntrada { archivo, carpeta, otro };

// Qué entradas llevan tamaño y hora. En POSIX cada una cuesta una consulta al sistema.
enum class Datos { ninguno, de_archivos, de_todo };

struct EntradaDeCarpeta {
  std::string nombre;  // UTF-8
  TipoDeEntrada tipo = TipoDeEntrada::otro;
  std::uint64_t tamano = 0;  // solo si se pidieron sus datos
  double modificado = 0;     // segundos desde la época; solo si se pidieron sus datos
};

// Entradas directas de `carpeta`, sin "." ni "..", en el orden que da el sistema, con tamaño y hora
// según `datos` (Windows los trae siempre). Un enlace simbólico (o un punto de unión en Windows) es
// `otro`: no se sigue. Una entrada que desaparece o no se puede mirar mientras se lista se omite
// (otro hilo puede estar moviendo o borrando). Si la carpeta misma no se puede listar, `ec` lleva
// el error y el resultado está vacío.
std::vector<EntradaDeCarpeta> listar_carpeta(const std::filesystem::path& carpeta, Datos datos,
                                             std::error_code& ec);

// Pone la hora de modificación de la carpeta (o archivo) en la de ahora; false si no se pudo.
// En Windows abre la carpeta con FILE_FLAG_BACKUP_SEMANTICS, sin lo cual no se puede cambiar su
// hora.
bool poner_hora_de_ahora(const std::filesystem::path& ruta);

}  // namespace zure
