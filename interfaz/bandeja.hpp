#pragma once

// El icono del programa junto al reloj. Con él, cerrar la ventana solo la esconde y el motor
// sigue; el programa termina con "Salir" del menú. El texto de ayuda lleva el estado y el icono
// muestra avisos.
//
// Nada de lo que hace deja escapar un fallo: sin bandeja en el escritorio, o sin imagen, el
// objeto queda no disponible y cada operación no hace nada; la ventana se porta entonces como un
// programa sin bandeja (cerrar la termina).
//
// Hilos: el icono de Qt vive en el hilo de la ventana, que es el único que llama a esta clase;
// no hay un bucle propio en otro hilo. Las acciones del menú y del icono se encargan a la cola de
// eventos de la ventana (demora 0): corren en su hilo, después de que el menú terminó de atender
// el click, así que pueden destruir la ventana sin dejar al menú a medias.

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QIcon>
#include <QPointer>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace zure::interfaz {

inline constexpr int MAX_TEXTO_BANDEJA = 127;
// El identificador del icono; Qt no deja dárselo al sistema, así que va como nombre del objeto.
inline constexpr const char* ID_BANDEJA = "tomodia-link";

class Bandeja {
 public:
  enum class Fase { no_disponible, lista, corriendo, detenida };
  // La insignia sobre el logo: cada estado que pide mirar tiene la suya, distinta de las otras.
  enum class Insignia { ninguna, detenido, sin_conexion, atencion };

  // `root` es la ventana: dueña del icono y del menú, y el hilo al que van las acciones.
  // `al_abrir` corre con la entrada por omisión "Abrir Tomodia Vavo" (y al activar el icono);
  // `al_salir`, con "Salir". El icono se arma sin mostrarse; la imagen es tomodia.png o, si no
  // está o no se abre, tomodia.ico.
  Bandeja(QWidget* root, std::function<void()> al_abrir, std::function<void()> al_salir,
          const QString& titulo = QStringLiteral("Tomodia Vavo"));
  // Lo mismo con las imágenes a probar, en orden (para las pruebas).
  Bandeja(QWidget* root, std::function<void()> al_abrir, std::function<void()> al_salir,
          const QString& titulo, const std::vector<std::optional<std::filesystem::path>>& imagenes);
  ~Bandeja();
  Bandeja(const Bandeja&) = delete;
  Bandeja& operator=(const Bandeja&) = delete;

  // Si hay dónde esconder la ventana: armada o corriendo. Si la bandeja del escritorio
  // desapareció mientras corría, el icono deja de estar disponible para siempre.
  bool disponible();
  Fase fase();

  // Lo que el menú hace además de abrir y salir, arriba de "Salir": el estado en palabras (una
  // línea que no se elige), "Pausar la sincronización" o "Reanudar" (`alternar`, el mismo
  // interruptor de la pantalla principal), "Ver la cola" y "Abrir el registro". Como las otras,
  // corren encargadas al hilo de la ventana. Una segunda vez no hace nada.
  void con_acciones(std::function<void()> alternar, std::function<void()> ver_cola,
                    std::function<void()> abrir_registro);
  // La línea del estado y la entrada del interruptor según `sincro` (encendida: "Pausar la
  // sincronización"; apagada: "Reanudar").
  void poner_menu(const QString& estado, bool sincro);

  // Muestra el icono.
  void arrancar();
  // El texto de ayuda: los primeros MAX_TEXTO_BANDEJA caracteres de `texto`.
  void poner_estado(const QString& texto);
  // El logo con la insignia del estado (un punto de color con borde oscuro, abajo a la derecha:
  // ámbar con dos barras de pausa, gris con una raya, rojo con un signo de admiración). Solo
  // cambia la imagen cuando cambia la insignia.
  void poner_insignia(Insignia insignia);
  // Un globo de aviso; donde el sistema no los muestra, nada.
  void avisar(const QString& titulo, const QString& texto);
  // Saca el icono de la bandeja. Una segunda vez no hace nada.
  void parar();

  // El icono de Qt, o nulo (para las pruebas).
  QSystemTrayIcon* _icono() const;
  // Título y texto de cada globo que se le pasó al sistema, en orden (para las pruebas: en Windows
  // el globo lo muestra el Explorador, fuera de este proceso).
  const std::vector<std::pair<QString, QString>>& _avisos() const { return avisos_; }

 private:
  void armar(const QString& titulo, const std::vector<std::optional<std::filesystem::path>>&);
  void encargar(const std::function<void()>& accion) const;
  void caer();

  QPointer<QWidget> root;
  std::function<void()> al_abrir;
  std::function<void()> al_salir;
  QPointer<QSystemTrayIcon> icono;
  QIcon logo_;  // la imagen sin insignia
  Insignia insignia_ = Insignia::ninguna;
  QPointer<QMenu> menu;
  QPointer<QAction> entrada_estado;
  QPointer<QAction> entrada_sincro;
  QPointer<QAction> entrada_salir;
  Fase fase_ = Fase::no_disponible;
  std::vector<std::pair<QString, QString>> avisos_;
};

// Los primeros `maximo` caracteres de `texto`, contados como Windows cuenta el texto de ayuda (en
// unidades de UTF-16), sin partir nunca un carácter que ocupa dos.
QString _recortar(const QString& texto, int maximo);

}  // namespace zure::interfaz
