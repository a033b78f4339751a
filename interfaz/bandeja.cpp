#include "interfaz/bandeja.hpp"

#include <utility>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QWidget>

#include "interfaz/imagenes.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

QString _recortar(const QString& texto, int maximo) {
  if (maximo <= 0) return {};
  if (texto.size() <= maximo) return texto;
  // With maximo 127 and a high surrogate at index 126, n drops to 126: the result is one unit
  // shorter instead of ending in half a character.
  qsizetype n = maximo;
  // No dejar la primera mitad de un par sustituto sin la segunda.
  if (texto.at(n - 1).isHighSurrogate()) --n;
  return texto.left(n);
}

Bandeja::Bandeja(QWidget* root_, std::function<void()> al_abrir_, std::function<void()> al_salir_,
                 const QString& titulo)
    : Bandeja(root_, std::move(al_abrir_), std::move(al_salir_), titulo,
              {recurso("tomodia.png"), recurso("tomodia.ico")}) {}

Bandeja::Bandeja(QWidget* root_, std::function<void()> al_abrir_, std::function<void()> al_salir_,
                 const QString& titulo, const std::vector<std::optional<fs::path>>& imagenes)
    : root(root_), al_abrir(std::move(al_abrir_)), al_salir(std::move(al_salir_)) {
  try {
    armar(titulo, imagenes);
  } catch (...) {
    // Sin registro: las fallas de la bandeja son silenciosas. Sin icono la ventana se porta como
    // donde no hay bandeja (cerrar termina el programa), y eso es lo que se ve.
    caer();
  }
}

Bandeja::~Bandeja() {
  // Both are children of the window, so if it died first the pointers are already null and delete
  // does nothing. Otherwise deleting them here also ends the connections whose lambdas capture
  // this.
  delete icono.data();
  delete menu.data();
}

// An early return leaves fase_ at no_disponible, and only the last statement sets lista, so a
// half-built icon is not reported as ready.
void Bandeja::armar(const QString& titulo, const std::vector<std::optional<fs::path>>& imagenes) {
  if (!root || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  QIcon imagen = _primera_imagen(imagenes);
  if (imagen.isNull()) return;

  menu = new QMenu(root);
  QAction* abrir = menu->addAction(QStringLiteral("Abrir Tomodia Vavo"));
  QAction* salir = menu->addAction(QStringLiteral("Salir"));
  menu->setDefaultAction(abrir);
  QObject::connect(abrir, &QAction::triggered, menu, [this] { encargar(al_abrir); });
  QObject::connect(salir, &QAction::triggered, menu, [this] { encargar(al_salir); });

  icono = new QSystemTrayIcon(imagen, root);
  icono->setObjectName(QString::fromLatin1(ID_BANDEJA));
  icono->setToolTip(_recortar(titulo, MAX_TEXTO_BANDEJA));
  icono->setContextMenu(menu);
  // Activar el icono mismo (un click o doble click, según el sistema) es la entrada por omisión.
  QObject::connect(icono, &QSystemTrayIcon::activated, icono,
                   [this](QSystemTrayIcon::ActivationReason razon) {
                     if (razon == QSystemTrayIcon::Trigger || razon == QSystemTrayIcon::DoubleClick)
                       encargar(al_abrir);
                   });
  fase_ = Fase::lista;
}

// The queued lambda carries its own copy of accion, so it can still run after this object is gone.
void Bandeja::encargar(const std::function<void()>& accion) const {
  if (!accion || !root) return;
  // Si la ventana ya no está cuando toque, no corre.
  QMetaObject::invokeMethod(
      root.data(),
      [accion] {
        try {
          accion();
        } catch (...) {
          // Lo que pidió el menú (mostrar, salir) dice lo suyo donde hace falta; aquí solo no
          // puede tumbar el bucle de eventos.
        }
      },
      Qt::QueuedConnection);
}

void Bandeja::caer() {
  delete icono.data();
  icono = nullptr;
  fase_ = Fase::no_disponible;
}

bool Bandeja::disponible() {
  Fase f = fase();
  return f == Fase::lista || f == Fase::corriendo;
}

Bandeja::Fase Bandeja::fase() {
  // Destroying the window deletes its child icon, which nulls the QPointer; the phase catches up
  // here, on the next query.
  if (!icono && fase_ != Fase::no_disponible) fase_ = Fase::no_disponible;
  // Sin bandeja en el escritorio no hay dónde volver a abrir la ventana: no vuelve a contar.
  if (fase_ == Fase::corriendo && !QSystemTrayIcon::isSystemTrayAvailable()) caer();
  return fase_;
}

void Bandeja::arrancar() {
  try {
    if (fase() != Fase::lista) return;
    icono->show();
    fase_ = Fase::corriendo;
  } catch (...) {
    // Como al armar: sin icono, la ventana se porta como donde no hay bandeja.
    caer();
  }
}

void Bandeja::poner_estado(const QString& texto) {
  try {
    if (icono) icono->setToolTip(_recortar(texto, MAX_TEXTO_BANDEJA));
  } catch (...) {
    // El texto de la bandeja es una cortesía: queda el anterior, y la ventana dice lo mismo.
  }
}

void Bandeja::avisar(const QString& titulo, const QString& texto) {
  try {
    if (fase() != Fase::corriendo || !QSystemTrayIcon::supportsMessages()) return;
    icono->showMessage(titulo, texto, icono->icon());
    avisos_.emplace_back(titulo, texto);
  } catch (...) {
    // El globo es una cortesía: lo mismo queda en la ventana.
  }
}

void Bandeja::parar() {
  try {
    // fase() runs first and may change fase_, so the second operand reads the refreshed value;
    // past this line icono is not null.
    if (fase() != Fase::corriendo && fase_ != Fase::lista) return;
    icono->hide();
    fase_ = Fase::detenida;
  } catch (...) {
    // El programa termina igual; el sistema saca el icono al terminar el proceso.
  }
}

QSystemTrayIcon* Bandeja::_icono() const {
  return icono.data();
}

}  // namespace zure::interfaz
