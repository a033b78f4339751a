#pragma once

// Una Ventana de verdad para las pruebas y las capturas: su propia carpeta base con su .ini (la
// plantilla con los ajustes que pida cada caso, escritos con el editor de una línea), el servicio
// Tomodia local como nube, y las costuras respondidas de antemano: el navegador anota la
// dirección que se le pidió abrir, y el diálogo de carpeta contesta lo que el caso dejó preparado.

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "comun/servicio_prueba.hpp"
#include "comun/utilidades.hpp"
#include "interfaz/ventana.hpp"

namespace prueba {

// Los títulos de las pantallas, para saber cuál está a la vista.
inline const QString BIENVENIDA = QStringLiteral("Todavía no está conectado");
inline const QString VINCULACION = QStringLiteral("Conecta tu cuenta");
inline const QString MARCAS = QStringLiteral("¿Qué equipo tienes?");
inline const QString MODO = QStringLiteral("¿Cómo van a llegar los exámenes?");
inline const QString ACTIVIDAD = QStringLiteral("Actividad");
// Las tarjetas de la pantalla del modo.
inline const QString MODO_DICOM = QStringLiteral("Conexión directa con el equipo");
inline const QString MODO_CARPETA = QStringLiteral("Leer la carpeta del equipo");
inline const QString MODO_EXPORTA = QStringLiteral("Tú exportas, y yo lo subo");
// La línea de espera de la vinculación.
inline const QString ESPERANDO = QStringLiteral("Esperando la confirmación…");
inline const QString PERDIDA =
    QStringLiteral("Se perdió la conexión con Tomodia. Se sigue intentando…");
inline const QString VENCIDO = QStringLiteral("El código venció. Vuelve a intentarlo.");
inline const QString SIN_NAVEGADOR = QStringLiteral(
    "No se pudo abrir el navegador desde aquí. Copia la dirección de abajo y pégala en Chrome o "
    "Edge.");

// El manifiesto de versiones de cada Escenario, salvo que el caso dé otro: un puerto donde nadie
// escucha, así la comprobación falla enseguida y no sale a internet.
inline constexpr const char* SIN_MANIFIESTO = "https://127.0.0.1:9/ultima.json";

// Deja correr el bucle de eventos `ms`, con las piezas soltadas ya destruidas.
void asentar(int ms = 50);
// Espera, con el bucle de eventos corriendo, a que `condicion` dé true.
bool esperar_con_eventos(const std::function<bool()>& condicion,
                         std::chrono::milliseconds limite = std::chrono::seconds(20));

// Los textos visibles de `raiz`, en el orden de la pantalla (etiquetas y botones).
QStringList textos(QWidget* raiz);
// El botón visible con ese texto, o nulo.
QPushButton* boton(QWidget* raiz, const QString& texto);
// Un click izquierdo en el medio de la pieza, como una persona.
void click(QWidget* pieza);

// La pieza de la ventana con ese nombre de objeto (el de las pantallas, interfaz/pantallas/), o
// nula. Solo las de la pantalla a la vista: la que se fue ya no está en la ventana.
template <typename T = QWidget>
T* pieza(zure::interfaz::Ventana& v, const char* nombre) {
  return v.root ? v.root->findChild<T*>(QString::fromLatin1(nombre)) : nullptr;
}
// Las filas de la cola que muestran un estudio, por su clave (las escondidas no tienen).
std::map<std::string, QFrame*> filas_de_la_cola(zure::interfaz::Ventana& v);
// La dirección de la página de confirmación que muestra la vinculación; vacía sin código.
std::string url_de_vinculacion(zure::interfaz::Ventana& v);

// Lo que muestra la actividad, una línea por renglón.
QStringList actividad(zure::interfaz::Ventana& v);
// Espera (hasta 30 s) a que la línea esté en la actividad.
bool en_la_actividad(zure::interfaz::Ventana& v, const QString& linea);
// La etiqueta visible con ese texto, o nula.
zure::interfaz::Texto* etiqueta(QWidget* raiz, const QString& texto);
// Ajustes de una ventana con credencial y modo: la pantalla principal y el motor, en un puerto
// libre.
std::map<std::string, std::string> con_motor(const std::string& modo,
                                             std::map<std::string, std::string> mas = {});
// Un estudio de un corte en la cola con su ficha, como lo deja el receptor o la carpeta.
fs::path estudio_en_la_cola(const fs::path& spool, const std::string& origen);
// Cuando aparezca la caja de diálogo con ese título (hasta 30 s), guarda su texto en `texto` (si
// se da) y aprieta el botón `boton`. Se programa antes de lo que abre la caja, que la espera.
void contestar(const QString& titulo, const QString& boton, QString* texto = nullptr);

class Escenario {
 public:
  // `ajustes`: clave → valor del .ini. Con `servicio`, api_url y ca_extra apuntan a él.
  explicit Escenario(const ServicioDePrueba* servicio = nullptr,
                     const std::map<std::string, std::string>& ajustes = {});
  ~Escenario();

  zure::interfaz::Ventana& abrir(bool oculto = false);
  // La pantalla principal sin motor, con el estado del motor en manos del caso: la ventana arranca
  // en la bienvenida (sin credencial en el .ini, no hay motor) y se la lleva a la principal con
  // esta credencial, el modo y la carpeta dados. `sincro` enciende el interruptor.
  zure::interfaz::Ventana& abrir_principal(const std::string& credencial = "clave-de-prueba",
                                           const std::string& modo = "dicom",
                                           std::optional<fs::path> carpeta = std::nullopt,
                                           bool sincro = false);
  zure::interfaz::Ventana& v() { return *ventana; }
  void cerrar_ventana();

  fs::path base() const { return base_.ruta(); }
  fs::path ini() const { return base_ / "tomodia-zure.ini"; }
  fs::path spool() const { return base_ / "estudios"; }
  // El valor guardado en el .ini, o nullopt.
  std::optional<std::string> guardado(const std::string& seccion, const std::string& clave) const;

  // Lo que el navegador recibió, y si "se abre".
  std::vector<std::string> urls_abiertas;
  bool navegador_abre = true;
  // Lo que contesta el diálogo de carpeta, en orden; sin respuestas, se cancela.
  std::deque<std::optional<fs::path>> carpetas;
  std::vector<QString> titulos_de_carpeta;
  zure::RelojDeVinculacion reloj_de_vinculacion;
  // Las direcciones del PC que ve la pantalla principal; sin valor, las de verdad.
  std::optional<std::vector<std::string>> ips;
  // El resto de las costuras de la ventana (la hora, el shell, los servicios de Windows…): lo que
  // el caso ponga aquí se usa tal cual.
  zure::interfaz::Costuras costuras;

  std::unique_ptr<zure::interfaz::Ventana> ventana;

 private:
  CarpetaTemporal base_{"ventana"};
};

}  // namespace prueba
