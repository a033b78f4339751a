#pragma once

// Archivos DICOM de prueba, hechos con las herramientas de DCMTK y GDCM (dump2dcm, xml2dcm,
// pdf2dcm, dcmpsmk, dcmconv, dcmcjpls, dcmcrle, gdcmconv), y los hostiles, que ninguna herramienta
// escribe, armados byte a byte. Las pruebas no incluyen DCMTK.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace prueba {

enum class Sintaxis { explicita, implicita, big_endian, deflate, jpeg_ls, rle, jpeg2000 };

struct Instancia {
  std::string estudio;                              // StudyInstanceUID; vacío: no se escribe
  std::string instancia;                            // SOPInstanceUID; vacío: no se escribe
  std::string clase = "1.2.840.10008.5.1.4.1.1.2";  // CT Image Storage
  std::string paciente = "PEREZ^JUAN";              // vacío: no se escribe
  // Otros atributos por palabra clave (ver la tabla de dicom_prueba.cpp), con su valor.
  std::map<std::string, std::string> extra;
  int filas = 64;
  int columnas = 64;
  Sintaxis sintaxis = Sintaxis::explicita;
  bool meta = true;       // false: solo el conjunto de datos, sin preámbulo ni meta información
  bool preambulo = true;  // false: empieza por "DICM", sin los 128 bytes
};

// Un UID nuevo y único en este proceso.
std::string uid_nuevo();

// Escribe el archivo (crea las carpetas que falten) y devuelve la ruta. Lanza si una
// herramienta falla.
std::filesystem::path crear_dicom(const std::filesystem::path& destino, const Instancia& i);

// Un estudio de n instancias en la carpeta, con nombres 0001.dcm, 0002.dcm, …
struct Estudio {
  std::string uid;
  std::filesystem::path carpeta;
};
Estudio crear_estudio(const std::filesystem::path& carpeta, int n, Instancia base = {});

// Las clases que no llevan datos de píxel. La clase SOP, las filas, las columnas y la sintaxis de
// la Instancia no cuentan: cada tipo trae la suya (Explicit VR Little Endian).
enum class SinPixeles {
  informe_de_dosis,        // X-Ray Radiation Dose SR, con xml2dcm: un árbol de contenido anidado
  pdf,                     // Encapsulated PDF Storage, con pdf2dcm
  informe_de_texto,        // Basic Text SR, con dump2dcm
  estado_de_presentacion,  // Grayscale Softcopy Presentation State, con dcmpsmk sobre un CT
};
inline constexpr SinPixeles TODOS_SIN_PIXELES[] = {SinPixeles::informe_de_dosis, SinPixeles::pdf,
                                                   SinPixeles::informe_de_texto,
                                                   SinPixeles::estado_de_presentacion};
const char* nombre(SinPixeles tipo);
std::string clase_de(SinPixeles tipo);
std::filesystem::path crear_sin_pixeles(const std::filesystem::path& destino, SinPixeles tipo,
                                        const Instancia& i);

// ---- Conjuntos de datos hostiles, byte a byte ----

inline constexpr std::string_view SINTAXIS_EXPLICITA = "1.2.840.10008.1.2.1";
inline constexpr std::string_view SINTAXIS_IMPLICITA = "1.2.840.10008.1.2";
inline constexpr std::string_view SINTAXIS_DEFLATE = "1.2.840.10008.1.2.1.99";

// Un elemento de datos en Little Endian, explícito o implícito. El valor se rellena a largo par.
std::string elemento(std::uint16_t grupo, std::uint16_t numero, std::string_view vr,
                     std::string valor, bool explicita = true);

// Un conjunto de datos con la clase, la instancia y, al final, el paciente y el estudio; entre
// ambos va `medio` tal cual (bytes ya codificados en la misma sintaxis).
std::string conjunto_con(const Instancia& i, std::string_view medio, bool explicita = true);

// Secuencias anidadas `niveles` veces, una dentro del ítem de la otra: de largo indefinido, con
// sus delimitadores (unos 36 bytes por nivel en explícita, 32 en implícita), o con el largo de
// cada una escrito (20 y 16 bytes por nivel).
std::string secuencias_anidadas(int niveles, bool explicita = true, bool largo_escrito = false);

// Las formas en que se manda un anidado: en las dos sintaxis sin comprimir y comprimido.
struct FormaDeAnidado {
  const char* nombre;
  std::string_view sintaxis;
  bool explicita;
  bool comprimida;
};
inline constexpr FormaDeAnidado FORMAS_DE_ANIDADO[] = {
    {"explícita", SINTAXIS_EXPLICITA, true, false},
    {"implícita", SINTAXIS_IMPLICITA, false, false},
    {"deflate", SINTAXIS_DEFLATE, true, true},
};
// El conjunto de datos de la Instancia con `niveles` secuencias anidadas sin largo antes del
// paciente y del estudio, en esa forma.
std::string conjunto_anidado(const Instancia& i, int niveles, const FormaDeAnidado& forma);

// Una secuencia privada (0009,1001) de un ítem en largo indefinido escrita como UN: adentro va
// en implícita (DICOM PS3.5, 6.2.2), con un elemento de texto.
std::string secuencia_como_un();

// Una Referenced Image Sequence (0008,1140) cuyo ítem trae una Icon Image Sequence (0088,0200)
// con sus píxeles encapsulados en dos fragmentos (uno de ellos con bytes que parecen un ítem).
std::string referencia_con_icono();

// Un elemento privado OB de `ceros` bytes en cero, con su creador.
std::string elemento_de_ceros(std::uint32_t ceros);

// El conjunto de datos en la sintaxis comprimida (deflate sin cabecera, como pide DICOM).
std::string comprimir_deflate(std::string_view datos);

// Una bomba en la sintaxis comprimida, sin tener nunca los ceros en memoria: el conjunto de
// `conjunto_con` con `ceros` bytes en cero en el medio, dentro de un elemento OB privado
// (saltarlo es inflarlo entero) o sueltos (cada ocho bytes, un atributo (0000,0000) más).
std::string bomba_comprimida(const Instancia& i, std::uint64_t ceros, bool en_un_elemento);

// Preámbulo, "DICM" y meta información para ese conjunto de datos, ya codificado en `sintaxis`.
std::string archivo_ps10(const Instancia& i, std::string_view sintaxis, std::string_view conjunto);

// El conjunto de datos de un archivo PS3.10 (todo lo que sigue a la meta información), para
// comparar byte a byte lo guardado con lo enviado.
std::string datos_sin_meta(const std::filesystem::path& archivo);

// El SOPInstanceUID del archivo. Lanza si no se lee.
std::string instancia_de(const std::filesystem::path& archivo);

// Cambia en el archivo su SOPInstanceUID por otro del mismo largo, que ningún otro UID de la prueba
// tiene: otro corte, con el mismo tamaño (y un ZIP del mismo tamaño). Devuelve el UID nuevo.
std::string otra_instancia(const std::filesystem::path& archivo);

}  // namespace prueba
