// La cola en la pantalla principal: cuántos esperan, hasta seis estudios con su paciente, sus
// cortes, su origen y el progreso del que sube, una ✕ para sacar cada uno, "Ver el registro",
// "Vaciar la cola", y dos avisos que aparecen solo cuando hacen falta: el rojo cuando las subidas
// se detuvieron para toda la cuenta (o la cola llegó al tope) y el ámbar cuando hay estudios de
// antes de abrir el programa esperando una decisión. El mismo tick pone el estado en la bandeja.
//
// Todo corre en el hilo de la ventana, sobre la copia del estado que `_pintar_pie` tomó. Las filas
// se hacen una vez y se vuelven a llenar solo cuando cambia el conjunto de los estudios a la vista
// (no parpadean); el progreso y los avisos se cambian sobre las piezas que ya están.

#include <cmath>
#include <set>

#include <QBoxLayout>

#include "interfaz/ventana.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/destinos_log.hpp"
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

void Ventana::_bloque_cola(QWidget* p) {
  QFrame* cab = fila(p, FONDO, 14);
  lbl_cola = new Texto(cab, QString(), fuente(T_BOTON), GRIS, FONDO);
  a_la_izquierda(cab, lbl_cola);
  a_la_derecha(cab,
               boton_plano(
                   cab, QStringLiteral("Ver el registro"), [this] { _abrir_registro(); },
                   EstiloBoton{FONDO, GRIS, FONDO, TEXTO, std::nullopt}, fuente(T_APOYO)),
               0, 14);
  btn_vaciar = boton_plano(
      cab, QStringLiteral("Vaciar la cola"), [this] { _descartar_cola(); },
      EstiloBoton{FONDO, GRIS, FONDO, ROJO, std::nullopt}, fuente(T_APOYO));
  a_la_derecha(cab, btn_vaciar);

  // El aviso rojo va 10 px debajo de la cabecera, el ámbar 10 px sobre la lista (debajo del rojo
  // si están los dos), y después la lista.
  marco_bloqueo = marco(nullptr, FONDO_BLOQUEO, ROJO);
  auto* caja_b = new QVBoxLayout(marco_bloqueo);
  caja_b->setContentsMargins(12, 10, 12, 10);
  lbl_bloqueo =
      new Texto(marco_bloqueo, QString(), fuente(T_APOYO), TEXTO_BLOQUEO, FONDO_BLOQUEO, 440);
  caja_b->addWidget(lbl_bloqueo);
  con_espacio_arriba(p, marco_bloqueo, 10);

  marco_heredados = marco(nullptr, TARJETA, AMBAR);
  auto* caja_h = new QVBoxLayout(marco_heredados);
  // Un píxel adentro del borde: al 150 % las piezas de adentro, con su fondo, lo tapaban a medias.
  caja_h->setContentsMargins(1, 1, 1, 1);
  caja_h->setSpacing(0);
  lbl_heredados = new Texto(marco_heredados, QString(), fuente(T_APOYO), AMBAR, TARJETA, 430);
  auto* con_margen = new QVBoxLayout;
  con_margen->setContentsMargins(12, 10, 12, 6);
  con_margen->addWidget(lbl_heredados);
  caja_h->addLayout(con_margen);
  QFrame* botones = marco(marco_heredados, TARJETA);
  caja_h->addWidget(botones);
  botones->setContentsMargins(12, 0, 12, 10);
  a_la_izquierda(botones,
                 boton_plano(
                     botones, QStringLiteral("Subirlos"), [this] { _aceptar_heredados(); },
                     EstiloBoton{LIMA, SOBRE_LIMA, LIMA_ACTIVO, SOBRE_LIMA, std::nullopt, 12, 5},
                     fuente(9, true)));
  a_la_izquierda(
      botones,
      boton_plano(
          botones, QStringLiteral("Descartarlos"), [this] { _descartar_cola(); },
          EstiloBoton{TARJETA, GRIS, BORDE, TEXTO, std::nullopt, 10, 5}, fuente(T_APOYO)),
      8);
  con_espacio_arriba(p, marco_heredados, 10);

  marco_lista = marco(p, FONDO);
  apilar(p, marco_lista);
  _filas.clear();
  _filas_cola.clear();
  _detalle_cola.clear();
  _barra_cola.clear();
  _fila_mas = nullptr;
  _fila_mas_hecha = nullptr;
  _origen_vigilado =
      modo == "carpeta" && carpeta_vigilada ? texto_de_origen(*carpeta_vigilada) : std::string();
}

