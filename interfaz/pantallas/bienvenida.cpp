// La bienvenida: conectar la cuenta, o probar el equipo sin conectarla.

#include "interfaz/ventana.hpp"

namespace zure::interfaz {

void Ventana::pantalla_bienvenida() {
  QFrame* p = limpiar();
  cabecera(p, false);
  titulo(p, QStringLiteral("Todavía no está conectado"), 19, TEXTO, 14);
  parrafo(p, QStringLiteral("Este programa recibe los exámenes que el equipo de rayos envía por la "
                            "red del centro y los sube solos a Tomodia.\n\nPrimero hay que "
                            "conectarlo con tu cuenta. Se hace una sola vez."));
  boton(
      p, QStringLiteral("Iniciar sesión en Tomodia"), [this] { iniciar_vinculacion(); }, true, 26);
  QFrame* divisor = marco(p, BORDE);
  divisor->setFixedHeight(1);
  apilar(p, divisor, 28);
  parrafo(p,
          QStringLiteral("¿Solo quieres comprobar que el equipo llega hasta aquí? La prueba recibe "
                         "los exámenes y los guarda en este PC, sin subir nada."),
          GRIS2, 18);
  boton(
      p, QStringLiteral("Probar el equipo sin conectar la cuenta"), [this] { modo_prueba(); },
      false, 12);
}

// Recibe y guarda sin subir, por lo que dure la ventana. No se guarda nada: el próximo arranque
// vuelve a la bienvenida.
void Ventana::modo_prueba() {
  subir_activo = false;
  pantalla_principal();
  arrancar_motor();
}

}  // namespace zure::interfaz
