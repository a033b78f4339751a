#pragma once

// El estado del motor: el único canal del motor y del receptor hacia la ventana.
// Todo campo se lee y se escribe bajo un solo candado; nada de archivos bajo el candado.
// Los lectores reciben copias.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zure {

struct EntradaCola {
  std::string uid;  // la clave del estudio
  int cortes = 0;
  std::string paciente;
  std::string origen;
  bool rechazado = false;

  bool operator==(const EntradaCola&) const = default;
};

// Lo que hace la subida en este momento. Se reemplaza entera, nunca se cambia por partes.
struct Actividad {
  std::string estudio;
  std::string fase;
  std::optional<double> fraccion;

  bool operator==(const Actividad&) const = default;
};

// Por qué la entrada por carpeta saltó un archivo suelto (el aviso que dio).
enum class MotivoDeSalto : std::uint8_t {
  no_abre,      // no se pudo abrir (lo tiene otro programa, ya no está): se reintenta
  no_lee,       // falló la lectura: se reintenta
  no_es_dicom,  // no se deja leer como DICOM y no lo parece
  ilegible,     // parece DICOM y no se deja leer
  sin_estudio,  // DICOM sin StudyInstanceUID
  cambia,       // cambió mientras se copiaba: se reintenta
  no_copia,     // no se pudo escribir en la cola: se reintenta
  incompleto,   // termina antes que su último elemento: se espera a que se termine de escribir
  sin_lugar,    // copiarlo dejaría el disco de la cola debajo de su piso: se reintenta
};

// Un archivo suelto de la carpeta vigilada que se saltó con aviso: la versión que se vio.
struct Saltado {
  std::uint64_t tamano = 0;
  double modificado = 0;
  bool inservible = false;  // esa versión no se vuelve a leer mientras no cambie
  MotivoDeSalto motivo = MotivoDeSalto::no_abre;
  double desde = 0;  // incompleto: desde cuándo se lo ve así, en esta versión o en otra

  bool operator==(const Saltado&) const = default;
};

// Un archivo suelto que se copió a la cola en esta corrida: dónde quedó y la versión copiada. Si
// la fuente cambia antes de que el estudio suba, la copia se reemplaza.
struct Copiado {
  std::string destino;
  std::uint64_t tamano = 0;
  double modificado = 0;
};
// Más estudios que los que llegan entre dos tomas del motor, que toma cada segundo.
inline constexpr std::size_t MAX_LLEGADAS = 256;
inline constexpr std::size_t MAX_COPIADOS = 10000;  // unos 2 MB; más que varios estudios por subir

class Estado {
 public:
  // Lo que la ventana pinta cada 200 ms, copiado de una sola vez bajo el candado. Los tiempos en
  // segundos desde la época.
  struct Vista {
    int subidos = 0;
    int fallidos = 0;
    std::optional<double> ultimo_ok;
    std::optional<double> ultima_revision;
    int en_cola = 0;
    std::vector<EntradaCola> cola;
    std::set<std::string> heredados;
    std::optional<std::string> bloqueo;
    bool cola_llena = false;
    std::optional<Actividad> actividad;
    int contactos = 0;
    std::optional<double> ultimo_contacto;
    std::optional<std::string> ultimo_ae;
    std::optional<std::string> ultimo_fallo_dicom;
  };
  // Todos los campos: los de la vista y los que solo usan el motor y el receptor.
  struct Campos : Vista {
    // Por clave del estudio. Sale cuando el motor toma el estudio o cuando se descarta: lo que
    // llega después cuenta de nuevo, y la memoria no crece con cada estudio recibido.
    std::map<std::string, int> recibiendo;
    // Quién mandó cada estudio que se está recibiendo ("STORESCU (192.168.1.20)"), para decirlo
    // cuando se completa; sale con su entrada de `recibiendo`.
    std::map<std::string, std::string> emisores;
    // La hora (reloj monótono, en segundos de steady_clock) de la última instancia de cada estudio
    // desde que el motor las tomó por última vez: de ellas arma el motor sus vencimientos del
    // tiempo quieto.
    std::map<std::string, double> llegadas;
    // Cuántas veces se descartó algo en esta corrida: lo descartado que vino de la carpeta
    // vigilada se vuelve a copiar, y la entrada por carpeta deja de dar por atendido lo que
    // recordaba.
    std::uint64_t descartes = 0;
    bool carpeta_avisada = false;
    bool aviso_marca = false;
    std::set<std::string> zips_hechos;
    std::set<std::string> zips_rotos;
    bool aviso_comprimido = false;
    // Clave → cuándo se vio por última vez (una cuenta que solo sube), y al revés: se recuerdan
    // las MAX_RECHAZOS_AVISADOS vistas más recientemente. Una que se olvida se vuelve a avisar.
    std::map<std::string, std::uint64_t> rechazos_avisados;
    std::map<std::uint64_t, std::string> rechazos_por_uso;
    std::uint64_t rechazos_vistos = 0;
    // Por ruta. Se olvida lo que deja de estar en la carpeta.
    std::map<std::string, Saltado> saltados;
    // Por ruta de la fuente, a lo sumo MAX_COPIADOS: uno olvidado solo deja de notar su cambio.
    std::map<std::string, Copiado> copiados;
    // ZIP (por firma) que se dejaron porque no cabían en el disco de la cola: los bytes libres
    // que hacen falta para volver a intentarlo.
    std::map<std::string, std::uint64_t> zips_sin_lugar;
    // Lo que el recorrido de la carpeta vigilada no miró y ya dijo (una carpeta que no se deja
    // leer, un enlace que lleva afuera, lo que está demasiado hondo), por ruta y motivo.
    std::set<std::string> avisos_del_recorrido;
    bool aviso_hora_de_acceso = false;
  };

