// El panel de la cola (panel_cola.hpp) y lo que la ventana hace con lo que pide: sacar estudios,
// permitir los retenidos, abrir el registro; y el estado de la bandeja, que el mismo tick pone.
//
// Todo corre en el hilo de la ventana, sobre la copia del estado que `_pintar_pie` tomó.

#include "interfaz/pantallas/panel_cola.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include <QBoxLayout>
#include <QDialog>
#include <QScrollArea>

#include "interfaz/pantallas/principal.hpp"
#include "interfaz/textos.hpp"
#include "interfaz/ventana.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/destinos_log.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure::interfaz {

namespace fs = std::filesystem;

namespace {

constexpr Color FONDO_BLOQUEO{0x2a1416};
constexpr Color TEXTO_BLOQUEO{0xfca5a5};
constexpr Color LIMA_ACTIVO{0xb7f14a};
constexpr std::size_t MAX_GLOBO = 200;

// Un aviso de la cola va dentro de un marco que le deja `arriba` px: escondido el aviso,
// escondido el marco, y no queda un hueco.
QFrame* con_espacio_arriba(QWidget* padre, QWidget* aviso, int arriba) {
  QFrame* envoltura = marco(padre, FONDO);
  auto* caja = new QVBoxLayout(envoltura);
  caja->setContentsMargins(0, arriba, 0, 0);
  caja->setSpacing(0);
  aviso->setParent(envoltura);
  caja->addWidget(aviso);
  apilar(padre, envoltura);
  envoltura->hide();
  return envoltura;
}

void mostrar_aviso(QFrame* aviso, bool visible) {
  if (!aviso) return;
  QWidget* envoltura = aviso->parentWidget();
  if (envoltura->isHidden() == visible) envoltura->setVisible(visible);
}

// El texto de una línea de mensaje con los primeros `n` caracteres.
QString primeros(const std::string& texto, std::size_t n) {
  return a_qt(primeros_caracteres(texto, n));
}

}  // namespace

std::string texto_de_parada(const Estado::Vista& e) {
  std::string parada = e.bloqueo.value_or("");
  if (parada.empty() && e.cola_llena)
    parada =
        "La cola llegó al tope. Se dejó de recoger de la carpeta para no llenar el disco del "
        "equipo. Nada se borró: lo que está en la cola se sigue intentando subir.";
  return parada;
}

