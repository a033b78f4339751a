/*
 * Builds the window's fonts from a size and a weight, taking the family from a per-process cache
 * that the first request fills by matching a candidate list against the installed families.
 */
#include "interfaz/kit/fuentes.hpp"

#include <QFontDatabase>

namespace zure::interfaz {

namespace {

QString elegida_o_del_sistema(const QStringList& candidatas, QFontDatabase::SystemFont respaldo) {
  QString familia = elegir_familia(candidatas, QFontDatabase::families());
  if (familia.isEmpty()) familia = QFontDatabase::systemFont(respaldo).family();
  return familia;
}

QFont de_familia(const QString& familia, double puntos, bool negrita) {
  QFont f(familia);
  // Must be above 0: Qt rejects other sizes with a warning and keeps the default.
  f.setPointSizeF(puntos);
  f.setBold(negrita);
  return f;
}

}  // namespace

// The outer loop walks the candidates, so their order decides, not that of `instaladas`: with
// "Noto Sans" and "Open Sans" installed, FAMILIAS_FUENTE yields "Open Sans".
QString elegir_familia(const QStringList& candidatas, const QStringList& instaladas) {
  for (const QString& candidata : candidatas) {
    for (const QString& instalada : instaladas) {
      if (instalada.compare(candidata, Qt::CaseInsensitive) == 0) return instalada;
    }
  }
  return {};
}

QString familia_fuente() {
  // A font installed after the first call goes unnoticed until the program restarts.
  static const QString familia = elegida_o_del_sistema(FAMILIAS_FUENTE, QFontDatabase::GeneralFont);
  return familia;
}

QString familia_mono() {
  static const QString familia = elegida_o_del_sistema(FAMILIAS_MONO, QFontDatabase::FixedFont);
  return familia;
}

QFont fuente(double puntos, bool negrita) {
  return de_familia(familia_fuente(), puntos, negrita);
}

QFont fuente(Estilo estilo) {
  return fuente(estilo.puntos, estilo.negrita);
}

QFont mono(double puntos, bool negrita) {
  return de_familia(familia_mono(), puntos, negrita);
}

}  // namespace zure::interfaz
