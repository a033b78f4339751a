#pragma once

// Archivos y tiempos compartidos por todo el núcleo.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zure {

// Segundos desde la época Unix, con fracción.
double ahora_epoch();
// Segundos de steady_clock: el reloj monótono del motor (Reloj::monotono del sistema).
double ahora_monotono();
double segundos_epoch(std::filesystem::file_time_type t);
std::filesystem::file_time_type hora_de_archivo(double segundos);

// Contenido entero del archivo; nullopt cuando no se puede leer.
std::optional<std::string> leer_archivo(const std::filesystem::path& ruta);

// Nombre temporal único junto a `destino`, que empieza con "." y termina en ".tmp": ningún
// recorrido de la cola lo toma por un archivo terminado.
std::filesystem::path nombre_temporal(const std::filesystem::path& destino);

// Pone `desde` bajo el nombre `hacia`, reemplazándolo de una vez (plataforma::
// renombrar_reemplazando): un uso compartido pasajero se reintenta unos segundos, y los
// reintentos quedan en el log, en nivel debug. Vacío si quedó hecho.
std::error_code renombrar_con_reintentos(const std::filesystem::path& desde,
                                         const std::filesystem::path& hacia);

// Reemplaza `destino` de una vez: escribe un temporal en la misma carpeta, lo vuelca a disco y
// lo renombra. Un corte deja el archivo viejo o el nuevo, nunca medio. Lanza
// std::filesystem::filesystem_error si falla (y no deja el temporal).
void escribir_de_una_vez(const std::filesystem::path& destino, std::string_view contenido);

// Como escribir_de_una_vez, pero el archivo queda legible y escribible solo por su dueño (donde
// el sistema tiene permisos de archivo), y el temporal ya lo está antes de recibir el
// contenido: un secreto nunca queda un instante a la vista de otros usuarios.
void escribir_privado_de_una_vez(const std::filesystem::path& destino, std::string_view contenido);

// Agrega al final del archivo (lo crea si falta). Lanza filesystem_error si falla.
void agregar_al_final(const std::filesystem::path& ruta, std::string_view contenido);

}  // namespace zure
