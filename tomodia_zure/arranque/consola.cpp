// Lo que la consola muestra fuera del log: la cabecera con los datos para el equipo y el
// resumen de --info.

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/arranque/consola.hpp"
#include "tomodia_zure/cola/control.hpp"
#include "tomodia_zure/cola/mantenimiento.hpp"
#include "tomodia_zure/cola/spool.hpp"
#include "tomodia_zure/dicom.hpp"
#include "tomodia_zure/log.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"
#include "tomodia_zure/version.hpp"

namespace zure {

namespace fs = std::filesystem;

// Builds the console's own texts and writes them to standard output. Each output has a function
// that composes the whole text as a string and a thin one that hands it to imprimir in a single
// call, so the layout can be checked without a console. The --info text walks the queue folder for
// .dcm files and then reads one header per study, while the --cola text crosses the studies on
// disk with the state an engine published, if there is one. The composing functions keep nothing
// between calls: folders, addresses and the current time come in as parameters.
const std::string_view LOGO =
    "\n"
    "   _____                      _  _         __   __\n"
    "  |_   _| ___  _ __   ___  __| |(_) __ _   \\ \\ / / __ _ __ __  ___\n"
    "    | |  / _ \\| '  \\ / _ \\/ _` || |/ _` |   \\ V / / _` |\\ V / / _ \\\n"
    "    |_|  \\___/|_|_|_|\\___/\\__,_||_|\\__,_|    \\_/  \\__,_| \\_/  \\___/\n";

namespace {

// Columns between the two side bars. The horizontal rules and the padded rows both use it, so they
// change width together.
constexpr std::size_t ANCHO_RECUADRO = 56;
// Has to exceed the longest label: "Archivos en cola" and "Sintaxis transf." take 16 columns,
// which leaves two of padding.
constexpr std::size_t ANCHO_ETIQUETA_INFO = 18;

void imprimir(std::string_view texto) {
  plataforma::escribir(plataforma::Flujo::salida, texto);
}

// Takes a piece of text rather than a char because "─" is three bytes in UTF-8: 56 repetitions
// reserve 168 bytes. With n = 0 the result is empty.
std::string repetir(std::string_view trozo, std::size_t n) {
  std::string r;
  r.reserve(trozo.size() * n);
  for (std::size_t i = 0; i < n; ++i) r.append(trozo);
  return r;
}

}  // namespace

std::string texto_cabecera(std::string_view ae_title, int puerto, std::string_view modo,
                           const std::vector<std::string>& ips) {
  const std::string raya = repetir("─", ANCHO_RECUADRO);
  // The content arrives with its colour already applied, so the right-hand bar lines up only as
  // long as rellenar measures visible columns and not bytes.
  auto fila = [](std::string_view contenido) {
    return "  │" + rellenar(contenido, ANCHO_RECUADRO) + "│\n";
  };
  std::string r;
  r += C::p(C::LIMA, LOGO);
  r += "\n";
  r += C::p(C::GRIS, "  v" + std::string(VERSION) + "   ·   " + std::string(modo));
  r += "\n\n";
  r += "  ╭" + raya + "╮\n";
  r += "  │" +
       C::p(C::NEG, rellenar("  Configura esto en el equipo → destinos DICOM", ANCHO_RECUADRO)) +
       "│\n";
  r += "  ├" + raya + "┤\n";
  r += fila("  AE Title    " + C::p(C::LIMA, ae_title));
  // A named vector, not a temporary: both branches of the choice below are then const lvalues of
  // the same type, and filas_ip refers to one of them without a copy.
  const std::vector<std::string> sin_ip = {"(no detectada — mira ipconfig)"};
  const auto& filas_ip = ips.empty() ? sin_ip : ips;
  // One row per address, with the label only on the first. The prefix is 2 + 10 + 2 = 14 columns,
  // the same as in the "AE Title" and "Puerto" rows, so the values share a column.
  for (std::size_t i = 0; i < filas_ip.size(); ++i)
    r += fila("  " + rellenar(i == 0 ? "IP" : "", 10) + "  " + C::p(C::LIMA, filas_ip[i]));
  r += fila("  Puerto      " + C::p(C::LIMA, std::to_string(puerto)));
  r += "  ╰" + raya + "╯\n";
  r += "\n";
  return r;
}

void cabecera(std::string_view ae_title, int puerto, std::string_view modo) {
  imprimir(texto_cabecera(ae_title, puerto, modo, plataforma::ips_locales()));
}

namespace {

// Lo que se dice cuando no hay ningún .dcm: una cola vacía después de subir no es "no llegó nada".
std::string cola_vacia(const fs::path& spool, const fs::path& base) {
  // One entry is enough, since just the latest upload is shown.
  const auto historial = leer_historial(base, 1);
  const auto subidos = cargar_registro(base / SUBIDOS);
  // Both sources must be empty to say that nothing arrived. If the registry has 12 studies and the
  // history has no entries, the text still reports 12 uploaded and leaves out the latest one.
  if (historial.empty() && subidos.empty())
    return C::p(C::AMAR, "\n  Todavía no llegó nada a " + utf8_de_ruta(spool) + "\n") + "\n";
  std::string t = "\n" + C::p(C::VERDE, "  La cola está vacía: lo que llegó ya se subió.") + "\n";
  t += C::p(C::GRIS, "  " + std::to_string(subidos.size()) + " estudio(s) subido(s) desde este PC");
  if (!historial.empty()) {
    const auto& h = historial.front();
    t += C::p(C::GRIS, "; el último, " + h.cuando + ": " +
                           (h.paciente.empty() ? std::string("(sin nombre)") : h.paciente) + ", " +
                           h.cortes + " cortes");
  }
  t += "\n" + C::p(C::GRIS, "  Lo subido está en " + utf8_de_ruta(base / HISTORIAL)) + "\n\n";
  return t;
}

// Los valores distintos, en el orden en que aparecen, unidos con " · ".
void sumar_valor(std::vector<std::string>& valores, const std::string& v) {
  if (std::find(valores.begin(), valores.end(), v) == valores.end()) valores.push_back(v);
}

// The separator goes in only once there is text before it: "CT" and "MR" give "CT · MR". A row
// with no values shows "?".
std::string unidos(const std::vector<std::string>& valores) {
  std::string r;
  for (const auto& v : valores) r += (r.empty() ? "" : " · ") + v;
  return r.empty() ? std::string("?") : r;
}

}  // namespace

// Works from two listings: the recursive walk counts every .dcm file under the folder, while
// listar_cola gives the studies. They can differ, for example when only discarded files remain.
std::string texto_info(const fs::path& spool, const fs::path& base) {
  std::vector<fs::path> archivos;
  std::error_code ec;
  // The error_code forms do not throw on a file system error. A folder that cannot be opened ends
  // the loop at once and is reported like an empty queue; a failure halfway keeps the files found
  // so far.
  for (auto it = fs::recursive_directory_iterator(
           spool, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from the walk's ec: an entry whose type cannot be read counts as not regular and
    // is skipped.
    std::error_code ec2;
    if (it->is_regular_file(ec2) && termina_en(utf8_de_ruta(it->path().filename()), ".dcm", true))
      archivos.push_back(it->path());
  }
  if (archivos.empty()) return cola_vacia(spool, base);
  // Directory order is unspecified; sorting makes the fallback to the first file give the same one
  // each time.
  std::sort(archivos.begin(), archivos.end());

  // Cada estudio de la cola por su primer corte; sin ninguno en la cola (solo descartados), el
  // primer archivo.
  const auto estudios = listar_cola(spool);
  std::vector<fs::path> primeros;
  for (const auto& e : estudios) {
    auto cortes = cortes_del_estudio(spool / ruta_de_utf8(e.clave));
    if (!cortes.archivos.empty()) primeros.push_back(cortes.archivos.front());
  }
  // archivos has at least one element here because of the early return above, so front() is valid.
  if (primeros.empty()) primeros.push_back(archivos.front());

  struct Fila {
    std::string_view etiqueta;
    std::vector<std::string> valores;
  };
  // The order is a contract: the first two rows are filled separately and the other 13 match the
  // valores array below by position. A new row needs its value at the same place in both.
  std::vector<Fila> filas = {{"Archivos en cola", {std::to_string(archivos.size())}},
                             {"Estudios", {}},
                             {"Fabricante", {}},
                             {"Modelo", {}},
                             {"Software", {}},
                             {"Modalidad", {}},
                             {"Clase SOP", {}},
                             {"Sintaxis transf.", {}},
                             {"Comprimido", {}},
                             {"Matriz", {}},
                             {"Espaciado px", {}},
                             {"Grosor corte", {}},
                             {"kVp / mA", {}},
                             {"Paciente", {}},
                             {"ID paciente", {}}};
  // Can read "0 en la cola" next to a non-zero file count, when no study is listed.
  filas[1].valores.push_back(std::to_string(estudios.size()) + " en la cola");
  for (const auto& primero : primeros) {
    auto cab = leer_cabecera(primero);
    // An unreadable header and an absent tag both give "?". As repeats are dropped, several
    // studies without the tag add a single "?" to the row.
    auto valor = [&](std::string_view clave) -> std::string {
      if (!cab) return "?";
      auto t = cab->texto(clave);
      return t ? recortar(*t) : "?";
    };
    std::string uid = cab ? cab->sintaxis() : std::string();
    std::string sintaxis = "?";
    if (!uid.empty()) {
      std::string nombre = nombre_de_sintaxis(uid);
      sintaxis = (nombre.empty() ? std::string("desconocida") : nombre) + " (" + uid + ")";
    }
    // El nombre como lo dicen el log y la ventana ("Apellido, Nombres"), ya en UTF-8.
    std::string paciente = "?";
    // Tells two cases apart: without a header or without the tag it stays "?"; with the tag
    // present but no usable name, the text says so.
    if (cab && cab->texto("PatientName")) {
      paciente = nombre_de_paciente(cab->texto("PatientName"));
      if (paciente.empty()) paciente = "(sin nombre en el DICOM)";
    }
    const std::string valores[] = {
        valor("Manufacturer"),
        valor("ManufacturerModelName"),
        valor("SoftwareVersions"),
        valor("Modality"),
        valor("SOPClassUID"),
        sintaxis,
        !uid.empty() && sintaxis_encapsulada(uid) ? "sí" : "no",
        valor("Rows") + " × " + valor("Columns"),
        valor("PixelSpacing"),
        valor("SliceThickness"),
        valor("KVP") + " / " + valor("XRayTubeCurrent"),
        paciente,
        valor("PatientID"),
    };
    // The offset of 2 skips the file and study counts: valores[0], the manufacturer, goes to
    // filas[2], and valores[12], the patient ID, to filas[14].
    for (std::size_t i = 0; i < std::size(valores); ++i)
      sumar_valor(filas[i + 2].valores, valores[i]);
  }
  std::string r = "\n";
  for (const auto& f : filas)
    r += "  " + C::p(C::GRIS, rellenar(f.etiqueta, ANCHO_ETIQUETA_INFO)) + " " + unidos(f.valores) +
         "\n";
  // With a single study the table above already describes it; from two on, the merged values no
  // longer say which study they belong to.
  if (estudios.size() > 1) {
    r += "\n";
    for (const auto& e : estudios)
      r += "  " + C::p(C::GRIS, primeros_caracteres(e.clave, 24) + "…") + "  " +
           (e.paciente.empty() ? std::string("(sin nombre)") : e.paciente) + "  " +
           std::to_string(e.cortes) + " cortes  " +
           peso_legible(static_cast<std::int64_t>(e.bytes)) + "\n";
  }
  r += "\n";
  return r;
}

void mostrar_info(const fs::path& spool, const fs::path& base) {
  imprimir(texto_info(spool, base));
}

namespace {

// Negative times count as 0, and the division drops the remainder: 119 gives "119 s", 120 gives "2
// min", 7199 gives "119 min" and 7200 gives "2 h".
std::string hace(double segundos) {
  auto s = static_cast<long long>(std::max(0.0, segundos));
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  return std::to_string(s / 3600) + " h";
}

struct EstadoEnCola {
  std::string color_y_texto;  // "⏸ retenido: …", ya con su color
  std::string que_hacer;      // la opción que sirve, o vacío
};

// The first condition that holds wins, so the order of the checks is the priority. A rejected
// study whose last slice came 5 s ago shows as waiting, not as receiving. An empty motor means no
// engine is using the queue.
EstadoEnCola estado_en_cola(const EstudioEnDisco& e, const std::optional<EstadoDelMotor>& motor,
                            int quieto_s, double ahora) {
  const std::string c = primeros_caracteres(e.clave, 24);
  const std::string reintentar = "--reintentar " + c;
  const std::string descartar = "--descartar " + c;
  if (e.pedido_reintento)
    return {C::p(C::LIMA, motor ? "▶ pedido de reintento: el motor lo toma en su próxima pasada"
                                : "▶ pedido de reintento: se intenta en cuanto arranque el "
                                  "programa"),
            ""};
  if (motor && motor->subiendo == e.clave) return {C::p(C::VERDE, "↑ subiéndose ahora"), ""};
  if (e.rechazado)
    return {
        C::p(C::AMAR, std::string("⏭ en espera: ") +
                          (e.rechazo_local ? "no se pudo leer aquí" : "lo rechazó el servidor") +
                          (e.motivo_rechazo.empty() ? "" : ": " + e.motivo_rechazo)),
        "No se reintenta solo: " + reintentar + " si ya se corrigió, o " + descartar +
            " si ya no hace falta."};
  // Strict comparison: with quieto_s = 60, a study quiet for 59.9 s is still receiving and at
  // exactly 60 s it moves on to the checks below.
  if (ahora - e.ultimo < quieto_s)
    return {
        C::p(C::LIMA, "◆ recibiendo: el último corte llegó hace " + hace(ahora - e.ultimo)),
        "Se da por completo cuando pasen " + std::to_string(quieto_s) + " s sin que llegue nada."};
  // motor is tested before it is dereferenced, since reading an empty optional is undefined.
  if (motor && motor->retenidos.count(e.clave))
    return {C::p(C::AMAR, "⏸ retenido: ya estaba en la cola al abrir el programa"),
            "Súbelo con " + reintentar + ", o apártalo con " + descartar + "."};
  if (motor) {
    // The study's own failure goes before the engine-wide conditions below, so its reason is not
    // hidden by them. If the retry time has already passed, hace shows "0 s".
    if (auto it = motor->esperas.find(e.clave); it != motor->esperas.end())
      return {C::p(C::ROJO, "✗ falló: " + it->second.motivo + "; se reintenta en " +
                                hace(it->second.hasta - ahora)),
              "Para intentarlo ya: " + reintentar + "."};
    if (motor->bloqueo) return {C::p(C::ROJO, "✗ frenado: " + *motor->bloqueo), ""};
    if (!motor->subir)
      return {C::p(C::AMAR, "● completo; el motor solo recibe (--solo-recibir): no se sube"), ""};
    if (motor->pausado)
      return {C::p(C::AMAR, "⏸ la sincronización está detenida (activo = no): no se sube"),
              "Para activarla: activo = si en el .ini, o el botón de la ventana."};
    return {C::p(C::NEG, "● completo, en turno para subir"), ""};
  }
  // Reached only without an engine, for a study that is quiet, not rejected and has no retry
  // request.
  return {
      C::p(C::NEG, "● completo; ningún motor usa esta cola ahora"),
      "Al arrancar queda retenido, salvo con --subir-cola; o pídelo ya con " + reintentar + "."};
}

}  // namespace

// Every age is measured against the same ahora, so the lines agree with each other. An empty queue
// still gives the heading, with 0 studies, and the engine line.
std::string texto_cola(const fs::path& spool, int quieto_s, double ahora) {
  const auto estudios = listar_cola(spool);
  const auto motor = leer_estado_del_motor(spool, ahora);
  std::uint64_t total = 0;
  for (const auto& e : estudios) total += e.bytes;
  std::string r = "\n";
  r += C::p(C::NEG, "  Cola de " + utf8_de_ruta(spool) + ": " + std::to_string(estudios.size()) +
                        " estudio(s), " + peso_legible(static_cast<std::int64_t>(total))) +
       "\n";
  r += C::p(C::GRIS, motor ? "  Un motor la está usando (se vio hace " +
                                 hace(ahora - motor->actualizado) + ")."
                           : "  Ningún motor la está usando ahora.") +
       "\n";
  for (const auto& e : estudios) {
    auto estado = estado_en_cola(e, motor, quieto_s, ahora);
    r += "\n  " + C::p(C::NEG, e.clave) + "\n";
    auto fila = [&](std::string_view etiqueta, const std::string& valor) {
      r += "    " + C::p(C::GRIS, rellenar(etiqueta, 9)) + " " + valor + "\n";
    };
    fila("Paciente", e.paciente.empty() ? "(sin nombre)" : e.paciente);
    fila("Cortes",
         std::to_string(e.cortes) + " · " + peso_legible(static_cast<std::int64_t>(e.bytes)));
    fila("Origen", e.origen.empty() ? "?" : e.origen);
    fila("Estado", estado.color_y_texto);
    // The 14 spaces match the 4 + 9 + 1 columns that fila puts before a value, so the advice sits
    // right under the state.
    if (!estado.que_hacer.empty()) r += "              " + C::p(C::GRIS, estado.que_hacer) + "\n";
  }
  r += "\n";
  return r;
}

void mostrar_cola(const fs::path& spool, int quieto_s) {
  imprimir(texto_cola(spool, quieto_s, ahora_epoch()));
}

}  // namespace zure
