#pragma once

// Conectar la cuenta con un código: la pantalla muestra el código que dio Tomodia, la dirección de
// la página de confirmación (para abrirla, o copiarla si el navegador no se abre) y cómo va la
// espera. Quien pide el código y espera la aprobación es la ventana, en un hilo de fondo.

#include <QString>

#include "interfaz/pantallas/pantalla.hpp"

class QLineEdit;

namespace zure::interfaz {

class PantallaVinculacion : public Pantalla {
  Q_OBJECT

 public:
  explicit PantallaVinculacion(QWidget* padre = nullptr);

  // El código y la página: el grupo del enlace aparece, y la espera pasa a "Esperando la
  // confirmación…".
  void mostrar_codigo(const QString& codigo, const QString& url);
  // La línea de espera: un aviso que no termina la espera (ámbar) o un error (rojo).
  void avisar(const QString& texto);
  void fallar(const QString& texto);
  // El navegador no se abrió: la línea lo dice y pide copiar la dirección.
  void sin_navegador();
  // La dirección de la página de confirmación; vacía hasta que hay código.
  QString url() const { return url_; }

 signals:
  void abrir_navegador(const QString& url);
  void volver();

 private:
  QString url_;
  Texto* lbl_codigo;
  Texto* lbl_espera;
  QFrame* marco_enlace;
  QLineEdit* ent_url;
  QPushButton* btn_volver;
};

}  // namespace zure::interfaz
