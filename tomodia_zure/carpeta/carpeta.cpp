#include "tomodia_zure/carpeta/carpeta.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/cola/llegada.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/cola/subidas.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/estado.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/log_repetido.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TROZO_DE_COPIA = 256 * 1024;
// Lo que el recorrido no pasa: más hondo que cualquier biblioteca real, y una ruta más larga que
// la que Linux deja abrir de una vez.
constexpr int MAX_NIVELES_DE_CARPETA = 64;
constexpr std::size_t MAX_RUTA_BYTES = 4096;
// Lo más largo que se muestra de una ruta de la carpeta vigilada.
constexpr std::size_t MAX_RUTA_EN_EL_LOG = 1000;
constexpr std::string_view OTROS_COMPRIMIDOS[] = {".rar", ".7z", ".gz", ".tar", ".tgz"};

bool es_dicomdir(std::string_view nombre) {
  return nombre.size() == 8 && termina_en(nombre, "DICOMDIR", true);
}

// DICOMDIR es un índice, no una imagen; .tmp y .part son copias a medio hacer de otros programas.
bool nunca_se_toma(std::string_view nombre) {
  return es_dicomdir(nombre) || termina_en(nombre, ".tmp", true) ||
         termina_en(nombre, ".part", true);
}

std::optional<std::string_view> sufijo_de_otro_comprimido(std::string_view nombre) {
  for (auto s : OTROS_COMPRIMIDOS)
    if (termina_en(nombre, s, true)) return s;
  return std::nullopt;
}

// El nombre sin su última extensión (un nombre que empieza con su único punto queda entero).
std::string sin_extension(const std::string& nombre) {
  auto punto = nombre.rfind('.');
  if (punto == std::string::npos || punto == 0) return nombre;
  return nombre.substr(0, punto);
}

// Último componente del nombre de una entrada de ZIP, con "/" o "\" como separador: así
// "../../x.dcm" o "C:\x.dcm" quedan en "x.dcm".
std::string ultimo_componente(std::string_view nombre) {
  auto barra = nombre.find_last_of("/\\");
  return std::string(barra == std::string_view::npos ? nombre : nombre.substr(barra + 1));
}

// La cola misma o, si todavía no existe, la carpeta más cercana que sí: la del disco libre.
fs::path carpeta_existente(fs::path p) {
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
  return p;
}

// El texto del sistema del último error, vacío si no lo dejó (Windows no siempre pone errno).
std::string motivo_de_errno() {
  return errno != 0 ? std::error_code(errno, std::generic_category()).message() : std::string();
}

// Por qué algo no se copia a la cola por falta de disco, con su tamaño y lo libre.
std::string sin_lugar(std::uint64_t tamano, std::uint64_t libre) {
  return "ocupa " + peso_legible(static_cast<std::int64_t>(tamano)) +
         " y en el disco de la cola quedan " + peso_legible(static_cast<std::int64_t>(libre)) +
         " libres; tienen que quedar " +
         peso_legible(static_cast<std::int64_t>(LIBRE_MINIMO_BYTES)) +
         ". Se copia cuando haya lugar";
}

using Lector = std::function<std::optional<std::size_t>(char*, std::size_t)>;

enum class Copia { hecha, lectura, mas_larga, mas_corta, escritura, interrumpida };

// Copia a `destino` en la cola lo que da `leer`, que tiene que dar exactamente `tamano` bytes. Se
// escribe bajo un nombre temporal, se vuelca a disco y recién entonces se renombra: un corte nunca
// deja bajo el nombre final una instancia a medias que la pasada siguiente daría por copiada. Nunca
// se escribe más de `tamano`: una fuente que da más (una entrada de ZIP cuyo tamaño declarado
// miente, un archivo que sigue creciendo) se deja en cuanto pasa de largo, sin llenar la cola.
// `sigue_igual` decide al final si lo leído vale. Salvo `hecha`, no deja nada; `motivo` lleva el
// error del sistema cuando falla la escritura.
Copia copiar_a_la_cola(const fs::path& destino, const Lector& leer, std::uint64_t tamano,
                       const std::function<bool()>& sigue_igual, std::string& motivo) {
  auto temporal = nombre_temporal(destino);
  std::error_code ec;
  std::ofstream f;
  // Se cierra antes de borrar: Windows no borra un archivo abierto.
  auto descartar = [&](Copia c) {
    if (c == Copia::escritura && motivo.empty())
      motivo = errno != 0 ? std::error_code(errno, std::generic_category()).message()
                          : std::string("error al escribir");
    f.close();
    fs::remove(temporal, ec);
    return c;
  };
  std::uint64_t total = 0;
  errno = 0;
  {
    f.open(temporal, std::ios::binary | std::ios::trunc);
    if (!f) return descartar(Copia::escritura);
    std::vector<char> trozo(TROZO_DE_COPIA);
    for (;;) {
      if (interrupcion().load(std::memory_order_relaxed)) return descartar(Copia::interrumpida);
      // Se pide a lo sumo un byte más de lo que falta: si llega, la fuente es más larga.
      const std::uint64_t falta = tamano - total;
      const std::size_t pedir = falta >= trozo.size() ? trozo.size() : falta + 1;
      auto n = leer(trozo.data(), pedir);
      if (!n) return descartar(Copia::lectura);
      if (*n == 0) break;
      if (*n > falta) return descartar(Copia::mas_larga);
      f.write(trozo.data(), static_cast<std::streamsize>(*n));
      if (!f) return descartar(Copia::escritura);
      total += *n;
    }
    f.close();
    if (!f) return descartar(Copia::escritura);
  }
  if (total < tamano) return descartar(Copia::mas_corta);
  if (!sigue_igual()) return descartar(Copia::mas_corta);
  errno = 0;
  if (!plataforma::sincronizar_archivo(temporal)) return descartar(Copia::escritura);
  ec = renombrar_con_reintentos(temporal, destino);
  if (ec) {
    motivo = ec.message();
    return descartar(Copia::escritura);
  }
  return Copia::hecha;
}

struct CabeceraLeida {
  LecturaDeCabecera lectura;
  bool interrumpida = false;
};

