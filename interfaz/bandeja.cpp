#include "interfaz/bandeja.hpp"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include "interfaz/imagenes.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

QString _recortar(const QString& texto, int maximo) {
  if (maximo <= 0) return {};
  if (texto.size() <= maximo) return texto;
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
  delete icono.data();
  delete menu.data();
}

void Bandeja::armar(const QString& titulo, const std::vector<std::optional<fs::path>>& imagenes) {
  if (!root || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  QIcon imagen = _primera_imagen(imagenes);
  if (imagen.isNull()) return;

  menu = new QMenu(root);
  QAction* abrir = menu->addAction(QStringLiteral("Abrir Tomodia Vavo"));
  QAction* salir = menu->addAction(QStringLiteral("Salir"));
  menu->setDefaultAction(abrir);
  entrada_salir = salir;
  QObject::connect(abrir, &QAction::triggered, menu, [this] { encargar(al_abrir); });
  QObject::connect(salir, &QAction::triggered, menu, [this] { encargar(al_salir); });

  logo_ = imagen;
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

void Bandeja::con_acciones(std::function<void()> alternar, std::function<void()> ver_cola,
                           std::function<void()> abrir_registro) {
  try {
    if (!menu || entrada_estado) return;
    QAction* primera = menu->actions().value(0);
    entrada_estado = new QAction(QStringLiteral("Tomodia Vavo"), menu);
    entrada_estado->setEnabled(false);
    menu->insertAction(primera, entrada_estado);
    menu->insertSeparator(primera);
    auto agregar = [&](const QString& texto, std::function<void()> accion) {
      auto* a = new QAction(texto, menu);
      QObject::connect(a, &QAction::triggered, menu,
                       [this, accion = std::move(accion)] { encargar(accion); });
      menu->insertAction(entrada_salir, a);
      return a;
    };
    entrada_sincro = agregar(QStringLiteral("Reanudar"), std::move(alternar));
    agregar(QStringLiteral("Ver la cola"), std::move(ver_cola));
    agregar(QStringLiteral("Abrir el registro"), std::move(abrir_registro));
    menu->insertSeparator(entrada_salir);
  } catch (...) {
    // El menú queda con abrir y salir: la ventana hace lo mismo.
  }
}

void Bandeja::poner_menu(const QString& estado, bool sincro) {
  if (entrada_estado && entrada_estado->text() != estado) entrada_estado->setText(estado);
  const QString interruptor =
      sincro ? QStringLiteral("Pausar la sincronización") : QStringLiteral("Reanudar");
  if (entrada_sincro && entrada_sincro->text() != interruptor) entrada_sincro->setText(interruptor);
}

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

namespace {

// El logo con su insignia, en varios tamaños: cada lugar del sistema toma el suyo sin escalar.
QIcon con_insignia(const QIcon& logo, Bandeja::Insignia insignia) {
  QIcon r;
  for (int lado : {16, 24, 32, 48, 64}) {
    QPixmap px = logo.pixmap(lado, lado);
    if (px.isNull()) continue;
    px = px.scaled(lado, lado, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter p(&px);
    p.setRenderHint(QPainter::Antialiasing);
    const double d = lado * 0.5;
    const QRectF punto(lado - d, lado - d, d, d);
    QColor color;
    switch (insignia) {
      case Bandeja::Insignia::detenido:
        color = QColor(0xfb, 0xbf, 0x24);
        break;
      case Bandeja::Insignia::sin_conexion:
        color = QColor(0xa3, 0xa3, 0xa3);
        break;
      case Bandeja::Insignia::atencion:
      case Bandeja::Insignia::ninguna:
        color = QColor(0xef, 0x44, 0x44);
        break;
    }
    p.setPen(QPen(QColor(0, 0, 0), std::max(1.0, lado / 16.0)));
    p.setBrush(color);
    p.drawEllipse(punto);
    // La marca de adentro, en negro como el fondo del logo.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0));
    const double u = d / 8;
    const QPointF c = punto.center();
    switch (insignia) {
      case Bandeja::Insignia::detenido:  // pausa
        p.drawRect(QRectF(c.x() - 2.2 * u, c.y() - 2.5 * u, 1.5 * u, 5 * u));
        p.drawRect(QRectF(c.x() + 0.7 * u, c.y() - 2.5 * u, 1.5 * u, 5 * u));
        break;
      case Bandeja::Insignia::sin_conexion:  // una raya
        p.drawRect(QRectF(c.x() - 2.5 * u, c.y() - 0.75 * u, 5 * u, 1.5 * u));
        break;
      case Bandeja::Insignia::atencion:  // "!"
        p.drawRect(QRectF(c.x() - 0.75 * u, c.y() - 3 * u, 1.5 * u, 3.8 * u));
        p.drawRect(QRectF(c.x() - 0.75 * u, c.y() + 1.6 * u, 1.5 * u, 1.4 * u));
        break;
      case Bandeja::Insignia::ninguna:
        break;
    }
    p.end();
    r.addPixmap(px);
  }
  return r;
}

}  // namespace

void Bandeja::poner_insignia(Insignia insignia) {
  try {
    if (!icono || insignia == insignia_) return;
    insignia_ = insignia;
    icono->setIcon(insignia == Insignia::ninguna ? logo_ : con_insignia(logo_, insignia));
  } catch (...) {
    // La insignia es una cortesía: el texto de ayuda dice lo mismo.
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
