#pragma once

// El logo y el icono de la ventana, desde los recursos tomodia.png y tomodia.ico: los que lleva
// el ejecutable dentro, o los que estén junto a él (sistema::ruta_recurso). Como todo lo del
// sistema, nada de esto deja escapar un fallo: sin imagen, el resultado es nullopt o el icono de
// siempre, y la ventana abre igual.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <QIcon>
#include <QPixmap>

class QWidget;

namespace zure::interfaz {

// Dónde leer el recurso `nombre` con los lectores de Qt: el que va dentro del ejecutable
// (":/nombre"), o si no está, el que haya junto al ejecutable; nullopt si no hay ninguno. La ruta
// solo sirve para Qt: ":/" no es una carpeta del disco.
std::optional<std::filesystem::path> recurso(std::string_view nombre);

// El logo en un cuadrado de `px` × `px` píxeles independientes del dispositivo, listo para una
// etiqueta. `escala` es la de la pantalla (1,5 a 150 %): la imagen trae esos píxeles de verdad,
// para que no se vea borrosa. nullopt sin tomodia.png o si no se puede leer.
std::optional<QPixmap> imagen_logo(int px = 20, double escala = 1.0);
std::optional<QPixmap> _imagen_logo_de(const std::optional<std::filesystem::path>& png, int px,
                                       double escala);

// El icono de `ventana` y de toda ventana y diálogo que se abra después: en Windows tomodia.ico
// (trae los tamaños que pide cada lugar), si no o sin él, tomodia.png. Sin ninguno, el de Qt.
void poner_icono(QWidget* ventana);
void _poner_icono_de(QWidget* ventana, const std::optional<std::filesystem::path>& ico,
                     const std::optional<std::filesystem::path>& png, bool usar_ico);

// La primera de `candidatas` que existe y se abre como imagen; un icono nulo si ninguna.
QIcon _primera_imagen(const std::vector<std::optional<std::filesystem::path>>& candidatas);

}  // namespace zure::interfaz
