// Qué equipo tiene la clínica: una tarjeta por marca del catálogo, en su orden.

#include "interfaz/ventana.hpp"

namespace zure::interfaz {

void Ventana::pantalla_marca() {
  QFrame* p = limpiar();
  cabecera(p, false);
  titulo(p, QStringLiteral("¿Qué equipo tienes?"), 19, TEXTO, 14);
  parrafo(p, QStringLiteral(
                 "Con eso te digo exactamente dónde hay que tocar. Se puede cambiar después."));
  for (const marcas::Marca& m : marcas::MARCAS) {
    QFrame* adentro = tarjeta(p, 10, {14, 10});
    QFrame* f = marco(adentro, TARJETA);
    f->setCursor(Qt::PointingHandCursor);
    apilar(adentro, f);
    auto* nombre = new Texto(f, a_qt(m.nombre), fuente(11, true), TEXTO, TARJETA);
    apilar(f, nombre);
    std::vector<QWidget*> responden{adentro, f, nombre};
    if (!m.modelos.empty()) {
      auto* modelos = new Texto(f, a_qt(m.modelos), fuente(8), GRIS2, TARJETA);
      apilar(f, modelos);
      responden.push_back(modelos);
    }
    // El borde y el margen de la tarjeta no responden: solo lo de adentro.
    for (QWidget* w : responden)
      al_pulsar(w, [this, id = std::string(m.id)] { pantalla_pasos(id); });
  }
}

}  // namespace zure::interfaz
