#pragma once

// La franja de versión nueva, sobre todas las pantallas: "Hay una versión nueva: {versión}",
// "Descargar e instalar" y "Después". Armada y escondida desde el arranque; la ventana la muestra
// con una oferta. Nombres de objeto: "barra_version" (la franja), "lbl_version",
// "btn_actualizar", "btn_luego".

#include <QFrame>
#include <QString>

#include "interfaz/kit/kit.hpp"

namespace zure::interfaz {

class AvisoVersion : public QFrame {
  Q_OBJECT

 public:
  explicit AvisoVersion(QWidget* padre = nullptr);

  // La muestra con la versión ofrecida.
  void ofrecer(const QString& version);
  // El botón de la descarga: su texto y si se puede apretar.
  void poner_boton(const QString& texto, bool habilitado);

 signals:
  void actualizar();

 private:
  Texto* lbl_version;
  QPushButton* btn_actualizar;
};

}  // namespace zure::interfaz
