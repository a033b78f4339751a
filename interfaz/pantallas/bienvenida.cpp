// La bienvenida (bienvenida.hpp) y adónde lleva cada botón.

#include "interfaz/pantallas/bienvenida.hpp"

#include "interfaz/ventana.hpp"

namespace zure::interfaz {

PantallaBienvenida::PantallaBienvenida(QWidget* padre)
    : Pantalla(QStringLiteral("bienvenida"), padre) {
  QFrame* p = hoja;
  kit.cabecera(p, false);
  kit.titulo(p, QStringLiteral("Todavía no está conectado"), 19, TEXTO, 14);
  kit.parrafo(
      p, QStringLiteral("Este programa recibe los exámenes que el equipo de rayos envía por la "
                        "red del centro y los sube solos a Tomodia.\n\nPrimero hay que "
                        "conectarlo con tu cuenta. Se hace una sola vez."));
  QPushButton* conectar_ = kit.boton(
      p, QStringLiteral("Iniciar sesión en Tomodia"), [this] { emit conectar(); }, true, 26);
  conectar_->setObjectName(QStringLiteral("btn_conectar"));
  por_defecto(conectar_);
  QFrame* divisor = marco(p, BORDE);
  divisor->setFixedHeight(1);
  apilar(p, divisor, 28);
  kit.parrafo(p,
              QStringLiteral("¿Solo quieres comprobar que el equipo llega hasta aquí? La prueba "
                             "recibe los exámenes y los guarda en este PC, sin subir nada."),
              GRIS2, 18);
  kit.boton(
         p, QStringLiteral("Probar el equipo sin conectar la cuenta"), [this] { emit probar(); },
         false, 12)
      ->setObjectName(QStringLiteral("btn_probar"));
}

// ---- Lo que la ventana hace con la bienvenida ----

void Ventana::pantalla_bienvenida() {
  auto* p = new PantallaBienvenida(contenido);
  QObject::connect(p, &PantallaBienvenida::conectar, p, [this] { iniciar_vinculacion(); });
  QObject::connect(p, &PantallaBienvenida::probar, p, [this] { modo_prueba(); });
  _mostrar(p);
}

// Recibe y guarda sin subir, por lo que dure la ventana. No se guarda nada: el próximo arranque
// vuelve a la bienvenida.
void Ventana::modo_prueba() {
  subir_activo = false;
  pantalla_principal();
  arrancar_motor();
}

}  // namespace zure::interfaz