// La cabecera de lo que da `leer`, del que se toman a lo sumo `tamano` bytes (lo que declara una
// entrada de ZIP, o el tamaño que la pasada vio de un archivo). Ctrl+C se atiende entre trozos:
// lo que no se terminó de leer no cuenta como que no sirve. Con `ir_a` (un archivo suelto, que se
// posiciona), un valor grande que no se usa se pasa de largo sin leerlo.
CabeceraLeida leer_cabecera_de(const Lector& leer, std::uint64_t tamano,
                               const std::function<bool(std::uint64_t)>& ir_a = {}) {
  bool interrumpida = false;
  std::uint64_t dado = 0;
  SaltoDeBytes saltar;
  if (ir_a)
    saltar = [&](std::uint64_t n) {
      if (n > tamano - dado || !ir_a(dado + n)) return false;
      dado += n;
      return true;
    };
  auto lectura = leer_cabecera(
      [&](char* destino, std::size_t n) -> std::size_t {
        if (interrupcion().load(std::memory_order_relaxed)) {
          interrumpida = true;
          throw std::runtime_error("interrumpido");
        }
        if (tamano - dado < n) n = static_cast<std::size_t>(tamano - dado);
        auto k = n == 0 ? std::optional<std::size_t>(0) : leer(destino, n);
        if (!k) throw std::runtime_error("lectura");
        dado += *k;
        return *k;
      },
      saltar);
  return {std::move(lectura), interrupcion().load(std::memory_order_relaxed) || interrumpida};
}

// Un lector que además le da cada trozo leído a la revisión del archivo: se revisa entero mientras
// se copia, sin leerlo otra vez.
Lector revisando(const Lector& leer, RevisionDeArchivo& revision) {
  return [&leer, &revision](char* destino, std::size_t n) {
    auto k = leer(destino, n);
    if (k && *k > 0) revision.agregar(destino, *k);
    return k;
  };
}

// Lo copiado vale si está entero o, cortado, si ya se esperó el plazo.
bool vale(const RevisionDeArchivo::Resultado& r, bool plazo_vencido) {
  return r.fin.integridad == Integridad::entero ||
         (r.fin.integridad == Integridad::cortado && plazo_vencido);
}

// "{paciente}, estudio {uid}" para los avisos de un corte, con lo que se sepa.
std::string de_quien(const Cabecera& cabecera) {
  std::string paciente = nombre_de_paciente(cabecera.texto("PatientName"));
  if (paciente.empty()) paciente = "sin nombre";
  return paciente + ", estudio " + primeros_caracteres(cabecera.valor("StudyInstanceUID"), 64);
}

// Si una instancia ya subió, por la anotación de los cortes de su estudio, que se lee una vez por
// estudio y pasada. Sin anotación, un estudio del registro cuenta como subido entero: subió antes
// de que se anotaran sus cortes, y una biblioteca vieja no se sube dos veces.
enum class YaSubida { no, si, cambio };
class LoSubido {
 public:
  LoSubido(const std::set<std::string>& claves, const fs::path& subidas)
      : claves_(claves), subidas_(subidas) {}

  YaSubida que_es(const LugarDeInstancia& lugar, std::uint64_t bytes) {
    auto [it, nueva] = anotados_.try_emplace(lugar.clave);
    if (nueva && !subidas_.empty()) it->second = cortes_subidos(subidas_, lugar.clave);
    const auto& anotados = it->second;
    if (!anotados) return claves_.contains(lugar.clave) ? YaSubida::si : YaSubida::no;
    auto corte = anotados->find(utf8_de_ruta(lugar.archivo.stem()));
    if (corte == anotados->end()) return YaSubida::no;
    if (corte->second == bytes || corte->second == CUALQUIER_VERSION) return YaSubida::si;
    return YaSubida::cambio;
  }

 private:
  const std::set<std::string>& claves_;
  fs::path subidas_;
  std::map<std::string, std::optional<std::map<std::string, std::uint64_t>>> anotados_;
};

// Una copia reemplazada deja viejo el ZIP que un intento anterior de subida ya armó con ella, y la
// subida lo reutilizaría tal cual: se borra para que se arme de nuevo. Es de la cola, no de la
// carpeta vigilada.
void olvidar_zip_armado(const fs::path& carpeta_estudio) {
  std::error_code ec;
  if (fs::remove(zip_del_estudio(carpeta_estudio), ec))
    log().debug("  se borró el ZIP ya armado de " + utf8_de_ruta(carpeta_estudio.filename()) +
                ": una copia cambió y se arma de nuevo.");
}

// La llegada a la cola; la primera instancia de un estudio en esta corrida la avisa.
void avisar_llegada(const Cabecera& cabecera, const std::string& clave,
                    const fs::path& carpeta_estudio, const std::string& origen,
                    const std::string& prefijo) {
  Llegada llegada = anotar_llegada(carpeta_estudio, clave, cabecera.texto("PatientName"), origen);
  if (llegada.cuenta == 1) log().info(C::p(C::LIMA, prefijo + texto_ajeno(llegada.paciente)));
}

// ---- ZIP ----

// Fuente de libzip sobre el archivo abierto solo para leer: libzip no abre nada por su cuenta
// (en Windows lo haría sin compartir el borrado con el equipo).
struct FuenteDeLectura {
  fs::path ruta;
  std::uint64_t tamano = 0;
  std::uint64_t posicion = 0;
  lectura::ArchivoDeLectura archivo;
  zip_error_t error;
};

