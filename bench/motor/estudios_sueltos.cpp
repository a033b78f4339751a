// Escribe N estudios de una instancia cada uno (8×8 píxeles, Explicit VR Little Endian), cada uno
// con su StudyInstanceUID, en la carpeta dada: lo que bench/motor/memoria.sh manda con storescu.
//   motor-estudios-sueltos <carpeta> <n> [primero]     (numerados desde `primero`, 1 por omisión)
// Solo para bench/: no es parte del programa.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "uso: motor-estudios-sueltos <carpeta> <n> [primero]\n");
    return 2;
  }
  const std::filesystem::path carpeta = argv[1];
  const int primero = argc == 4 ? std::atoi(argv[3]) : 1;
  const int n = std::atoi(argv[2]);
  std::filesystem::create_directories(carpeta);
  const std::string raiz = "1.2.826.0.1.3680043.9.7133.77." + std::to_string(std::time(nullptr));
  Uint16 pixeles[64] = {};
  for (int i = primero; i < primero + n; ++i) {
    DcmFileFormat archivo;
    DcmDataset* d = archivo.getDataset();
    const std::string estudio = raiz + "." + std::to_string(i);
    d->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d->putAndInsertString(DCM_SOPInstanceUID, (estudio + ".1").c_str());
    d->putAndInsertString(DCM_StudyInstanceUID, estudio.c_str());
    d->putAndInsertString(DCM_SeriesInstanceUID, (estudio + ".2").c_str());
    d->putAndInsertString(DCM_PatientName, ("MEDICION^" + std::to_string(i)).c_str());
    d->putAndInsertString(DCM_Modality, "CT");
    d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d->putAndInsertUint16(DCM_Rows, 8);
    d->putAndInsertUint16(DCM_Columns, 8);
    d->putAndInsertUint16(DCM_BitsAllocated, 16);
    d->putAndInsertUint16(DCM_BitsStored, 16);
    d->putAndInsertUint16(DCM_HighBit, 15);
    d->putAndInsertUint16(DCM_PixelRepresentation, 0);
    d->putAndInsertUint16Array(DCM_PixelData, pixeles, 64);
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "%06d.dcm", i);
    if (archivo.saveFile((carpeta / nombre).c_str(), EXS_LittleEndianExplicit).bad()) {
      std::fprintf(stderr, "no se pudo escribir %s\n", nombre);
      return 1;
    }
  }
  return 0;
}