PanelCola::PanelCola(std::string origen_vigilado, QWidget* padre)
    : QWidget(padre), origen_vigilado_(std::move(origen_vigilado)) {
  setObjectName(QStringLiteral("panel_cola"));
  QWidget* p = this;
  QFrame* cab = fila(p, FONDO, 14);
  lbl_cola = new Texto(cab, QString(), fuente(T_BOTON), GRIS, FONDO);
  lbl_cola->setObjectName(QStringLiteral("lbl_cola"));
  a_la_izquierda(cab, lbl_cola);
  a_la_derecha(cab,
               boton_plano(
                   cab, QStringLiteral("Ver el registro"), [this] { emit abrir_registro(); },
                   EstiloBoton{FONDO, GRIS, FONDO, TEXTO, std::nullopt}, fuente(T_APOYO)),
               0, 14);
  btn_vaciar = boton_plano(
      cab, QStringLiteral("Vaciar la cola"), [this] { emit descartar_todos(); },
      EstiloBoton{FONDO, GRIS, FONDO, ROJO, std::nullopt}, fuente(T_APOYO));
  btn_vaciar->setObjectName(QStringLiteral("btn_vaciar"));
  a_la_derecha(cab, btn_vaciar, 0, 14);
  btn_deshacer = boton_plano(
      cab, QStringLiteral("Deshacer"), [this] { emit deshacer(); },
      EstiloBoton{FONDO, LIMA, FONDO, LIMA_ACTIVO, std::nullopt}, fuente(8, true));
  btn_deshacer->setObjectName(QStringLiteral("btn_deshacer"));
  QPushButton* btn_descartados = boton_plano(
      cab, QStringLiteral("Descartados"), [this] { emit ver_descartados(); },
      EstiloBoton{FONDO, GRIS, FONDO, TEXTO, std::nullopt}, fuente(T_APOYO));
  btn_descartados->setObjectName(QStringLiteral("btn_descartados"));
  a_la_derecha(cab, btn_descartados, 0, 14);
  a_la_derecha(cab, btn_deshacer, 0, 14);
  btn_deshacer->hide();

  // El aviso rojo va 10 px debajo de la cabecera, el ámbar 10 px sobre la lista (debajo del rojo
  // si están los dos), y después la lista.
  marco_bloqueo = marco(nullptr, FONDO_BLOQUEO, ROJO);
  marco_bloqueo->setObjectName(QStringLiteral("marco_bloqueo"));
  auto* caja_b = new QVBoxLayout(marco_bloqueo);
  caja_b->setContentsMargins(12, 10, 12, 10);
  lbl_bloqueo =
      new Texto(marco_bloqueo, QString(), fuente(T_APOYO), TEXTO_BLOQUEO, FONDO_BLOQUEO, 440);
  lbl_bloqueo->setObjectName(QStringLiteral("lbl_bloqueo"));
  caja_b->addWidget(lbl_bloqueo);
  con_espacio_arriba(p, marco_bloqueo, 10);

  marco_heredados = marco(nullptr, TARJETA, AMBAR);
  marco_heredados->setObjectName(QStringLiteral("marco_heredados"));
  auto* caja_h = new QVBoxLayout(marco_heredados);
  // Un píxel adentro del borde: al 150 % las piezas de adentro, con su fondo, lo tapaban a medias.
  caja_h->setContentsMargins(1, 1, 1, 1);
  caja_h->setSpacing(0);
  lbl_heredados = new Texto(marco_heredados, QString(), fuente(T_APOYO), AMBAR, TARJETA, 430);
  lbl_heredados->setObjectName(QStringLiteral("lbl_heredados"));
  auto* con_margen = new QVBoxLayout;
  con_margen->setContentsMargins(12, 10, 12, 6);
  con_margen->addWidget(lbl_heredados);
  caja_h->addLayout(con_margen);
  QFrame* botones = marco(marco_heredados, TARJETA);
  caja_h->addWidget(botones);
  botones->setContentsMargins(12, 0, 12, 10);
  a_la_izquierda(botones,
                 boton_plano(
                     botones, QStringLiteral("Subirlos"), [this] { emit aceptar_heredados(); },
                     EstiloBoton{LIMA, SOBRE_LIMA, LIMA_ACTIVO, SOBRE_LIMA, std::nullopt, 12, 5},
                     fuente(9, true)));
  a_la_izquierda(
      botones,
      boton_plano(
          botones, QStringLiteral("Descartarlos"), [this] { emit descartar_todos(); },
          EstiloBoton{TARJETA, GRIS, BORDE, TEXTO, std::nullopt, 10, 5}, fuente(T_APOYO)),
      8);
  con_espacio_arriba(p, marco_heredados, 10);

  marco_lista = marco(p, FONDO);
  marco_lista->setObjectName(QStringLiteral("marco_lista"));
  apilar(p, marco_lista);
}

namespace {

// El detalle de una fila: sus cortes y por qué espera (con cuándo se reintenta), o de dónde vino.
std::pair<QString, Color> detalle_de(const EntradaCola& c, bool retenido,
                                     const std::string& origen_vigilado, double ahora) {
  QString detalle = cantidad(c.cortes, QStringLiteral("corte"), QStringLiteral("cortes"));
  const QString separador = QStringLiteral("  ·  ");
  if (c.rechazado)
    return {detalle + separador + QStringLiteral("el servidor lo rechazó — no se reintenta"), ROJO};
  if (retenido)
    return {detalle + separador + QStringLiteral("esperando tu decisión (mira el aviso de arriba)"),
            AMBAR};
  if (c.espera == PorQueEspera::reintento || c.espera == PorQueEspera::cuenta)
    return {detalle + separador + a_qt(texto_de_espera(c, ahora)), AMBAR};
  if (!c.origen.empty() && !origen_vigilado.empty() && c.origen != origen_vigilado)
    return {detalle + separador + QStringLiteral("de otra carpeta: ") + a_qt(c.origen), AMBAR};
  // La decisión la toma la ventana: el motor puede no haber visto todavía el permiso.
  if (c.espera != PorQueEspera::decision && c.espera != PorQueEspera::su_turno)
    detalle += separador + a_qt(texto_de_espera(c, ahora));
  if (!c.origen.empty()) detalle += separador + a_qt(c.origen);
  return {detalle, GRIS};
}

}  // namespace