zip_int64_t atender_fuente(void* dato, void* datos, zip_uint64_t largo, zip_source_cmd_t orden) {
  auto* f = static_cast<FuenteDeLectura*>(dato);
  switch (orden) {
    case ZIP_SOURCE_OPEN:
      if (!f->archivo.abrir(f->ruta)) {
        zip_error_set(&f->error, ZIP_ER_OPEN, 0);
        return -1;
      }
      f->posicion = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto n = f->archivo.leer(static_cast<char*>(datos), static_cast<std::size_t>(largo));
      if (!n) {
        zip_error_set(&f->error, ZIP_ER_READ, 0);
        return -1;
      }
      f->posicion += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      f->archivo.cerrar();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, datos, largo, &f->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = f->tamano;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->error, datos, largo);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t nueva =
          zip_source_seek_compute_offset(f->posicion, f->tamano, datos, largo, &f->error);
      if (nueva < 0) return -1;
      if (!f->archivo.ir_a(static_cast<std::uint64_t>(nueva))) {
        zip_error_set(&f->error, ZIP_ER_SEEK, 0);
        return -1;
      }
      f->posicion = static_cast<std::uint64_t>(nueva);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(f->posicion);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&f->error);
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct CerrarZip {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, CerrarZip>;

struct CerrarEntrada {
  void operator()(zip_file_t* e) const { zip_fclose(e); }
};
using EntradaAbierta = std::unique_ptr<zip_file_t, CerrarEntrada>;

Zip abrir_zip(const fs::path& ruta) {
  auto estado = lectura::estado_de_archivo(ruta);
  if (!estado || !estado->regular) return nullptr;
  auto* fuente = new FuenteDeLectura;
  fuente->ruta = ruta;
  fuente->tamano = estado->tamano;
  zip_error_init(&fuente->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(atender_fuente, fuente, &error);
  if (src == nullptr) {
    zip_error_fini(&fuente->error);
    delete fuente;
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (z == nullptr) {
    zip_source_free(src);  // libera también `fuente`
    return nullptr;
  }
  return Zip(z);
}

// Lector de la entrada sin comprimir. libzip da el error de CRC recién al final, con -1: solo
// cuenta lo leído cuando la lectura termina en 0.
Lector lector_de_entrada(zip_file_t* entrada) {
  return [entrada](char* destino, std::size_t n) -> std::optional<std::size_t> {
    zip_int64_t k = zip_fread(entrada, destino, n);
    if (k < 0) return std::nullopt;
    return static_cast<std::size_t>(k);
  };
}

struct EntradaDeZip {
  zip_uint64_t indice;
  std::string nombre;  // el nombre completo de la entrada, en UTF-8
  std::optional<std::uint64_t> tamano;
  std::uint32_t crc = 0;  // 0 si la entrada no lo declara
};

struct DeUnZip {
  int cuenta = 0;
  // Alguna entrada termina antes que su último elemento y todavía se espera: el ZIP se vuelve a
  // intentar en la pasada siguiente.
  bool pendiente = false;
  // Se dejó (entero o a medias) porque no cabía en el disco de la cola: los bytes libres que
  // hacen falta para volver a intentarlo; 0 si no.
  std::uint64_t hace_falta = 0;
};
DeUnZip sacar_de_zip(const fs::path& zip, const fs::path& spool, LoSubido& subido,
                     const fs::path& origen, double ahora);

// ---- La pasada ----

class Pasada {
 public:
  Pasada(const fs::path& origen, const fs::path& spool, const std::set<std::string>& ya_subidos,
         double desde, double estables_s, double ahora, const fs::path& subidas,
         MemoriaDeCarpeta* memoria)
      : origen_(origen),
        spool_(spool),
        subido_(ya_subidos, subidas),
        desde_(desde),
        estables_s_(estables_s),
        ahora_(ahora),
        texto_origen_(texto_de_origen(origen)),
        memoria_(memoria) {
    std::error_code ec;
    origen_real_ = fs::canonical(origen, ec);
  }

  int correr() {
    // Cortada por un error (la cola que no deja crear una carpeta), lo recordado no se pierde.
    struct Recuerdo {
      MemoriaDeCarpeta* m;
      bool entera = false;
      ~Recuerdo() {
        if (m) m->terminar_pasada(entera);
      }
    } recuerdo{memoria_};
    if (memoria_) memoria_->empezar_pasada(texto_origen_, EST.descartes());
    const auto horas_antes = lectura::horas_de_acceso_cambiadas();
    recorrer(origen_);
    recuerdo.entera = !interrupcion().load(std::memory_order_relaxed);
    if (lectura::horas_de_acceso_cambiadas() != horas_antes && EST.encender_aviso_hora_de_acceso())
      log().warn(
          C::p(C::AMAR,
               "  Leer la carpeta vigilada cambia la hora de último acceso de sus archivos: este "
               "usuario no es su dueño y el sistema no deja evitarlo. Nada más cambia."));
    if (!interrupcion().load(std::memory_order_relaxed)) olvidar_lo_que_ya_no_esta();
    if (no_dicom_ > 0)
      log().info(C::p(C::GRIS, "  " + std::to_string(no_dicom_) +
                                   " archivo(s) nuevos de la carpeta no son DICOM y se saltan."));
    if (copiados_ > 0) {
      log().debug("  " + std::to_string(copiados_) + " archivos copiados de " + texto_origen_);
    } else if (viejos_ > 0 && EST.encender_aviso_marca()) {
      log().info(C::p(C::AMAR, "  " + std::to_string(viejos_) +
                                   " archivos de la carpeta son anteriores a la fecha de corte "
                                   "y se ignoran."));
      log().info(
          C::p(C::GRIS, "  Es lo esperado la primera vez: solo se suben los exámenes nuevos."));
    }
    return copiados_;
  }

 private:
  // En orden ascendente de ruta: cada carpeta ordenada por nombre y cada subcarpeta recorrida en
  // su lugar. Solo se guarda la lista de las carpetas del camino actual, a lo sumo
  // MAX_NIVELES_DE_CARPETA: un árbol de miles de niveles no tiene abiertas miles de carpetas.
  void recorrer(const fs::path& carpeta, int nivel = 0) {
    lectura::CarpetaAbierta abierta;
    std::vector<lectura::EntradaDeCarpeta> entradas;
    // Una carpeta que no se deja leer se salta con un aviso (una vez); una que desapareció en
    // el medio, en silencio. Se vuelve a mirar en otra pasada.
    errno = 0;
    bool abierta_ok = abierta.abrir(carpeta);
    if (!abierta_ok || !abierta.listar(entradas)) {
      const int e = errno;
      if (e != ENOENT && e != ENOTDIR)
        avisar_recorrido(carpeta, "no se puede leer",
                         "no se puede leer" + (e != 0 ? " (" + motivo_de_errno() + ")" : "") +
                             ": lo que tiene adentro no se toma");
      // Darle permiso o que vuelva a aparecer llega como aviso del sistema (y el repaso la mira
      // igual); otro error puede ser pasajero.
      if (e != EACCES && e != ENOENT && e != ENOTDIR) para_otra_pasada();
      return;
    }
    std::sort(entradas.begin(), entradas.end(),
              [](const auto& a, const auto& b) { return a.nombre.native() < b.nombre.native(); });
    for (const auto& e : entradas) {
      if (interrupcion().load(std::memory_order_relaxed)) return;
      const fs::path ruta = carpeta / e.nombre;
      if (ruta.native().size() > MAX_RUTA_BYTES) {
        avisar_recorrido(
            ruta, "ruta larga",
            "tiene una ruta de más de " + std::to_string(MAX_RUTA_BYTES) + " bytes y no se mira");
        continue;
      }
      if (e.enlace) {
        // Un enlace se sigue solo si lleva a algo de la misma carpeta vigilada, y solo a un
        // archivo: una carpeta enlazada ya se recorre en su lugar (y podría armar un ciclo).
        auto resuelto = lectura::resolver_enlace(ruta);
        if (!resuelto) continue;  // un enlace roto no lleva a nada
        const fs::path& destino = *resuelto;
        std::error_code ec;
        if (!dentro_del_origen(destino)) {
          avisar_recorrido(ruta, "enlace afuera",
                           "es un enlace a algo fuera de la carpeta vigilada y no se sigue");
          continue;
        }
        if (!fs::is_directory(destino, ec)) mirar_archivo(abierta, carpeta, e.nombre, &destino);
        continue;
      }
      if (e.carpeta) {
        if (nivel + 1 > MAX_NIVELES_DE_CARPETA) {
          avisar_recorrido(ruta, "honda",
                           "está a más de " + std::to_string(MAX_NIVELES_DE_CARPETA) +
                               " niveles de la carpeta vigilada: lo que tiene adentro no se mira");
          continue;
        }
        recorrer(ruta, nivel + 1);
      } else {
        mirar_archivo(abierta, carpeta, e.nombre);
      }
    }
  }

  // `p` (ya resuelta, sin enlaces) está dentro de la carpeta vigilada.
  bool dentro_del_origen(const fs::path& p) const {
    if (origen_real_.empty()) return false;
    auto [a, b] = std::mismatch(origen_real_.begin(), origen_real_.end(), p.begin(), p.end());
    return a == origen_real_.end();
  }

  // Lo que el recorrido no mira se dice una vez por ruta y motivo, como advertencia y con el
  // tope de los avisos que se repiten.
  void avisar_recorrido(const fs::path& ruta, const char* tipo, const std::string& por_que) {
    const std::string rel = utf8_de_ruta(ruta.lexically_relative(origen_));
    if (!EST.anotar_aviso_del_recorrido(std::string(tipo) + "|" + rel)) return;
    log_limitado(spdlog::level::warn, std::string("carpetas y enlaces que no se miran: ") + tipo,
                 texto_origen_,
                 C::p(C::AMAR, "  " + texto_ajeno(rel, MAX_RUTA_EN_EL_LOG) + " " + por_que + "."));
  }

  // `real`: adónde lleva la entrada si es un enlace (ya resuelto y dentro de la carpeta); es lo
  // que se abre.
  void mirar_archivo(const lectura::CarpetaAbierta& abierta, const fs::path& carpeta,
                     const fs::path& entrada, const fs::path* real = nullptr) {
    const std::string nombre = utf8_de_ruta(entrada);
    if (nunca_se_toma(nombre)) return;
    // Solo el estado, antes de abrir nada: una biblioteca de años cuesta una consulta por archivo.
    auto estado = abierta.estado(entrada);
    if (!estado) return para_otra_pasada();
    if (!estado->regular) return;
    double marca = marca_de_tiempo(*estado);
    if (desde_ > 0 && marca <= desde_) {
      ++viejos_;
      return;
    }
    // Puede que se esté escribiendo todavía.
    if (ahora_ - marca < estables_s_) return para_otra_pasada();

    const fs::path ruta = real ? *real : carpeta / entrada;
    if (termina_en(nombre, ".zip", true)) {
      auto firma = _firma(ruta);
      if (firma.empty()) return para_otra_pasada();
      if (EST.zip_hecho(firma)) return;
      // Uno que se dejó por falta de disco se vuelve a abrir recién cuando hay lo que faltaba. Lo
      // que libera lugar en la cola no avisa nada en la carpeta: se vuelve a mirar igual.
      if (auto falta = EST.zip_sin_lugar(firma)) {
        auto libre = lugar_en_la_cola(spool_, 0, 0).libre;
        if (libre != 0 && libre < *falta) return para_otra_pasada();
      }
      auto de_zip = sacar_de_zip(ruta, spool_, subido_, origen_, ahora_);
      copiados_ += de_zip.cuenta;
      EST.anotar_zip_sin_lugar(firma, de_zip.hace_falta);
      if (!de_zip.pendiente && de_zip.hace_falta == 0) EST.anotar_zip_hecho(firma);
      if (de_zip.pendiente || de_zip.hace_falta != 0) para_otra_pasada();
      return;
    }
    if (auto sufijo = sufijo_de_otro_comprimido(nombre)) {
      if (EST.encender_aviso_comprimido())
        log().warn(C::p(C::AMAR, "  Hay archivos " + std::string(*sufijo) +
                                     " en la carpeta y no se pueden abrir. Exporta en ZIP o sin "
                                     "comprimir."));
      return;
    }
    copiar_archivo(ruta, nombre, *estado);
  }

  void copiar_archivo(const fs::path& ruta, const std::string& nombre,
                      const lectura::EstadoDeArchivo& antes) {
    const std::string clave_memoria = utf8_de_ruta(ruta);
    // Esta versión ya se copió, ya estaba en la cola o ya subió: no se abre.
    if (memoria_ && memoria_->atendido(clave_memoria, antes.tamano, antes.modificado)) return;
    auto atendido = [&] {
      if (memoria_) memoria_->anotar(clave_memoria, antes.tamano, antes.modificado);
      olvidar(clave_memoria);
    };
    // Lo que ya se vio que no sirve no se vuelve a leer mientras no cambie: un archivo que cuesta
    // leer costaría lo mismo en cada pasada.
    const auto saltado = EST.saltado(clave_memoria);
    const bool misma_version =
        saltado && saltado->tamano == antes.tamano && saltado->modificado == antes.modificado;
    if (misma_version && saltado->inservible) return;
    // Uno incompleto no se vuelve a leer mientras no cambie y no se cumpla el plazo.
    const bool incompleto = saltado && saltado->motivo == MotivoDeSalto::incompleto;
    const double incompleto_desde = incompleto ? saltado->desde : ahora_;
    const bool plazo_vencido = incompleto && ahora_ - saltado->desde >= PLAZO_INCOMPLETO_S;
    if (misma_version && incompleto && !plazo_vencido) return para_otra_pasada();
    auto saltar = [&](MotivoDeSalto motivo, const std::string& detalle = {}) {
      saltar_archivo(ruta, clave_memoria, antes, motivo, detalle);
    };

    // Un archivo bloqueado por el equipo, que ya no está o que ya no es un archivo común no se
    // abre: se salta y se reintenta en otra pasada.
    lectura::ArchivoDeLectura archivo;
    errno = 0;
    if (!archivo.abrir(ruta)) return saltar(MotivoDeSalto::no_abre, motivo_de_errno());
    Lector leer = [&archivo](char* d, std::size_t n) { return archivo.leer(d, n); };
    auto leida = leer_cabecera_de(leer, antes.tamano,
                                  [&archivo](std::uint64_t pos) { return archivo.ir_a(pos); });
    if (leida.interrumpida) return;
    const auto& lectura = leida.lectura;
    // El archivo termina antes que su cabecera y lo que falta puede ser el estudio: se está
    // escribiendo. Se espera como a uno incompleto; al plazo se avisa lo que haya.
    if (lectura.cortada() && !plazo_vencido &&
        (!lectura || lectura->valor("StudyInstanceUID").empty())) {
      para_otra_pasada();
      EST.anotar_saltado(clave_memoria, {antes.tamano, antes.modificado, false,
                                         MotivoDeSalto::incompleto, incompleto_desde});
      if (!incompleto)
        log().debug("  " + utf8_de_ruta(ruta.lexically_relative(origen_)) +
                    " termina antes que su cabecera; se espera a que se termine de escribir.");
      return;
    }
    switch (lectura.fallo()) {
      case FalloDeLectura::ninguno:
        break;
      case FalloDeLectura::acceso:
        return saltar(MotivoDeSalto::no_lee);
      case FalloDeLectura::no_es_dicom:
        return saltar(MotivoDeSalto::no_es_dicom);
      case FalloDeLectura::rechazado:
        return saltar(MotivoDeSalto::ilegible, lectura.motivo());
    }
    const Cabecera& cabecera = *lectura;
    std::string estudio = cabecera.valor("StudyInstanceUID");
    if (estudio.empty()) return saltar(MotivoDeSalto::sin_estudio);
    const std::string instancia = cabecera.valor("SOPInstanceUID");
    const std::string respaldo = sin_extension(nombre);
    const std::string rel = utf8_de_ruta(ruta.lexically_relative(origen_));
    // Sin SOPInstanceUID, lo que distingue a este archivo de otro que se llame igual.
    const std::string fuente =
        rel + "|" + std::to_string(antes.tamano) + "|" + std::to_string(antes.modificado);
    const auto lugar = lugar_de_instancia(spool_, {estudio, instancia, respaldo, fuente, {}});
    const YaSubida ya = subido_.que_es(lugar, antes.tamano);
    if (ya == YaSubida::si) return atendido();

    const fs::path& carpeta_estudio = lugar.carpeta;
    std::error_code ec;
    bool existia = fs::is_directory(carpeta_estudio, ec);
    // Sin carpeta en la cola no hay nada que hacer en esta pasada: el error sube al motor.
    fs::create_directories(carpeta_estudio);
    const fs::path& destino = lugar.archivo;
    bool reemplaza = false;
    if (existia && fs::exists(destino, ec)) {
      // Ya copiado. Si es la copia de este mismo archivo y el archivo cambió desde entonces (el
      // estudio todavía no subió: la copia sigue en la cola), se reemplaza.
      auto copiado = EST.copiado(clave_memoria);
      if (!copiado || copiado->destino != utf8_de_ruta(destino) ||
          (copiado->tamano == antes.tamano && copiado->modificado == antes.modificado))
        return atendido();
      reemplaza = true;
    }

    // Un archivo grande nunca llena el disco de la cola (en la clínica suele ser C:, el de Windows
    // y el del programa del equipo): se copia solo si después queda libre el piso de la cola. Si
    // no, un aviso y se vuelve a mirar en cada pasada, sin copiar nada hasta que quepa.
    if (auto en_disco = lugar_en_la_cola(spool_, antes.tamano); !en_disco.cabe)
      return saltar(MotivoDeSalto::sin_lugar, sin_lugar(antes.tamano, en_disco.libre));

    if (!archivo.ir_a(0)) return saltar(MotivoDeSalto::no_lee);
    // Se revisa entero mientras se copia; uno que cambió mientras se copiaba (sigue creciendo)
    // se deja para otra pasada.
    RevisionDeArchivo revision;
    std::optional<RevisionDeArchivo::Resultado> revisado;
    auto sigue_igual = [&] {
      auto despues = lectura::estado_de_archivo(ruta);
      if (!despues || despues->tamano != antes.tamano || despues->modificado != antes.modificado)
        return false;
      revisado = revision.terminar();
      return vale(*revisado, plazo_vencido);
    };
    std::string motivo;
    switch (
        copiar_a_la_cola(destino, revisando(leer, revision), antes.tamano, sigue_igual, motivo)) {
      case Copia::hecha:
        break;
      case Copia::interrumpida:
        return;
      case Copia::lectura:
        return saltar(MotivoDeSalto::no_lee);
      case Copia::mas_larga:
      case Copia::mas_corta:
        if (!revisado) return saltar(MotivoDeSalto::cambia);
        if (revisado->fin.integridad == Integridad::danado)
          return saltar(MotivoDeSalto::ilegible, revisado->fin.motivo + " (" + de_quien(cabecera) +
                                                     "); el resto del estudio se toma igual");
        // Cortado: todavía se está escribiendo, o se quedó así. Se espera el plazo.
        para_otra_pasada();
        EST.anotar_saltado(clave_memoria, {antes.tamano, antes.modificado, false,
                                           MotivoDeSalto::incompleto, incompleto_desde});
        if (!incompleto)
          log().debug("  " + rel + " termina antes que su último elemento (" +
                      revisado->fin.motivo + "); se espera a que se termine de escribir.");
        return;
      case Copia::escritura:
        return saltar(MotivoDeSalto::no_copia, motivo);
    }
    archivo.cerrar();
    atendido();
    EST.anotar_copiado(clave_memoria, {utf8_de_ruta(destino), antes.tamano, antes.modificado});
    ++copiados_;
    if (revisado && revisado->fin.integridad == Integridad::cortado)
      log().warn(C::p(C::AMAR, "  ⚠ " + rel + " (" + de_quien(cabecera) + ") sigue incompleto " +
                                   "después de " +
                                   std::to_string(static_cast<int>(PLAZO_INCOMPLETO_S / 60)) +
                                   " min: se toma así como está."));
    if (reemplaza) {
      log().debug("  " + rel + " cambió después de copiarlo: se reemplazó la copia de la cola.");
      olvidar_zip_armado(carpeta_estudio);
    } else if (ya == YaSubida::cambio)
      log().debug("  " + rel + " cambió después de subir: se toma de nuevo.");
    avisar_llegada(cabecera, lugar.clave, carpeta_estudio, texto_origen_, "◆ desde la carpeta: ");
  }

  static void olvidar(const std::string& clave_memoria) { EST.olvidar_saltado(clave_memoria); }
  // Lo que la pasada deja para otra: sin eso, los avisos del sistema no la volverían a provocar.
  void para_otra_pasada() {
    if (memoria_) memoria_->dejar_para_otra_pasada();
  }

  // Un aviso por archivo y motivo; lo que no sirve no se vuelve a leer mientras no cambie. Lo que
  // no es DICOM va al log de depuración, con una línea por pasada que los cuenta: una
  // exportación trae a veces cientos de archivos de un visor.
  void saltar_archivo(const fs::path& ruta, const std::string& clave_memoria,
                      const lectura::EstadoDeArchivo& estado, MotivoDeSalto motivo,
                      const std::string& detalle) {
    const bool inservible = motivo == MotivoDeSalto::no_es_dicom ||
                            motivo == MotivoDeSalto::ilegible ||
                            motivo == MotivoDeSalto::sin_estudio;
    if (!inservible) para_otra_pasada();
    if (!EST.anotar_saltado(clave_memoria, {estado.tamano, estado.modificado, inservible, motivo}))
      return;
    const std::string n =
        "  " + texto_ajeno(utf8_de_ruta(ruta.lexically_relative(origen_)), MAX_RUTA_EN_EL_LOG);
    // Cada tipo de aviso tiene su tope por minuto: 100.000 archivos que no sirven no se llevan el
    // log entero.
    auto avisar = [&](spdlog::level::level_enum nivel, const char* tipo, const std::string& m) {
      log_limitado(nivel, tipo, texto_origen_,
                   nivel >= spdlog::level::warn ? C::p(C::AMAR, n + m) : n + m);
    };
    const std::string por_que = detalle.empty() ? std::string() : " (" + texto_ajeno(detalle) + ")";
    switch (motivo) {
      case MotivoDeSalto::no_abre:
        avisar(spdlog::level::warn, "archivos que no se pudieron abrir",
               " no se pudo abrir" + por_que + "; se reintenta en la próxima pasada.");
        break;
      case MotivoDeSalto::no_lee:
        avisar(spdlog::level::warn, "archivos que no se pudieron leer",
               " no se pudo leer" + por_que + "; se reintenta en la próxima pasada.");
        break;
      case MotivoDeSalto::cambia:
        avisar(spdlog::level::debug, "archivos que cambiaron al copiarlos",
               " cambió mientras se copiaba; se reintenta en la próxima pasada.");
        break;
      case MotivoDeSalto::no_es_dicom:
        ++no_dicom_;
        avisar(spdlog::level::debug, "archivos que no son DICOM",
               " no es DICOM; se salta mientras no cambie.");
        break;
      case MotivoDeSalto::ilegible:
        avisar(spdlog::level::warn, "archivos DICOM que no se pueden leer",
               " no se toma: " + texto_ajeno(detalle) + ".");
        break;
      case MotivoDeSalto::sin_estudio:
        avisar(spdlog::level::warn, "archivos DICOM sin StudyInstanceUID",
               " no se toma: es DICOM pero no trae StudyInstanceUID.");
        break;
      case MotivoDeSalto::sin_lugar:
        avisar(spdlog::level::warn, "archivos que no caben en la cola",
               " no se copia todavía: " + detalle + ".");
        break;
      case MotivoDeSalto::no_copia:
        avisar(spdlog::level::warn, "archivos que no se pudieron copiar",
               " no se pudo copiar a la cola" + por_que + "; se reintenta en la próxima pasada.");
        break;
      case MotivoDeSalto::incompleto:
        break;  // lo avisa quien lo espera
    }
  }

  // Lo recordado de archivos que ya no están se olvida: la memoria no crece con los años.
  static void olvidar_lo_que_ya_no_esta() {
    for (const auto& r : EST.rutas_saltadas()) {
      auto estado = lectura::estado_de_archivo(ruta_de_utf8(r));
      if (!estado || !estado->regular) EST.olvidar_saltado(r);
    }
  }

  const fs::path& origen_;
  const fs::path& spool_;
  LoSubido subido_;
  double desde_;
  double estables_s_;
  double ahora_;
  std::string texto_origen_;
  fs::path origen_real_;  // la carpeta vigilada sin enlaces; vacía si no se pudo resolver
  MemoriaDeCarpeta* memoria_;
  int copiados_ = 0;
  int viejos_ = 0;
  int no_dicom_ = 0;
};

}  // namespace

double marca_de_tiempo(const lectura::EstadoDeArchivo& estado, bool es_windows) {
  if (es_windows && estado.creado && *estado.creado > estado.modificado) return *estado.creado;
  return estado.modificado;
}

std::string _firma(const fs::path& zip) {
  auto estado = lectura::estado_de_archivo(zip);
  if (!estado || !estado->regular) return {};
  auto segundo = static_cast<long long>(estado->modificado);
  return utf8_de_ruta(zip.filename()) + "|" + std::to_string(segundo) + "|" +
         std::to_string(estado->tamano);
}

int _recoger_de_carpeta_a_las(const fs::path& origen, const fs::path& spool,
                              const std::set<std::string>& ya_subidos, double desde,
                              double estables_s, double ahora, const fs::path& subidas,
                              MemoriaDeCarpeta* memoria) {
  std::error_code ec;
  // El motor ya avisa una vez que la carpeta no se puede leer.
  if (!fs::is_directory(origen, ec)) return 0;
  return Pasada(origen, spool, ya_subidos, desde, estables_s, ahora, subidas, memoria).correr();
}

int recoger_de_carpeta(const fs::path& origen, const fs::path& spool,
                       const std::set<std::string>& ya_subidos, double desde, double estables_s,
                       const fs::path& subidas, MemoriaDeCarpeta* memoria) {
  return _recoger_de_carpeta_a_las(origen, spool, ya_subidos, desde, estables_s, ahora_epoch(),
                                   subidas, memoria);
}

int recoger_de_zip(const fs::path& zip, const fs::path& spool,
                   const std::set<std::string>& ya_subidos, const fs::path& origen,
                   const fs::path& subidas) {
  LoSubido subido(ya_subidos, subidas);
  return sacar_de_zip(zip, spool, subido, origen, ahora_epoch()).cuenta;
}

namespace {

DeUnZip sacar_de_zip(const fs::path& zip, const fs::path& spool, LoSubido& subido,
                     const fs::path& origen, double ahora) {
  const std::string nombre = texto_ajeno(utf8_de_ruta(zip.filename()));
  const std::string ruta_texto = utf8_de_ruta(zip);
  Zip archivo = abrir_zip(zip);
  if (!archivo) {
    if (EST.anotar_zip_roto(ruta_texto))
      log().info(
          C::p(C::GRIS,
               "  " + nombre + " todavía no se puede abrir (¿se está copiando?). Se reintenta."));
    return {};
  }
  // Un ZIP con entradas incompletas se vuelve a intentar en cada pasada hasta el plazo: desde
  // cuándo, en la memoria de lo saltado, por la ruta del ZIP.
  const auto saltado = EST.saltado(ruta_texto);
  const bool esperando = saltado && saltado->motivo == MotivoDeSalto::incompleto;
  const double esperando_desde = esperando ? saltado->desde : ahora;
  const bool plazo_vencido = esperando && ahora - saltado->desde >= PLAZO_INCOMPLETO_S;
  // El ZIP se intenta una vez por versión, así que cada aviso de una entrada sale una vez; en los
  // reintentos por entradas incompletas, los avisos ya salieron. Un ZIP de 100.000 entradas
  // dañadas no se lleva el log: a lo sumo diez por minuto.
  auto saltar = [&](const std::string& entrada, const std::string& por_que) {
    const std::string linea =
        "  " + nombre + ": " + texto_ajeno(entrada) + " no se toma: " + texto_ajeno(por_que) + ".";
    if (esperando)
      log_limitado(spdlog::level::debug, "entradas que no se toman", ruta_texto, linea);
    else
      log_limitado(spdlog::level::warn, "entradas que no se toman", ruta_texto,
                   C::p(C::AMAR, linea));
  };
  DeUnZip r;

  std::vector<EntradaDeZip> entradas;
  std::uint64_t suma = 0;
  zip_int64_t cuantas = zip_get_num_entries(archivo.get(), 0);
  for (zip_int64_t i = 0; i < cuantas; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    auto indice = static_cast<zip_uint64_t>(i);
    if (zip_stat_index(archivo.get(), indice, ZIP_FL_ENC_GUESS, &st) != 0) continue;
    if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) continue;
    std::string entrada = st.name;
    if (entrada.empty() || entrada.back() == '/' || entrada.back() == '\\') continue;  // carpeta
    std::optional<std::uint64_t> tamano;
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
      tamano = st.size;
      // Un tamaño declarado enorme no puede dar la vuelta y pasar por chico.
      suma = st.size > UINT64_MAX - suma ? UINT64_MAX : suma + st.size;
    }
    const std::uint32_t crc = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
    entradas.push_back({indice, std::move(entrada), tamano, crc});
  }

  auto libre = espacio_libre(carpeta_existente(spool));
  if (libre != 0 && (libre <= MARGEN_ZIP_BYTES || suma > libre - MARGEN_ZIP_BYTES)) {
    r.hace_falta = suma > UINT64_MAX - MARGEN_ZIP_BYTES ? UINT64_MAX : suma + MARGEN_ZIP_BYTES;
    if (EST.anotar_zip_roto(ruta_texto))
      log().warn(
          C::p(C::AMAR, "  " + nombre + " ocuparía " + std::to_string(suma / 1048576) +
                            " MB al abrirlo y no hay tanto disco libre. Se deja para después."));
    return r;
  }

  const std::string texto_origen = texto_de_origen(origen);
  int& cuenta = r.cuenta;
  int no_dicom = 0;
  int ya_subidas = 0;
  int ya_en_cola = 0;
  for (const auto& e : entradas) {
    if (interrupcion().load(std::memory_order_relaxed)) break;
    std::string corto = ultimo_componente(e.nombre);
    if (corto.empty() || es_dicomdir(corto) || corto.front() == '.') continue;
    // Un ZIP adentro de otro no se abre (cada nivel sería otra bomba posible): se dice.
    if (termina_en(corto, ".zip", true)) {
      saltar(e.nombre, "es un ZIP adentro del ZIP y no se abre; hay que sacarlo y dejarlo suelto");
      continue;
    }
    // Sin tamaño declarado no hay con qué acotar lo que se escribe, ni entró en la cuenta del
    // disco libre.
    if (!e.tamano) {
      saltar(e.nombre, "no declara su tamaño");
      continue;
    }
    const std::uint64_t declarado = *e.tamano;

    // La cabecera sale del flujo sin comprimir, sin escribir nada en disco.
    std::optional<CabeceraLeida> leida;
    {
      EntradaAbierta flujo(zip_fopen_index(archivo.get(), e.indice, 0));
      if (!flujo) {
        saltar(e.nombre, std::string("no se pudo abrir (") +
                             zip_error_strerror(zip_get_error(archivo.get())) + ")");
        continue;
      }
      leida = leer_cabecera_de(lector_de_entrada(flujo.get()), declarado);
    }
    if (leida->interrumpida) break;
    const auto& lectura = leida->lectura;
    if (lectura.fallo() == FalloDeLectura::acceso) {
      saltar(e.nombre, "está dañada");
      continue;
    }
    if (lectura.fallo() == FalloDeLectura::rechazado) {
      saltar(e.nombre, lectura.motivo());
      continue;
    }
    if (!lectura) {
      ++no_dicom;
      log_limitado(spdlog::level::debug, "entradas que no son DICOM", ruta_texto,
                   "  " + nombre + ": " + texto_ajeno(e.nombre) + " no es DICOM; se salta.");
      continue;
    }
    const Cabecera& cabecera = *lectura;
    std::string estudio = cabecera.valor("StudyInstanceUID");
    if (estudio.empty()) {
      saltar(e.nombre, "es DICOM pero no trae StudyInstanceUID");
      continue;
    }
    const std::string instancia = cabecera.valor("SOPInstanceUID");
    const std::string respaldo = sin_extension(corto);
    // Sin SOPInstanceUID, lo que distingue a esta entrada de otra que se llame igual: su nombre
    // entero y su contenido (CRC y tamaño).
    const std::string fuente =
        e.nombre + "|" + std::to_string(e.crc) + "|" + std::to_string(declarado);
    const auto lugar = lugar_de_instancia(spool, {estudio, instancia, respaldo, fuente, {}});
    const YaSubida ya = subido.que_es(lugar, declarado);
    if (ya == YaSubida::si) {
      ++ya_subidas;
      continue;
    }

    const fs::path& carpeta_estudio = lugar.carpeta;
    std::error_code ec;
    bool existia = fs::is_directory(carpeta_estudio, ec);
    fs::create_directories(carpeta_estudio, ec);
    if (ec) {
      // Lo ya escrito queda en la cola; el ZIP se vuelve a intentar cuando cambie o en otra
      // corrida.
      log().warn(C::p(C::AMAR, "  " + nombre + ": no se pudo crear " +
                                   utf8_de_ruta(carpeta_estudio) + " (" + ec.message() +
                                   "). Se deja el ZIP."));
      return {};
    }
    const fs::path& destino = lugar.archivo;
    // Ya en la cola. Con otro tamaño es otra versión (la de un ZIP exportado de nuevo): se
    // reemplaza, mientras el estudio no haya subido.
    bool reemplaza = false;
    if (existia && fs::exists(destino, ec)) {
      auto bytes = fs::file_size(destino, ec);
      if (ec || bytes == declarado) {
        ++ya_en_cola;
        continue;
      }
      reemplaza = true;
    }
    // Lo mismo que un archivo suelto: nada que deje el disco de la cola debajo de su piso. Lo que
    // sigue del ZIP espera a que haya lugar; lo ya sacado queda.
    if (auto en_disco = lugar_en_la_cola(spool, declarado); !en_disco.cabe) {
      r.hace_falta =
          declarado > UINT64_MAX - LIBRE_MINIMO_BYTES ? UINT64_MAX : declarado + LIBRE_MINIMO_BYTES;
      log_limitado(
          spdlog::level::warn, "entradas que no caben en la cola", ruta_texto,
          C::p(C::AMAR, "  " + nombre + ": " + texto_ajeno(e.nombre) +
                            " no se saca todavía: " + sin_lugar(declarado, en_disco.libre) + "."));
      break;
    }

    // Se vuelve a abrir la entrada para leerla entera; una entrada dañada se salta.
    EntradaAbierta flujo(zip_fopen_index(archivo.get(), e.indice, 0));
    if (!flujo) {
      saltar(e.nombre, std::string("no se pudo abrir (") +
                           zip_error_strerror(zip_get_error(archivo.get())) + ")");
      continue;
    }
    std::string motivo;
    RevisionDeArchivo revision;
    std::optional<RevisionDeArchivo::Resultado> revisado;
    const Lector leer = lector_de_entrada(flujo.get());
    auto copia = copiar_a_la_cola(
        destino, revisando(leer, revision), declarado,
        [&] {
          revisado = revision.terminar();
          return vale(*revisado, plazo_vencido);
        },
        motivo);
    if (copia == Copia::interrumpida) break;
    if (copia == Copia::mas_corta && revisado && !vale(*revisado, plazo_vencido)) {
      if (revisado->fin.integridad == Integridad::danado) {
        saltar(e.nombre, revisado->fin.motivo + " (" + de_quien(cabecera) +
                             "); el resto del estudio se toma igual");
      } else {
        if (!esperando)
          log().debug("  " + nombre + ": " + e.nombre + " termina antes que su último elemento (" +
                      revisado->fin.motivo + "); se espera a que el ZIP cambie.");
        r.pendiente = true;
      }
      continue;
    }
    switch (copia) {
      case Copia::hecha:
        break;
      case Copia::mas_larga:
        saltar(e.nombre,
               "está dañada (trae más de los " + std::to_string(declarado) + " bytes que declara)");
        continue;
      case Copia::mas_corta:
        saltar(e.nombre, "está dañada (trae menos de los " + std::to_string(declarado) +
                             " bytes que declara)");
        continue;
      case Copia::escritura:
        saltar(e.nombre, "no se pudo copiar a la cola (" + motivo + ")");
        continue;
      default:
        saltar(e.nombre, "está dañada");
        continue;
    }
    ++cuenta;
    if (revisado && revisado->fin.integridad == Integridad::cortado)
      log().warn(C::p(C::AMAR, "  ⚠ " + nombre + ": " + e.nombre + " (" + de_quien(cabecera) +
                                   ") sigue incompleto después de " +
                                   std::to_string(static_cast<int>(PLAZO_INCOMPLETO_S / 60)) +
                                   " min: se toma así como está."));
    if (reemplaza) {
      log().debug("  " + nombre + ": " + e.nombre + " es otra versión: se reemplazó la copia.");
      olvidar_zip_armado(carpeta_estudio);
    } else if (ya == YaSubida::cambio)
      log().debug("  " + nombre + ": " + e.nombre + " cambió después de subir: se toma de nuevo.");
    avisar_llegada(cabecera, lugar.clave, carpeta_estudio, texto_origen,
                   "◆ desde " + nombre + ": ");
  }

  if (r.pendiente) {
    if (auto estado = lectura::estado_de_archivo(zip))
      EST.anotar_saltado(ruta_texto, {estado->tamano, estado->modificado, false,
                                      MotivoDeSalto::incompleto, esperando_desde});
  } else if (esperando) {
    EST.olvidar_saltado(ruta_texto);
  }
  if (no_dicom > 0 && !esperando)
    log().info(C::p(C::GRIS, "  " + nombre + ": " + std::to_string(no_dicom) +
                                 " archivo(s) adentro no son DICOM y se saltan."));
  if (cuenta > 0) {
    log().info(
        C::p(C::LIMA, "  " + nombre + ": " + std::to_string(cuenta) + " archivo(s) de examen"));
  } else if (ya_subidas + ya_en_cola > 0) {
    log().debug("  " + nombre + ": nada nuevo adentro (" + std::to_string(ya_subidas) +
                " ya subido(s), " + std::to_string(ya_en_cola) + " ya en la cola)");
  } else if (!r.pendiente) {
    log().debug("  " + nombre + ": sin DICOM que tomar adentro");
  }
  return r;
}

}  // namespace

}  // namespace zure
