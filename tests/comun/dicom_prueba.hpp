#pragma once

// Archivos DICOM de prueba, hechos con las herramientas de DCMTK y GDCM (dump2dcm, dcmconv,
// dcmcjpls, dcmcrle, gdcmconv). Las pruebas no incluyen DCMTK.

#include <filesystem>
#include <map>
#include <string>

namespace prueba {

enum class Sintaxis { explicita, implicita, big_endian, deflate, jpeg_ls, rle, jpeg2000 };

struct Instancia {
  std::string estudio;    // StudyInstanceUID; vacío: no se escribe
  std::string instancia;  // SOPInstanceUID; vacío: no se escribe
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

// El conjunto de datos de un archivo PS3.10 (todo lo que sigue a la meta información), para
// comparar byte a byte lo guardado con lo enviado.
std::string datos_sin_meta(const std::filesystem::path& archivo);

}  // namespace prueba
