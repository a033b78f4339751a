/*
 * Holds the catalogue of equipment brands as compile-time data and answers two lookups over it.
 * Model names and setup steps sit in file-private arrays that the rows of MARCAS view through
 * spans, so the arrays come before the table and must live as long as it does. por_id scans the
 * rows and returns a pointer into the table; hay_carpeta builds on it and reads one field of the
 * row found. Everything is constant initialised, so no setup call is needed and nothing is freed.
 * The header's extern declaration is what gives the constexpr table external linkage.
 */
#include "marcas/marcas.hpp"

namespace zure::marcas {

namespace {

// Los textos se muestran tal cual: no se parten ni se reformatean.
// clang-format off
constexpr std::string_view MODELOS_CARESTREAM[] = {"CS 8100 3D", "CS 8200 3D", "CS 9000 3D", "CS 9300", "CS 9600", "CS 9300 Select"};
// The strings carry no number of their own: position in the array is the order of the steps, so
// moving an entry renumbers the rest. The span in the row takes its length from the array, here
// four, the top of the range the header sets; adding or removing a step needs no count changed
// elsewhere.
constexpr std::string_view PASOS_CARESTREAM[] = {
    "Abre CS Imaging y entra en CS Monitor.",
    "Ve a DICOM Setting → Remote DICOM Server.",
    "Añade un servidor con los tres datos de la pantalla siguiente.",
    "Activa Automatic Transfer para que el envío no dependa de que alguien se acuerde de exportar.",
};
// These are the full names for the selector; the short `modelos` text in the row is a separate
// literal. Nothing derives one from the other, so a model added here does not show up in the card
// summary.
constexpr std::string_view MODELOS_SIRONA[] = {"Orthophos SL 3D", "Orthophos S 3D", "Orthophos XG 3D", "Axeos", "Galileos Comfort Plus", "Orthophos E"};
// Order matters for the wording: the first step asks whether the centre has the module, and the
// second opens with "Si lo tiene", which makes sense only straight after it.
constexpr std::string_view PASOS_SIRONA[] = {
    "El envío por red lo hace el módulo SIDICOM, que se compra aparte de Sidexis. Comprueba primero si el centro lo tiene.",
    "Si lo tiene: en la configuración de SIDICOM, bloque de Storage, añade un destino con los tres datos de la pantalla siguiente.",
    "El bloque de Storage se configura solo: no hace falta tocar Worklist ni MPPS.",
};
constexpr std::string_view MODELOS_DEXIS[] = {"OP 3D", "OP 3D Pro", "OP 3D Vision", "OP 3D LX", "Orthophos (KaVo)", "Instrumentarium OP300"};
// The third step says "En ese AE", meaning the one added in the second, so these two must stay
// together and in this order.
constexpr std::string_view PASOS_DEXIS[] = {
    "Abre DTX Studio Core y ve a la configuración de DICOM.",
    "Añade un AE remoto con los tres datos de la pantalla siguiente.",
    "En ese AE, elige qué modalidades se le envían: marca las 3D y las panorámicas.",
};
// Five names here against six or eight in the other lists: lengths are free, because each span
// carries its own count. Code that walks a list must use that span's size and not a shared
// constant.
constexpr std::string_view MODELOS_MORITA[] = {"Veraview X800", "Veraviewepocs 3D R100", "3D Accuitomo 170", "3D Accuitomo F17", "3D Accuitomo M17"};
// Two steps, the lower end of the range in the header. The "tres datos" are not in the text; it
// relies on the next screen showing them.
constexpr std::string_view PASOS_MORITA[] = {
    "En i-Dixel, entra en la configuración DICOM.",
    "Añade un destino de almacenamiento con los tres datos de la pantalla siguiente.",
};
// The row's summary folds these eight names into two families and leaves the last one out, so the
// summary cannot be used to tell whether a model is listed.
constexpr std::string_view MODELOS_PLANMECA[] = {"ProMax 3D Classic", "ProMax 3D s", "ProMax 3D Plus", "ProMax 3D Mid", "ProMax 3D Max", "Viso G5", "Viso G7", "ProOne"};
constexpr std::string_view PASOS_PLANMECA[] = {
    "Abre Romexis y entra en la configuración de DICOM.",
    "Añade un destino de almacenamiento (Storage SCU) con los tres datos de la pantalla siguiente.",
    "Romexis manda el volumen en cuanto termina la reconstrucción.",
};
constexpr std::string_view MODELOS_VATECH[] = {"PaX-i3D", "PaX-i3D Smart", "PaX-i3D Green", "Green X", "Green 16", "PaX-Reve3D"};
// The row recommends "dicom", yet the last step falls back to an exported folder if the option of
// the second step is absent. hay_carpeta still answers false for this brand, since its `carpeta`
// is "no": that flag speaks of the software's own folder, not of one the user exports to.
constexpr std::string_view PASOS_VATECH[] = {
    "Vatech no publica su documentación técnica de red, así que esto hay que comprobarlo en el equipo.",
    "En EzDent-i, busca la configuración DICOM y añade un destino de almacenamiento con los tres datos de la pantalla siguiente.",
    "Si no aparece esa opción, la salida es exportar a una carpeta y vigilar esa.",
};
constexpr std::string_view MODELOS_NEWTOM[] = {"VGi evo", "Giano HR", "GO 2D/3D", "VGi", "NewTom 5G", "NewTom 5G XL"};
// This row's `via` is "carpeta", so the steps end in choosing a folder instead of copying network
// data. The folder to pick is the parent: each export creates a subfolder by surname and date, and
// choosing one of those would leave the next export, a sibling, outside it.
constexpr std::string_view PASOS_NEWTOM[] = {
    "NewTom no publica documentación técnica de su envío por red, así que la vía segura es la carpeta.",
    "En NNT, exporta los estudios y fíjate en qué carpeta los deja: crea una subcarpeta con el apellido y la fecha.",
    "Elige la carpeta que contiene esas subcarpetas en la pantalla siguiente.",
};
// Steps for the catch-all row, which has no model array: its `modelos_lista` is an empty span.
// Both routes are covered, and the "Si no" of the second step depends on the first.
constexpr std::string_view PASOS_OTRA[] = {
    "Si el equipo sabe enviar por red, la vía directa sirve — se acepta lo mismo que para las marcas conocidas.",
    "Si no, exporta un estudio a una carpeta y elige esa carpeta en la pantalla siguiente.",
};
// clang-format on

}  // namespace

// clang-format off
constexpr std::array<Marca, CUANTAS_MARCAS> MARCAS = {{
    Marca{
        .id = "carestream",
        .nombre = "Carestream / CS Imaging",
        .modelos = "CS 8100 3D, CS 9600, CS 9300",
        .modelos_lista = MODELOS_CARESTREAM,
        .via = "dicom",
        .pasos = PASOS_CARESTREAM,
        .ojo = "En ese mismo diálogo, DEJA SIN MARCAR «Prefers SC images instead of X-Ray 3D». Si se marca, el equipo manda el volumen como imagen plana y se pierden los datos que hacen que se pueda medir.",
        .nota_version = "En CS Imaging 7 el menú puede estar en otro sitio o no existir: el módulo DICOM se paga aparte.",
        .carpeta = "export",
        .carpeta_nota = "CS Imaging guarda las imágenes en su repositorio, no en una carpeta suelta. La vía de la carpeta sirve si exportas los estudios a una carpeta fija; lo que aparezca ahí se sube.",
    },
    Marca{
        .id = "sirona",
        .nombre = "Dentsply Sirona",
        .modelos = "Orthophos SL/S, Axeos, Galileos (Sidexis)",
        .modelos_lista = MODELOS_SIRONA,
        .via = "dicom",
        .pasos = PASOS_SIRONA,
        .ojo = "Sidexis tiene cinco formas distintas de enviar y no todas generan el mismo identificador de estudio. Usa siempre la misma para que un examen no llegue partido en dos.",
        .nota_version = "Sin el módulo SIDICOM, Sidexis no envía por red. En ese caso hay que exportar a una carpeta y vigilar esa.",
        .carpeta = "no",
        .carpeta_nota = "Sidexis guarda las imágenes en su directorio PDATA en un formato propio, no como archivos DICOM. No hay carpeta que vigilar: o va por red, o hay que exportar los estudios a una carpeta y elegir ESA.",
    },
    Marca{
        .id = "dexis",
        .nombre = "Dexis / KaVo",
        .modelos = "OP 3D, OP 3D Pro (DTX Studio)",
        .modelos_lista = MODELOS_DEXIS,
        .via = "dicom",
        .pasos = PASOS_DEXIS,
        .ojo = "DTX manda desde una cola con un retardo de un minuto y reintenta hasta cinco veces. Es normal que un examen tarde en aparecer, y que se vea actividad repetida: no es un fallo.",
        .nota_version = "El envío por red vive en DTX Studio Core, no en DTX Studio Clinic. Si el centro solo tiene Clinic, no hay vía directa.",
        .carpeta = "no",
        .carpeta_nota = "DTX Studio guarda los casos en su propia carpeta de trabajo, en un formato que no es DICOM suelto. Hay que ir por red, o exportar a una carpeta y elegir ESA.",
    },
    Marca{
        .id = "morita",
        .nombre = "J. Morita",
        .modelos = "Veraview X800, 3D Accuitomo (i-Dixel)",
        .modelos_lista = MODELOS_MORITA,
        .via = "dicom",
        .pasos = PASOS_MORITA,
        .ojo = "Morita abre una conexión por cada corte: un examen de 400 cortes son 400 conexiones seguidas y puede tardar varios minutos en completarse. Está previsto — el programa espera tres minutos de silencio antes de dar el examen por cerrado.",
        .nota_version = "La documentación pública de Morita es de 2004. Si algo no cuadra, exporta a una carpeta y vigila esa.",
        .carpeta = "no",
        .carpeta_nota = "i-Dixel guarda todo dentro de archivos .3dxdb, y el propio manual de Morita avisa de que tocarlos destruye su base de datos. Este programa no los abriría igualmente. Hay que ir por red, o exportar a una carpeta y elegir ESA.",
    },
    Marca{
        .id = "planmeca",
        .nombre = "Planmeca",
        .modelos = "ProMax 3D, Viso (Romexis)",
        .modelos_lista = MODELOS_PLANMECA,
        .via = "dicom",
        .pasos = PASOS_PLANMECA,
        .ojo = "Romexis puede mandar el volumen como un archivo único o como un archivo por corte, según cómo esté configurado. Las dos formas se aceptan: no hay que cambiar nada.",
        .nota_version = "Romexis es el software dental con el envío DICOM más completo del sector. Si el centro lo tiene, la vía directa es la buena sin discusión.",
        .carpeta = "export",
        .carpeta_nota = "Romexis guarda sus imágenes en C:\\romexis_images con la información del paciente en una base de datos aparte. La vía de la carpeta sirve si exportas a una carpeta fija.",
    },
    Marca{
        .id = "vatech",
        .nombre = "Vatech",
        .modelos = "PaX-i3D, Green X (EzDent-i)",
        .modelos_lista = MODELOS_VATECH,
        .via = "dicom",
        .pasos = PASOS_VATECH,
        .ojo = "Al exportar, Vatech escribe cientos de archivos, uno por corte. Es normal que tarde y que la cola se vea moverse un buen rato.",
        .nota_version = "Sin conformance statement pública no se puede prometer el envío por red. Lo que sí funciona seguro es exportar a una carpeta.",
        .carpeta = "no",
        .carpeta_nota = "EzDent-i guarda las imágenes en un almacén propio llamado FM, con una base de datos PostgreSQL al lado. No es una carpeta DICOM navegable. Hay que exportar a una carpeta y elegir ESA.",
    },
    Marca{
        .id = "newtom",
        .nombre = "NewTom / Cefla",
        .modelos = "VGi evo, Giano HR, GO (NNT)",
        .modelos_lista = MODELOS_NEWTOM,
        .via = "carpeta",
        .pasos = PASOS_NEWTOM,
        .ojo = "Si el centro tiene el envío DICOM configurado y funcionando con otro sistema, se puede probar la vía directa: el programa acepta todo lo que aceptan las demás marcas. Pero sin documentación no se puede prometer.",
        .nota_version = "",
        .carpeta = "export",
        .carpeta_nota = "NNT guarda su reconstrucción en un formato propio y produce los DICOM al exportar, en una subcarpeta con el nombre del paciente y la fecha. El programa mira también dentro de las subcarpetas.",
    },
    Marca{
        .id = "otra",
        .nombre = "Otra marca, o no lo sé",
        .modelos = "Acteon, Owandy, PreXion, Instrumentarium…",
        .modelos_lista = {},
        .via = "carpeta",
        .pasos = PASOS_OTRA,
        .ojo = "Cuidado con una cosa al exportar: algunos programas guardan los archivos sin la terminación .dcm. No importa — este programa los reconoce igual, por dentro.",
        .nota_version = "",
        .carpeta = "export",
        .carpeta_nota = "Casi ningún software dental deja los DICOM sueltos en una carpeta mientras trabaja: los guarda en su propia base y los produce al exportar. Elige la carpeta donde exportas.",
    },
}};
// clang-format on

const Marca* por_id(std::string_view ident) {
  // The loop variable has to be a reference: the address returned is that of the row inside
  // MARCAS, valid for the whole run and not owned by the caller. With a copy, the pointer would
  // dangle on return.
  for (const Marca& m : MARCAS)
    if (m.id == ident) return &m;
  // An unknown id does not fall back to the "otra" row. "otra" gives the last row, while "Otra" or
  // a misspelt id gives nullptr, so callers must check before reading a field.
  return nullptr;
}

// For "otra", por_id finds the row, its `carpeta` is "export", and the result is true. A row with
// "no" gives false, and so does an id that is not in the table, so false alone does not prove that
// the brand exists.
bool hay_carpeta(std::string_view ident) {
  const Marca* m = por_id(ident);
  // The null test must come first, as && then skips the field read for an unknown id. The
  // comparison excludes only the exact text "no": any other value in a new row, even a misspelling
  // such as "No", would count as having a folder.
  return m != nullptr && m->carpeta != "no";
}

}  // namespace zure::marcas