void Ventana::_pintar_cola(const Estado::Vista& e) {
  if (!_a_la_vista(lbl_cola)) return;
  const std::vector<EntradaCola>& cola_ = e.cola;
  const int n = static_cast<int>(cola_.size());

  if (n > 0)
    lbl_cola->poner(QStringLiteral("En cola: %1").arg(n), TEXTO);
  else
    lbl_cola->poner(QStringLiteral("Cola vacía"), GRIS);
  if (btn_vaciar && btn_vaciar->isEnabled() != (n > 0)) btn_vaciar->setEnabled(n > 0);

  // Los avisos antes que la lista: la lista puede terminar el pintado antes, y un aviso que llega
  // con la cola quieta se muestra igual.
  std::string parada = e.bloqueo.value_or("");
  if (parada.empty() && e.cola_llena)
    parada =
        "La cola llegó al tope. Se dejó de recoger de la carpeta para no llenar el disco del "
        "equipo. Nada se borró: lo que está en la cola se sigue intentando subir.";
  if (parada != _avisado_bloqueo) {
    // El motor lo borra al empezar cada pasada y lo vuelve a poner si la negativa se repite: cada
    // vuelta que la ventana ve da otro globo.
    _avisado_bloqueo = parada;
    if (!parada.empty())
      bandeja->avisar(QStringLiteral("Tomodia Vavo dejó de subir"), primeros(parada, MAX_GLOBO));
  }
  if (!parada.empty()) lbl_bloqueo->poner(QStringLiteral("⚠  ") + a_qt(parada), TEXTO_BLOQUEO);
  mostrar_aviso(marco_bloqueo, !parada.empty());

  const bool permitidos = fuentes->heredados_ok.load();
  const bool retenidos = !e.heredados.empty() && !permitidos;
  if (retenidos) {
    QString texto = QStringLiteral(
                        "%1 estudio(s) ya estaban en la cola antes de abrir el programa. No se "
                        "suben solos.")
                        .arg(e.heredados.size());
    if (!_origen_vigilado.empty()) {
      const auto ajenos = std::count_if(cola_.begin(), cola_.end(), [&](const EntradaCola& c) {
        return !c.origen.empty() && c.origen != _origen_vigilado;
      });
      if (ajenos > 0)
        texto += QStringLiteral(
                     " %1 de ellos vienen de OTRA carpeta, no de la que está elegida ahora: se ve "
                     "en el detalle de cada uno, abajo.")
                     .arg(ajenos);
    }
    lbl_heredados->poner(texto, AMBAR);
  }
  mostrar_aviso(marco_heredados, retenidos);

  _pintar_progreso(e);

  // Las filas se vuelven a llenar solo si cambió el conjunto de los estudios a la vista.
  const int a_mostrar = std::min(n, MAX_EN_LISTA);
  std::set<std::string> a_la_vista;
  for (int i = 0; i < a_mostrar; ++i) a_la_vista.insert(cola_[i].uid);
  std::set<std::string> mostradas;
  for (const auto& [clave, fila_] : _filas_cola) mostradas.insert(clave);
  if (a_la_vista == mostradas) return;

  _filas_cola.clear();
  _detalle_cola.clear();
  _barra_cola.clear();
  bool huecos_cambiados = false;
  for (int i = 0; i < a_mostrar; ++i) {
    const EntradaCola& c = cola_[i];
    FilaCola& f = _fila_de_la_lista(static_cast<std::size_t>(i));
    f.clave = c.uid;
    const QString nombre =
        c.paciente.empty() ? primeros(c.uid, 30) + QStringLiteral("…") : a_qt(c.paciente);
    f.nombre->poner(nombre, TEXTO);

    QString detalle = QStringLiteral("%1 cortes").arg(c.cortes);
    Color color = GRIS;
    if (c.rechazado) {
      detalle += QStringLiteral("  ·  el servidor lo rechazó — no se reintenta");
      color = ROJO;
    } else if (e.heredados.contains(c.uid) && !permitidos) {
      detalle += QStringLiteral("  ·  esperando tu decisión (mira el aviso de arriba)");
      color = AMBAR;
    } else if (!c.origen.empty() && !_origen_vigilado.empty() && c.origen != _origen_vigilado) {
      detalle += QStringLiteral("  ·  de otra carpeta: ") + a_qt(c.origen);
      color = AMBAR;
    } else if (!c.origen.empty()) {
      detalle += QStringLiteral("  ·  ") + a_qt(c.origen);
    }
    // El texto y el color los pone _pintar_progreso, que sabe si es el que sube.
    if (f.marco->isHidden()) {
      f.hueco->changeSize(0, 6, QSizePolicy::Minimum, QSizePolicy::Fixed);
      f.marco->show();
      huecos_cambiados = true;
    }
    _filas_cola[c.uid] = f.marco;
    _detalle_cola[c.uid] = Detalle{f.detalle, detalle, color};
    _barra_cola[c.uid] = f.barra;
  }
  // Las que sobran, escondidas y sin su hueco: no dejan espacio ni un estudio que sacar.
  for (std::size_t i = static_cast<std::size_t>(a_mostrar); i < _filas.size(); ++i) {
    FilaCola& f = _filas[i];
    f.clave.clear();
    if (f.marco && !f.marco->isHidden()) {
      f.marco->hide();
      f.hueco->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
      huecos_cambiados = true;
    }
  }
  if (huecos_cambiados) marco_lista->layout()->invalidate();

  if (n > MAX_EN_LISTA) {
    if (!_fila_mas_hecha) {
      _fila_mas_hecha = marco(marco_lista, FONDO);
      apilar(marco_lista, _fila_mas_hecha);
      apilar(_fila_mas_hecha, new Texto(_fila_mas_hecha, QString(), fuente(8), GRIS, FONDO), 4);
    }
    _fila_mas_hecha->findChild<Texto*>()->poner(QStringLiteral("y %1 más…").arg(n - MAX_EN_LISTA),
                                                GRIS);
    if (_fila_mas_hecha->isHidden()) _fila_mas_hecha->show();
    _fila_mas = _fila_mas_hecha;
  } else {
    if (_fila_mas_hecha && !_fila_mas_hecha->isHidden()) _fila_mas_hecha->hide();
    _fila_mas = nullptr;
  }
  // El progreso y los detalles, ya sobre las filas llenas de nuevo.
  _pintar_progreso(e);
}

