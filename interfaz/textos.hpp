#pragma once

// Cómo la ventana dice cantidades y fechas: «1 corte», «3 cortes»; «4 ene 2027, 07:22».

#include <ctime>
#include <string_view>

#include <QString>

namespace zure::interfaz {

// "{n} {uno}" con n = 1 (y -1), "{n} {varios}" con cualquier otro: cantidad(1, "corte", "cortes")
// es "1 corte"; cantidad(0, …) es "0 cortes".
QString cantidad(long long n, const QString& uno, const QString& varios);
// `uno` con n = 1 (y -1); si no, `varios`. Con "%1" en el texto, ahí va n.
QString segun(long long n, const QString& uno, const QString& varios);

// La hora local de `t` como la lee la gente: "4 ene 2027, 07:22".
QString fecha_legible(std::time_t t);
// Una fecha local escrita por el programa ("2027-01-04 07:22", "2027-01-04T07:22:05", con o sin
// segundos), como fecha_legible. Lo que no se entiende vuelve tal cual.
QString fecha_legible(std::string_view local);

}  // namespace zure::interfaz
