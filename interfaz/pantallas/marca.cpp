// Las marcas (marca.hpp) y adónde lleva elegir una.

#include "interfaz/pantallas/marca.hpp"

#include <vector>

#include "interfaz/ventana.hpp"
#include "marcas/marcas.hpp"

namespace zure::interfaz {

PantallaMarca::PantallaMarca(QWidget* padre) : Pantalla(QStringLiteral("marca"), padre) {
  QFrame* p = hoja;
  kit.cabecera(p, false);
  kit.titulo(p, QStringLiteral("¿Qué equipo tienes?"), 19, TEXTO, 14);
  kit.parrafo(p, QStringLiteral(
                     "Con eso te digo exactamente dónde hay que tocar. Se puede cambiar después."));
  for (const marcas::Marca& m : marcas::MARCAS) {
    QFrame* adentro = kit.tarjeta(p, 10, {14, 10});
    QFrame* f = marco(adentro, TARJETA);
    f->setObjectName(QStringLiteral("marca_") + a_qt(m.id));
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
    // Al ratón, el borde y el margen de la tarjeta no responden: solo lo de adentro. El foco es de
    // la tarjeta entera, con el anillo en su borde.
    auto elegir = [this, id = a_qt(m.id)] { emit elegida(id); };
    for (QWidget* w : responden) al_pulsar(w, elegir);
    auto* afuera = static_cast<QFrame*>(adentro->parentWidget());
    afuera->setObjectName(QStringLiteral("tarjeta_") + a_qt(m.id));
    activable(afuera, TARJETA, a_qt(m.nombre), a_qt(m.modelos), elegir);
  }
}

// ---- Lo que la ventana hace con la marca elegida ----

void Ventana::pantalla_marca() {
  auto* p = new PantallaMarca(contenido);
  QObject::connect(p, &PantallaMarca::elegida, p,
                   [this](const QString& id) { pantalla_pasos(id.toStdString()); });
  _mostrar(p);
}

}  // namespace zure::interfaz
