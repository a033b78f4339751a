#pragma once

// El punto de entrada: la línea de órdenes y la elección entre la consola y la ventana.

#include <filesystem>
#include <string>

namespace zure {

// Vacío cuando están las tres piezas sin las que el programa no sirve (el lector DICOM con su
// diccionario de datos, el cliente HTTPS y el servicio de red DICOM); si no, el nombre de la
// primera que falta. Se decide una vez, al cargar el programa.
extern const std::string FALTA_DEPENDENCIA;

// Deja la salida y el error estándar siempre escribibles: un flujo ausente (un ejecutable con
// ventana arrancado sin consola) pasa a descartar todo, y una tubería cerrada no mata al proceso.
void asegurar_salida();

// Vuelve si no falta nada; si falta algo, lo dice en el error estándar y termina con estado 1.
void exigir_dependencias();

// La forma con ventana: recibe la carpeta base, la ruta del .ini y --oculto; da el estado de
// salida.
using FormaConVentana = int (*)(const std::filesystem::path& base,
                                const std::filesystem::path& ruta_config, bool oculto);

// La reserva de un solo motor por carpeta base (sistema::reservar_instancia): true cuando este
// proceso es el único. La consola la toma antes de tocar la cola, como la ventana.
using ReservarInstancia = bool (*)(const std::filesystem::path& base);

// El programa entero, con la línea de órdenes del proceso (en UTF-8). `ventana` es nula cuando
// el ejecutable se construyó sin la ventana; sin `reservar` la consola no mira si hay otro motor.
// Devuelve el estado de salida: 0, 1 o 2.
int arrancar(int argc, char** argv, FormaConVentana ventana, ReservarInstancia reservar = nullptr);

}  // namespace zure