void PanelCola::pintar(const Estado::Vista& e, bool permitidos, double ahora) {
  const std::vector<EntradaCola>& cola_ = e.cola;
  const int n = static_cast<int>(cola_.size());

  if (n > 0)
    lbl_cola->poner(QStringLiteral("En cola: %1").arg(n), TEXTO);
  else
    lbl_cola->poner(QStringLiteral("Cola vacía"), GRIS);
  if (btn_vaciar->isEnabled() != (n > 0)) btn_vaciar->setEnabled(n > 0);

  // Los avisos antes que la lista: la lista puede terminar el pintado antes, y un aviso que llega
  // con la cola quieta se muestra igual.
  const std::string parada = texto_de_parada(e);
  if (!parada.empty()) lbl_bloqueo->poner(QStringLiteral("⚠  ") + a_qt(parada), TEXTO_BLOQUEO);
  mostrar_aviso(marco_bloqueo, !parada.empty());

  const bool retenidos = !e.heredados.empty() && !permitidos;
  if (retenidos) {
    QString texto = segun(static_cast<long long>(e.heredados.size()),
                          QStringLiteral("1 estudio ya estaba en la cola antes de abrir el "
                                         "programa. No se sube solo."),
                          QStringLiteral("%1 estudios ya estaban en la cola antes de abrir el "
                                         "programa. No se suben solos."));
    if (!origen_vigilado_.empty()) {
      const auto ajenos = std::count_if(cola_.begin(), cola_.end(), [&](const EntradaCola& c) {
        return !c.origen.empty() && c.origen != origen_vigilado_;
      });
      if (ajenos > 0)
        texto += segun(ajenos,
                       QStringLiteral(" 1 de ellos viene de OTRA carpeta, no de la que está "
                                      "elegida ahora: se ve en su detalle, abajo."),
                       QStringLiteral(" %1 de ellos vienen de OTRA carpeta, no de la que está "
                                      "elegida ahora: se ve en el detalle de cada uno, abajo."));
    }
    lbl_heredados->poner(texto, AMBAR);
  }
  mostrar_aviso(marco_heredados, retenidos);

  // Las filas se vuelven a llenar solo si cambió el conjunto de los estudios a la vista; si no,
  // cambia solo su detalle (por qué espera, cuándo se reintenta), sobre las mismas piezas.
  const int a_mostrar = std::min(n, MAX_EN_LISTA);
  std::set<std::string> a_la_vista;
  for (int i = 0; i < a_mostrar; ++i) a_la_vista.insert(cola_[i].uid);
  std::set<std::string> mostradas;
  for (const auto& [clave, detalle] : detalle_) mostradas.insert(clave);
  if (a_la_vista == mostradas) {
    for (int i = 0; i < a_mostrar; ++i) {
      const EntradaCola& c = cola_[i];
      auto [texto, color] =
          detalle_de(c, e.heredados.contains(c.uid) && !permitidos, origen_vigilado_, ahora);
      Detalle& d = detalle_[c.uid];
      d.texto = std::move(texto);
      d.color = color;
    }
    pintar_progreso(e);
    return;
  }

  detalle_.clear();
  barra_.clear();
  bool huecos_cambiados = false;
  for (int i = 0; i < a_mostrar; ++i) {
    const EntradaCola& c = cola_[i];
    FilaCola& f = fila_de_la_lista(static_cast<std::size_t>(i));
    f.clave = c.uid;
    f.marco->setProperty("clave", a_qt(c.uid));
    const QString nombre =
        c.paciente.empty() ? primeros(c.uid, 30) + QStringLiteral("…") : a_qt(c.paciente);
    f.nombre->poner(nombre, TEXTO);
    if (f.quitar) f.quitar->setAccessibleName(QStringLiteral("Descartar ") + nombre);

    auto [detalle, color] =
        detalle_de(c, e.heredados.contains(c.uid) && !permitidos, origen_vigilado_, ahora);
    // El texto y el color los pone pintar_progreso, que sabe si es el que sube.
    if (f.marco->isHidden()) {
      f.hueco->changeSize(0, 6, QSizePolicy::Minimum, QSizePolicy::Fixed);
      f.marco->show();
      huecos_cambiados = true;
    }
    detalle_[c.uid] = Detalle{f.detalle, detalle, color};
    barra_[c.uid] = f.barra;
  }
  // Las que sobran, escondidas y sin su hueco: no dejan espacio ni un estudio que sacar.
  for (std::size_t i = static_cast<std::size_t>(a_mostrar); i < filas_.size(); ++i) {
    FilaCola& f = filas_[i];
    f.clave.clear();
    if (f.marco) f.marco->setProperty("clave", QString());
    if (f.marco && !f.marco->isHidden()) {
      f.marco->hide();
      f.hueco->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
      huecos_cambiados = true;
    }
  }
  if (huecos_cambiados) marco_lista->layout()->invalidate();

  if (n > MAX_EN_LISTA) {
    if (!fila_mas_) {
      fila_mas_ = marco(marco_lista, FONDO);
      fila_mas_->setObjectName(QStringLiteral("fila_mas"));
      apilar(marco_lista, fila_mas_);
      apilar(fila_mas_, new Texto(fila_mas_, QString(), fuente(8), GRIS, FONDO), 4);
    }
    fila_mas_->findChild<Texto*>()->poner(QStringLiteral("y %1 más…").arg(n - MAX_EN_LISTA), GRIS);
    if (fila_mas_->isHidden()) fila_mas_->show();
  } else if (fila_mas_ && !fila_mas_->isHidden()) {
    fila_mas_->hide();
  }
  // El progreso y los detalles, ya sobre las filas llenas de nuevo.
  pintar_progreso(e);
}