Ventana::FilaCola& Ventana::_fila_de_la_lista(std::size_t i) {
  if (i < _filas.size() && _filas[i].marco) return _filas[i];
  // Las filas se hacen en orden y la lista solo las pierde toda junta (otra pantalla).
  if (i >= _filas.size()) _filas.resize(i + 1);
  FilaCola& fila_ = _filas[i];
  QFrame* f = marco(marco_lista, TARJETA, BORDE);
  // Antes de "y {n} más…", si ya está.
  apilar_antes(marco_lista, f, _fila_mas_hecha, 6);
  auto* caja = qobject_cast<QBoxLayout*>(marco_lista->layout());
  fila_.hueco = caja->itemAt(caja->indexOf(f) - 1)->spacerItem();
  QFrame* izquierda = marco(f, TARJETA);
  auto* pila = new QVBoxLayout(izquierda);
  pila->setContentsMargins(10, 5, 0, 5);
  pila->setSpacing(0);
  a_la_izquierda(f, izquierda, 0, true);
  fila_.nombre = new Texto(izquierda, QString(), fuente(9, true), TEXTO, TARJETA);
  apilar(izquierda, fila_.nombre);
  fila_.detalle = new Texto(izquierda, QString(), fuente(8), GRIS, TARJETA);
  apilar(izquierda, fila_.detalle);
  fila_.barra = new Barra(izquierda);
  apilar(izquierda, fila_.barra, 4);
  // La clave se lee al pulsar: la fila muestra otro estudio cada vez que se vuelve a llenar.
  a_la_derecha(f,
               boton_plano(
                   f, QStringLiteral("✕"),
                   [this, i] {
                     if (i < _filas.size() && !_filas[i].clave.empty())
                       _descartar_uno(_filas[i].clave);
                   },
                   EstiloBoton{TARJETA, GRIS, BORDE, ROJO, std::nullopt}, fuente(T_APOYO)),
               8);
  fila_.marco = f;
  return fila_;
}

void Ventana::_soltar_filas() {
  // Las piezas quedan: el próximo pintado no encuentra las claves y vuelve a llenar todas.
  _filas_cola.clear();
  _detalle_cola.clear();
  _barra_cola.clear();
}

void Ventana::_pintar_progreso(const Estado::Vista& e) {
  const std::string activa = e.actividad ? e.actividad->estudio : std::string();
  for (auto& [clave, d] : _detalle_cola) {
    if (!d.etiqueta) continue;
    Barra* barra = _barra_cola.count(clave) ? _barra_cola[clave].data() : nullptr;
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

void Ventana::_pintar_bandeja(const Estado::Vista& e) {
  if (!bandeja->disponible()) return;
  QString estado;
  if ((e.bloqueo && !e.bloqueo->empty()) || e.cola_llena) {
    estado = QStringLiteral("⚠ necesita atención");
  } else if (!fuentes->sincro.puesta()) {
    estado = QStringLiteral("detenido");
  } else if (e.ultimo_ok) {
    const auto minutos =
        static_cast<long long>(std::floor(std::max(costuras.reloj() - *e.ultimo_ok, 0.0) / 60));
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
  if (texto == _estado_bandeja) return;
  _estado_bandeja = texto;
  bandeja->poner_estado(texto);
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
    abierto = false;
  }
  if (!abierto) cola->poner("ábrelo a mano: " + texto);
}

void Ventana::_aceptar_heredados() {
  fuentes->heredados_ok.store(true);
  cola->poner("▶ se autorizó subir los estudios que estaban en la cola");
  // Las filas se rehacen en el próximo pintado, ya sin el "esperando tu decisión".
  _soltar_filas();
}

void Ventana::_descartar_uno(const std::string& clave) {
  const int n = descartar_cola(spool, clave);
  if (n == 0) return;
  cola->poner("✓ cancelado: " + primeros_caracteres(clave, 28) + "…");
  cola->poner("  quedó en " + utf8_de_ruta(spool / DESCARTADOS));
}

void Ventana::_descartar_cola() {
  const int n = descartar_cola(spool);
  fuentes->heredados_ok.store(false);
  if (n > 0) {
    cola->poner("✓ " + std::to_string(n) + " estudio(s) sacados de la cola");
    cola->poner("  quedaron en " + utf8_de_ruta(spool / DESCARTADOS) +
                " — revisa antes de borrar esa carpeta");
  } else {
    cola->poner("la cola ya estaba vacía");
  }
}

}  // namespace zure::interfaz