  Campos copia() const;
  Vista vista() const;

  // recibiendo: suma uno a la cuenta de la clave y devuelve la nueva, en un solo paso. Con
  // `cuando` (segundos desde la época) anota además la llegada para el motor.
  int sumar_recibido(const std::string& clave, double cuando = 0);
  // Las llegadas anotadas desde la última llamada; las entrega y las olvida.
  std::map<std::string, double> tomar_llegadas();
  void quitar_recibiendo(const std::string& clave);
  void poner_emisor(const std::string& clave, const std::string& quien);
  std::optional<std::string> emisor(const std::string& clave) const;
  std::map<std::string, int> recibiendo() const;

  void contar_subido(double cuando);  // subidos + 1 y ultimo_ok
  void contar_fallido();
  int subidos() const;
  int fallidos() const;
  std::optional<double> ultimo_ok() const;

  void poner_ultima_revision(double cuando);
  std::optional<double> ultima_revision() const;

  // en_cola y cola juntos, de una vez.
  void publicar_cola(std::vector<EntradaCola> cola);
  int en_cola() const;
  std::vector<EntradaCola> cola() const;
  // Lo que cambia al descartar, en un solo paso: toda la cola (en_cola a 0, cola, heredados y
  // recibiendo vacíos) o un estudio (en_cola baja en los movidos, la clave sale de heredados y de
  // recibiendo y, si se movió, de cola). Así la ventana deja de mostrar lo descartado sin esperar a
  // la próxima revisión, que con la sincronización detenida no llega.
  void descartada_la_cola();
  void descartado(const std::string& clave, int movidos);
  std::uint64_t descartes() const;

  void poner_heredados(std::set<std::string> claves);
  std::set<std::string> heredados() const;
  bool es_heredado(const std::string& clave) const;
  // Ya no espera permiso: se pidió subirlo.
  void quitar_heredado(const std::string& clave);

  void poner_bloqueo(std::optional<std::string> texto);
  std::optional<std::string> bloqueo() const;

  void poner_cola_llena(bool llena);
  bool cola_llena() const;

  void poner_actividad(std::optional<Actividad> actividad);
  std::optional<Actividad> actividad() const;

  // Avisos de una vez por corrida: devuelven true solo a quien lo enciende.
  bool encender_aviso_hora_de_acceso();
  bool encender_carpeta_avisada();
  bool encender_aviso_marca();
  bool encender_aviso_comprimido();

  bool zip_hecho(const std::string& firma) const;
  void anotar_zip_hecho(const std::string& firma);
  // true si la ruta no estaba (hay que avisar).
  bool anotar_zip_roto(const std::string& ruta);

  // zips_sin_lugar: cuánto libre hace falta para volver a intentar ese ZIP; anotarlo con 0 lo
  // quita.
  std::optional<std::uint64_t> zip_sin_lugar(const std::string& firma) const;
  void anotar_zip_sin_lugar(const std::string& firma, std::uint64_t hace_falta);

  // avisos_del_recorrido: true si la clave no estaba (hay que avisar). Se recuerdan a lo sumo
  // MAX_AVISOS_DEL_RECORRIDO; pasado eso se empieza de nuevo, y lo olvidado se avisa otra vez.
  static constexpr std::size_t MAX_AVISOS_DEL_RECORRIDO = 10000;
  bool anotar_aviso_del_recorrido(const std::string& clave);

  std::optional<Saltado> saltado(const std::string& ruta) const;
  // Anota la versión saltada; true si hay que avisar: la ruta no estaba, o se había saltado por
  // otro motivo. Un archivo da un solo aviso por motivo, aunque cambie.
  bool anotar_saltado(const std::string& ruta, const Saltado& s);
  void olvidar_saltado(const std::string& ruta);
  std::vector<std::string> rutas_saltadas() const;

  std::optional<Copiado> copiado(const std::string& ruta) const;
  void anotar_copiado(const std::string& ruta, Copiado c);

  void contar_contacto(double cuando);  // contactos + 1 y ultimo_contacto
  void tocar_contacto(double cuando);   // solo ultimo_contacto
  int contactos() const;
  std::optional<double> ultimo_contacto() const;
  void poner_ultimo_ae(std::string ae);
  std::optional<std::string> ultimo_ae() const;
  void poner_ultimo_fallo_dicom(std::string texto);
  std::optional<std::string> ultimo_fallo_dicom() const;
  // true si la clave no estaba (hay que avisar). Se recuerdan las últimas MAX_RECHAZOS_AVISADOS
  // claves vistas, y de cada una sus primeros LARGO_CLAVE_RECHAZO bytes: la memoria no crece con
  // lo que propongan los equipos.
  bool anotar_rechazo(const std::string& clave);
  static constexpr std::size_t MAX_RECHAZOS_AVISADOS = 1000;
  static constexpr std::size_t LARGO_CLAVE_RECHAZO = 256;

  // Solo para pruebas: vuelve todos los campos a sus valores iniciales.
  void volver_al_inicio();

 private:
  mutable std::mutex candado_;
  Campos c_;
};

// La única instancia; vive lo que el proceso y sus valores pasan de una corrida del motor a otra.
// No se destruye nunca: un hilo que sigue subiendo mientras el proceso termina no la pierde.
extern Estado& EST;

}  // namespace zure