PanelCola::FilaCola& PanelCola::fila_de_la_lista(std::size_t i) {
  if (i < filas_.size() && filas_[i].marco) return filas_[i];
  // Las filas se hacen en orden y no se sueltan hasta que se va el panel.
  if (i >= filas_.size()) filas_.resize(i + 1);
  FilaCola& fila_ = filas_[i];
  QFrame* f = marco(marco_lista, TARJETA, BORDE);
  f->setObjectName(QStringLiteral("fila_cola"));
  // Antes de "y {n} más…", si ya está.
  apilar_antes(marco_lista, f, fila_mas_, 6);
  auto* caja = qobject_cast<QBoxLayout*>(marco_lista->layout());
  fila_.hueco = caja->itemAt(caja->indexOf(f) - 1)->spacerItem();
  QFrame* izquierda = marco(f, TARJETA);
  auto* pila = new QVBoxLayout(izquierda);
  pila->setContentsMargins(10, 5, 0, 5);
  pila->setSpacing(0);
  a_la_izquierda(f, izquierda, 0, true);
  fila_.nombre = new Texto(izquierda, QString(), fuente(9, true), TEXTO, TARJETA);
  fila_.nombre->setObjectName(QStringLiteral("nombre"));
  fila_.nombre->cortar_con_puntos();
  apilar(izquierda, fila_.nombre);
  fila_.detalle = new Texto(izquierda, QString(), fuente(8), GRIS, TARJETA);
  fila_.detalle->setObjectName(QStringLiteral("detalle"));
  fila_.detalle->cortar_con_puntos();
  apilar(izquierda, fila_.detalle);
  fila_.barra = new Barra(izquierda);
  fila_.barra->setObjectName(QStringLiteral("barra"));
  apilar(izquierda, fila_.barra, 4);
  // La clave se lee al pulsar: la fila muestra otro estudio cada vez que se vuelve a llenar.
  fila_.quitar = boton_plano(
      f, QStringLiteral("✕"),
      [this, i] {
        if (i < filas_.size() && !filas_[i].clave.empty()) emit descartar(a_qt(filas_[i].clave));
      },
      EstiloBoton{TARJETA, GRIS, BORDE, ROJO, std::nullopt}, fuente(T_APOYO));
  fila_.quitar->setAccessibleName(QStringLiteral("Descartar"));
  a_la_derecha(f, fila_.quitar, 8);
  fila_.marco = f;
  return fila_;
}

void PanelCola::ofrecer_deshacer(bool visible) {
  if (btn_deshacer->isHidden() == visible) btn_deshacer->setVisible(visible);
}

void PanelCola::soltar_filas() {
  detalle_.clear();
  barra_.clear();
}

