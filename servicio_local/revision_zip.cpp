#include "servicio_local/revision_zip.hpp"

#include <zip.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace servicio {

namespace {

constexpr std::size_t TROZO = 1 << 20;
// Lo que se analiza de cada entrada: la cabecera entra de sobra; los píxeles, si los hay, se
// leen solo por su CRC.
constexpr std::size_t ANALIZADO = 64u << 20;

// Lee la entrada abierta hasta el final y dice si empieza con una cabecera DICOM, con o sin el
// preámbulo de PS3.10, que trae su clase SOP. Como el servicio de verdad, se analiza solo la
// cabecera, hasta los píxeles. `roto` queda en true si libzip no pudo leerla.
bool es_dicom(zip_file_t* entrada, bool& roto, std::string& instancia) {
  static std::once_flag una_vez;
  // Los avisos de DCMTK en el error estándar no le sirven a nadie.
  std::call_once(una_vez, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });

  std::vector<char> principio;
  std::vector<char> trozo(TROZO);
  for (;;) {
    zip_int64_t n = zip_fread(entrada, trozo.data(), trozo.size());
    if (n < 0) {
      roto = true;
      return false;
    }
    if (n == 0) break;
    std::size_t cabe = std::min(static_cast<std::size_t>(n), ANALIZADO - principio.size());
    principio.insert(principio.end(), trozo.data(), trozo.data() + cabe);
  }

  DcmFileFormat archivo;
  DcmInputBufferStream flujo;
  flujo.setBuffer(principio.data(), static_cast<offile_off_t>(principio.size()));
  flujo.setEos();
  archivo.transferInit();
  OFCondition c =
      archivo.readUntilTag(flujo, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DCM_PixelData);
  archivo.transferEnd();
  flujo.releaseBuffer();
  if (c.bad()) return false;
  DcmDataset* datos = archivo.getDataset();
  if (datos == nullptr || !datos->tagExistsWithValue(DCM_SOPClassUID)) return false;
  OFString uid;
  if (datos->findAndGetOFString(DCM_SOPInstanceUID, uid).good()) instancia = uid.c_str();
  return true;
}

}  // namespace

std::vector<std::string> revisar_zip(const std::filesystem::path& zip) {
  int codigo = 0;
  zip_t* za = zip_open(zip.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &codigo);
  if (za == nullptr) throw std::runtime_error("el archivo no es un ZIP válido");
  std::unique_ptr<zip_t, void (*)(zip_t*)> cerrar(za, [](zip_t* z) { zip_discard(z); });
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n <= 0) throw std::runtime_error("el ZIP está vacío");
  std::vector<std::string> instancias;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string nombre = st.name != nullptr ? st.name : "";
    if (nombre.find_first_of("/\\") != std::string::npos)
      throw std::runtime_error("la entrada " + nombre + " trae carpeta");
    if (st.comp_method != ZIP_CM_STORE)
      throw std::runtime_error("la entrada " + nombre + " está comprimida");
    zip_file_t* e = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (e == nullptr) throw std::runtime_error("la entrada " + nombre + " no se puede abrir");
    std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> cerrar_e(
        e, [](zip_file_t* z) { zip_fclose(z); });
    bool roto = false;
    std::string instancia;
    bool dicom = es_dicom(e, roto, instancia);
    if (roto) throw std::runtime_error("la entrada " + nombre + " está dañada");
    if (!dicom) throw std::runtime_error("la entrada " + nombre + " no es DICOM");
    instancias.push_back(std::move(instancia));
  }
  return instancias;
}

}  // namespace servicio
