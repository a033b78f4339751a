/*
 * Turns counts and dates into the Spanish text the window shows. Both date overloads end in the
 * same formatter, one from an epoch time and the other from text it first matches and
 * range-checks.
 */
#include "interfaz/textos.hpp"

#include <array>
#include <cstdlib>

#include <QRegularExpression>

#include "tomodia_zure/plataforma/plataforma.hpp"

namespace zure::interfaz {

namespace {

constexpr std::array<const char*, 12> MESES{"ene", "feb", "mar", "abr", "may", "jun",
                                            "jul", "ago", "sep", "oct", "nov", "dic"};

// `mes` runs from 1 to 12 and indexes the table unchecked, so callers must guarantee it.
QString armar(int dia, int mes, int anio, int hora, int minuto) {
  return QStringLiteral("%1 %2 %3, %4:%5")
      .arg(dia)
      .arg(QLatin1String(MESES[static_cast<std::size_t>(mes - 1)]))
      .arg(anio)
      .arg(hora, 2, 10, QLatin1Char('0'))
      .arg(minuto, 2, 10, QLatin1Char('0'));
}

}  // namespace

QString segun(long long n, const QString& uno, const QString& varios) {
  const QString& texto = std::llabs(n) == 1 ? uno : varios;
  // The check keeps `arg` from warning when the text has no marker.
  return texto.contains(QLatin1String("%1")) ? texto.arg(n) : texto;
}

QString cantidad(long long n, const QString& uno, const QString& varios) {
  return QStringLiteral("%1 %2").arg(n).arg(std::llabs(n) == 1 ? uno : varios);
}

QString fecha_legible(std::time_t t) {
  const std::tm tm = plataforma::hora_local(t);
  // `tm` counts months from 0 and years from 1900: 0 and 127 become 1 and 2027.
  return armar(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

QString fecha_legible(std::string_view local) {
  const QString texto = QString::fromUtf8(local.data(), static_cast<qsizetype>(local.size()));
  // Seconds and fractions may be present but aren't captured, so 07:22:05 reads 07:22.
  static const QRegularExpression forma(QStringLiteral(
      "^\\s*(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::\\d{2}(?:\\.\\d+)?)?\\s*$"));
  const QRegularExpressionMatch m = forma.match(texto);
  if (!m.hasMatch()) return texto;
  const int mes = m.captured(2).toInt();
  const int dia = m.captured(3).toInt();
  const int hora = m.captured(4).toInt();
  const int minuto = m.captured(5).toInt();
  // The pattern only counts digits; month 13 would index past the table.
  if (mes < 1 || mes > 12 || dia < 1 || dia > 31 || hora > 23 || minuto > 59) return texto;
  return armar(dia, mes, m.captured(1).toInt(), hora, minuto);
}

}  // namespace zure::interfaz