void PanelCola::pintar_progreso(const Estado::Vista& e) {
  const std::string activa = e.actividad ? e.actividad->estudio : std::string();
  for (auto& [clave, d] : detalle_) {
    if (!d.etiqueta) continue;
    Barra* barra = barra_.count(clave) ? barra_[clave].data() : nullptr;
    if (!activa.empty() && clave == activa) {
      const Actividad& a = *e.actividad;
      QString texto = a_qt(a.fase) + QStringLiteral("…");
      if (a.fraccion)
        // nearbyint redondea las mitades al par, como pide el texto del porcentaje.
        texto +=
            QStringLiteral("  %1%").arg(static_cast<long long>(std::nearbyint(*a.fraccion * 100)));
      d.etiqueta->poner(texto, LIMA);
      if (barra) barra->poner(a.fraccion.value_or(0));
    } else {
      d.etiqueta->poner(d.texto, d.color);
      if (barra) barra->poner(0);
    }
  }
}

// ---- Lo que la ventana hace con la cola: la bandeja y lo que pide el panel ----

void Ventana::_avisar_parada(const Estado::Vista& e) {
  const std::string parada = texto_de_parada(e);
  if (parada == _avisado_bloqueo) return;
  // El motor lo borra al empezar cada pasada y lo vuelve a poner si la negativa se repite: cada
  // vuelta que la ventana ve da otro globo.
  _avisado_bloqueo = parada;
  if (!parada.empty())
    bandeja->avisar(QStringLiteral("Tomodia Vavo dejó de subir"), primeros(parada, MAX_GLOBO));
}

void Ventana::_pintar_bandeja(const Estado::Vista& e) {
  if (!bandeja->disponible()) return;
  const bool permitidos = fuentes->heredados_ok.load();
  // Los que esperan una decisión al arrancar también se dicen en la bandeja: con la ventana
  // escondida (--oculto, como la arranca Windows) es lo único que se ve.
  const bool retenidos = !e.heredados.empty() && !permitidos;
  if (retenidos && !_avisado_retenidos)
    bandeja->avisar(QStringLiteral("Hay estudios esperando tu decisión"),
                    QStringLiteral("%1 estudio(s) estaban en la cola al abrir el programa y no se "
                                   "suben solos. Abre Tomodia Vavo para subirlos o descartarlos.")
                        .arg(e.heredados.size()));
  _avisado_retenidos = retenidos;
  const Salud salud = salud_de(e, permitidos);
  const bool sincro = fuentes->sincro.puesta();
  // Un corte de unos minutos se dice una vez, y otra vez cuando vuelve: no a cada reintento.
  const double ahora = costuras.reloj();
  if (!_avisado_sin_conexion && e.sin_conexion_desde &&
      ahora - *e.sin_conexion_desde >= SIN_CONEXION_AVISO_S) {
    _avisado_sin_conexion = true;
    bandeja->avisar(QStringLiteral("Tomodia Vavo no puede subir"),
                    QStringLiteral("Sin conexión con Tomodia desde hace %1 min. Los estudios "
                                   "esperan en la cola y se suben solos cuando vuelva.")
                        .arg(static_cast<long long>((ahora - *e.sin_conexion_desde) / 60)));
  } else if (_avisado_sin_conexion && !e.sin_conexion_desde) {
    _avisado_sin_conexion = false;
    bandeja->avisar(QStringLiteral("Tomodia Vavo volvió a subir"),
                    QStringLiteral("La conexión con Tomodia volvió: la cola sigue subiendo."));
  }
  if (salud == Salud::necesita_atencion)
    bandeja->poner_insignia(Bandeja::Insignia::atencion);
  else if (!sincro)
    bandeja->poner_insignia(Bandeja::Insignia::detenido);
  else if (e.sin_conexion_desde)
    bandeja->poner_insignia(Bandeja::Insignia::sin_conexion);
  else
    bandeja->poner_insignia(Bandeja::Insignia::ninguna);

  QString estado;
  if (salud == Salud::necesita_atencion) {
    estado = QStringLiteral("⚠ necesita atención");
  } else if (!sincro) {
    estado = QStringLiteral("detenido");
  } else if (e.sin_conexion_desde) {
    std::tm tm = plataforma::hora_local(static_cast<std::time_t>(*e.sin_conexion_desde));
    estado = QStringLiteral("sin conexión desde las %1:%2")
                 .arg(tm.tm_hour, 2, 10, QLatin1Char('0'))
                 .arg(tm.tm_min, 2, 10, QLatin1Char('0'));
  } else if (e.ultimo_ok) {
    const auto minutos =
        static_cast<long long>(std::floor(std::max(ahora - *e.ultimo_ok, 0.0) / 60));
    if (minutos < 1)
      estado = QStringLiteral("último examen: recién");
    else if (minutos < 90)
      estado = QStringLiteral("último examen: hace %1 min").arg(minutos);
    else
      estado = QStringLiteral("último examen: hace %1 h").arg(minutos / 60);
  } else {
    estado = QStringLiteral("esperando exámenes");
  }
  QString texto = QStringLiteral("Tomodia Vavo — ") + estado;
  if (e.en_cola != 0) texto += QStringLiteral(" · %1 en cola").arg(e.en_cola);
  bandeja->poner_menu(texto, fuentes->sincro.puesta());
  if (texto == _estado_bandeja) return;
  _estado_bandeja = texto;
  bandeja->poner_estado(texto);
}

