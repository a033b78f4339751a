// La pantalla principal: la cabecera con su estado, la actividad (lo que el motor y la ventana
// dicen, cada 200 ms) y el pie con el resumen de la corrida. Las secciones de la cuenta, los datos
// para el equipo o la carpeta, el interruptor, la cola y lo subido van entre la cabecera y la
// actividad, en el orden de la pantalla.

#include <ctime>

#include <QScrollBar>
#include <QTimer>

#include "interfaz/ventana.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"

namespace zure::interfaz {

void Ventana::pantalla_principal() {
  QFrame* p = limpiar();
  cabecera(p);

  encabezado(p, QStringLiteral("Actividad"), QStringLiteral("≡"));
  QFrame* area = marco(p, TARJETA, BORDE);
  apilar(p, area, 10, 0, true);
  auto* texto = new QPlainTextEdit(area);
  txt = texto;
  texto->setReadOnly(true);
  texto->setFont(mono(9));
  texto->setFrameShape(QFrame::NoFrame);
  texto->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  texto->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  texto->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  texto->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  texto->setMinimumHeight(120);
  // 14 px a los lados y 12 arriba y abajo; 1 px más entre líneas.
  texto->document()->setDocumentMargin(0);
  texto->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: none;"
                     " padding: 12px 14px; selection-background-color: %3; selection-color: %4; }")
          .arg(css(TARJETA), css(GRIS), css(LIMA_20), css(TEXTO)));
  apilar(area, texto, 1, 1, true);

  lbl_pie = new Texto(p, QStringLiteral("Esperando exámenes…"), fuente(T_APOYO), GRIS2, FONDO);
  apilar(p, lbl_pie, 12);

  if (!_drenando) {
    _drenando = true;
    QTimer::singleShot(TICK_DRENAJE, root, [this] { vaciar_cola(); });
  }
}

void Ventana::_pintar_pie() {
  if (!lbl_pie) return;
  const int subidos = EST.subidos();
  const int fallidos = EST.fallidos();
  const std::optional<double> revision = EST.ultima_revision();
  QStringList partes;
  if (subidos != 0 || fallidos != 0) {
    partes << QStringLiteral("%1 subidos").arg(subidos);
    if (fallidos != 0) partes << QStringLiteral("%1 con error").arg(fallidos);
  }
  if (revision) {
    std::tm tm = plataforma::hora_local(static_cast<std::time_t>(*revision));
    partes << QStringLiteral("última revisión %1:%2:%3")
                  .arg(tm.tm_hour, 2, 10, QLatin1Char('0'))
                  .arg(tm.tm_min, 2, 10, QLatin1Char('0'))
                  .arg(tm.tm_sec, 2, 10, QLatin1Char('0'));
  } else if (modo == "carpeta") {
    partes << QStringLiteral("todavía sin revisar la carpeta…");
  }
  lbl_pie->setText(partes.isEmpty() ? QStringLiteral("Esperando exámenes…")
                                    : partes.join(QStringLiteral(" · ")));
}

}  // namespace zure::interfaz
