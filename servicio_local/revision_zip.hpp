#pragma once

// La revisión de un ZIP subido, con libzip y DCMTK directamente: el servicio no usa el lector de
// cabeceras del programa, así un fallo de ese lector no puede esconderse a los dos lados de una
// prueba.

#include <filesystem>
#include <string>
#include <vector>

namespace servicio {

// Las entradas del ZIP, si todas son archivos DICOM sin carpeta, almacenados sin comprimir y
// enteros (se leen hasta el final: el CRC de una entrada dañada solo se ve al terminarla). Si no,
// lanza std::runtime_error con el motivo. Devuelve el SOPInstanceUID de cada entrada, en orden
// (vacío si alguna no lo trae).
std::vector<std::string> revisar_zip(const std::filesystem::path& zip);

}  // namespace servicio