void Ventana::_pintar_menu_de_bandeja() {
  _pintar_bandeja(EST.vista());
}

void Ventana::_ver_la_cola() {
  mostrar();
  PantallaPrincipal* p = _a_la_vista(_principal);
  if (!p) return;
  for (QScrollArea* area : p->findChildren<QScrollArea*>())
    if (area->isAncestorOf(p->cola())) area->ensureWidgetVisible(p->cola(), 0, 20);
}

void Ventana::_abrir_registro() {
  const fs::path ruta = base / NOMBRE_LOG;
  const std::string texto = utf8_de_ruta(ruta);
  std::error_code ec;
  if (!fs::exists(ruta, ec)) {
    cola->poner("todavía no hay registro en " + texto);
    return;
  }
  bool abierto = false;
  try {
    abierto = costuras.abrir_archivo(ruta);
  } catch (...) {
    // Como un shell que no lo abrió: la línea de abajo dice dónde está.
    log().debug("  no se pudo entregar el registro al shell: " + texto_de_la_falla());
    abierto = false;
  }
  if (!abierto) cola->poner("ábrelo a mano: " + texto);
}

void Ventana::_aceptar_heredados() {
  fuentes->heredados_ok.store(true);
  cola->poner("▶ se autorizó subir los estudios que estaban en la cola");
  // Las filas se rehacen en el próximo pintado, ya sin el "esperando tu decisión".
  if (auto* p = _a_la_vista(_principal)) p->cola()->soltar_filas();
}

void Ventana::_descartar_uno(const std::string& clave) {
  // El paciente, como lo muestra la fila: es lo que la persona reconoce.
  std::string paciente;
  for (const auto& c : EST.cola())
    if (c.uid == clave) paciente = c.paciente;
  auto movidos = descartar(ajustes.spool, clave);
  if (movidos.empty()) return;
  cola->poner("✓ cancelado: " +
              (paciente.empty() ? primeros_caracteres(clave, 28) + "…" : paciente));
  cola->poner("  quedó en " + utf8_de_ruta(ajustes.spool / DESCARTADOS));
  _ofrecer_deshacer(std::move(movidos));
}

void Ventana::_descartar_cola() {
  const int en_cola = EST.en_cola();
  if (en_cola > 0 &&
      !preguntar(root, QStringLiteral("Vaciar la cola"),
                 QStringLiteral("Se van a sacar de la cola %1 estudio(s), que no se van a subir."
                                "\n\nNada se borra: quedan en la carpeta de descartados %2 días "
                                "y se pueden devolver.\n\n¿Vaciar la cola?")
                     .arg(en_cola)
                     .arg(DIAS_DESCARTADOS)))
    return;
  auto movidos = descartar(ajustes.spool);
  const auto n =
      std::count_if(movidos.begin(), movidos.end(), [](const Descartado& d) { return d.esperaba; });
  const bool permitidos = fuentes->heredados_ok.exchange(false);
  if (n > 0) {
    cola->poner(segun(n, QStringLiteral("✓ 1 estudio sacado de la cola"),
                      QStringLiteral("✓ %1 estudios sacados de la cola"))
                    .toStdString());
    cola->poner(
        segun(n, QStringLiteral("  quedó en "), QStringLiteral("  quedaron en ")).toStdString() +
        utf8_de_ruta(ajustes.spool / DESCARTADOS) + " — revisa antes de borrar esa carpeta");
    _ofrecer_deshacer(std::move(movidos), permitidos);
  } else {
    cola->poner("la cola ya estaba vacía");
  }
}

