// Emisor de la medición: manda archivos DICOM desde un solo proceso, todos en una asociación o
// cada uno en la suya, para que el arranque de un proceso por imagen no domine la cifra.
//   receptor-emisor <puerto> <una|por-imagen> <AE> archivo...
// Propone solo la clase SOP y la sintaxis del primer archivo (como `storescu -R` con un estudio
// parejo). Sale con 1 si alguna instancia no se guardó. Solo para bench/: no es parte del programa.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmnet/scu.h>
#include <dcmtk/oflog/oflog.h>

namespace {

struct Propuesta {
  OFString clase, sintaxis;
};

bool propuesta_de(const char* archivo, Propuesta& p) {
  DcmFileFormat f;
  if (f.loadFile(archivo, EXS_Unknown, EGL_noChange, 0).bad()) return false;
  DcmMetaInfo* meta = f.getMetaInfo();
  return meta->findAndGetOFString(DCM_MediaStorageSOPClassUID, p.clase).good() &&
         meta->findAndGetOFString(DCM_TransferSyntaxUID, p.sintaxis).good();
}

// Abre una asociación, manda los archivos [desde, hasta) y la libera. Devuelve cuántos fallaron.
int mandar(int puerto, const char* ae, const Propuesta& p, char** desde, char** hasta) {
  DcmSCU scu;
  scu.setAETitle(ae);
  scu.setPeerHostName("127.0.0.1");
  scu.setPeerPort(static_cast<Uint16>(puerto));
  scu.setPeerAETitle("ANY-SCP");
  scu.setVerbosePCMode(OFFalse);
  OFList<OFString> sintaxis;
  sintaxis.push_back(p.sintaxis);
  scu.addPresentationContext(p.clase, sintaxis);
  if (scu.initNetwork().bad() || scu.negotiateAssociation().bad())
    return static_cast<int>(hasta - desde);
  int fallos = 0;
  for (char** a = desde; a != hasta; ++a) {
    Uint16 estado = 0xFFFF;
    if (scu.sendSTORERequest(0, *a, nullptr, estado).bad() || estado != 0) ++fallos;
  }
  scu.releaseAssociation();
  return fallos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "uso: receptor-emisor <puerto> <una|por-imagen> <AE> archivo...\n");
    return 2;
  }
  OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
  int puerto = std::stoi(argv[1]);
  bool por_imagen = std::strcmp(argv[2], "por-imagen") == 0;
  const char* ae = argv[3];
  char** archivos = argv + 4;
  char** fin = argv + argc;
  Propuesta p;
  if (!propuesta_de(archivos[0], p)) {
    std::fprintf(stderr, "no se pudo leer %s\n", archivos[0]);
    return 2;
  }
  int fallos = 0;
  if (por_imagen) {
    for (char** a = archivos; a != fin; ++a) fallos += mandar(puerto, ae, p, a, a + 1);
  } else {
    fallos = mandar(puerto, ae, p, archivos, fin);
  }
  if (fallos > 0) std::fprintf(stderr, "%d instancias no se guardaron\n", fallos);
  return fallos > 0 ? 1 : 0;
}