void Ventana::_ver_descartados() {
  // Una ventana aparte, no modal: la cola sigue pintándose detrás.
  auto* caja = new QDialog(root);
  caja->setObjectName(QStringLiteral("dialogo_descartados"));
  caja->setWindowTitle(QStringLiteral("Descartados"));
  caja->setAttribute(Qt::WA_DeleteOnClose);
  caja->setStyleSheet(QStringLiteral("QDialog { background: #000000; }"));
  auto* pila = new QVBoxLayout(caja);
  pila->setContentsMargins(16, 14, 16, 14);
  const auto lista = listar_descartados(ajustes.spool);
  int filas = 0;
  for (const EnDescartados& d : lista) {
    if (!d.descartado.esperaba) continue;  // la ficha sola de uno ya subido: nada que devolver
    QFrame* f = marco(caja, TARJETA, BORDE);
    f->setObjectName(QStringLiteral("descartado"));
    f->setProperty("nombre", a_qt(d.descartado.nombre));
    pila->addWidget(f);
    const std::tm tm = plataforma::hora_local(static_cast<std::time_t>(d.cuando));
    const QString nombre = d.paciente.empty()
                               ? primeros(d.descartado.clave, 30) + QStringLiteral("…")
                               : a_qt(d.paciente);
    a_la_izquierda(f,
                   new Texto(f,
                             QStringLiteral("%1  ·  %2 cortes  ·  descartado el %3-%4-%5")
                                 .arg(nombre)
                                 .arg(d.cortes)
                                 .arg(tm.tm_year + 1900)
                                 .arg(tm.tm_mon + 1, 2, 10, QLatin1Char('0'))
                                 .arg(tm.tm_mday, 2, 10, QLatin1Char('0')),
                             fuente(T_APOYO), TEXTO2, TARJETA),
                   10);
    QPointer<QFrame> fila_ = f;
    a_la_derecha(
        f,
        boton_plano(
            f, QStringLiteral("Devolver"),
            [this, fila_, d = d.descartado, nombre] {
              if (devolver_a_la_cola(ajustes.spool, d)) {
                cola->poner("↩ " + nombre.toStdString() + " volvió a la cola");
                if (fila_) fila_->hide();
              } else {
                cola->poner("no se pudo devolver " + nombre.toStdString() +
                            ": ya no está en descartados");
              }
            },
            EstiloBoton{TARJETA, LIMA, TARJETA, LIMA_ACTIVO, std::nullopt}, fuente(T_APOYO)),
        8);
    ++filas;
  }
  if (filas == 0)
    pila->addWidget(new Texto(
        caja,
        QStringLiteral("No hay nada descartado en los últimos %1 días.").arg(DIAS_DESCARTADOS),
        fuente(T_APOYO), GRIS, FONDO));
  caja->show();
}

void Ventana::_ofrecer_deshacer(std::vector<Descartado> movidos, bool heredados_ok) {
  _deshacer = std::move(movidos);
  _deshacer_heredados_ok = heredados_ok;
  _deshacer_hasta = costuras.reloj() + DESHACER_S;
}

void Ventana::_deshacer_descarte() {
  int n = 0;
  for (const Descartado& d : _deshacer)
    if (devolver_a_la_cola(ajustes.spool, d) && d.esperaba) ++n;
  if (_deshacer_heredados_ok) fuentes->heredados_ok.store(true);
  _deshacer.clear();
  if (n > 0)
    cola->poner("↩ " + std::to_string(n) + " estudio(s) volvieron a la cola");
  else
    cola->poner("no se pudo devolver nada a la cola: ya no está en descartados");
  if (auto* p = _a_la_vista(_principal)) {
    p->cola()->ofrecer_deshacer(false);
    p->cola()->soltar_filas();
  }
}

}  // namespace zure::interfaz
