// Emisor de la medición: manda archivos DICOM desde un solo proceso, todos en una asociación o
// cada uno en la suya, para que el arranque de un proceso por imagen no domine la cifra.
//   receptor-emisor <puerto> <una|por-imagen> <AE> archivo...
// Propone solo la clase SOP y la sintaxis del primer archivo (como `storescu -R` con un estudio
// parejo). Sale con 1 si alguna instancia no se guardó. Con EMISOR_FASES=1 imprime en stderr lo
// que tardó en promedio cada fase por instancia (negociar, guardar, liberar y en total, en µs),
// para ver en qué parte del diálogo se va el tiempo. Solo para bench/: no es parte del programa.

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

using Reloj = std::chrono::steady_clock;

// Tiempo acumulado de cada fase, en µs.
struct Fases {
  double negociar = 0, guardar = 0, liberar = 0;
};
Fases fases;

double us_desde(Reloj::time_point t) {
  return std::chrono::duration<double, std::micro>(Reloj::now() - t).count();
}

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
  if (scu.initNetwork().bad()) return static_cast<int>(hasta - desde);
  auto t = Reloj::now();
  if (scu.negotiateAssociation().bad()) return static_cast<int>(hasta - desde);
  fases.negociar += us_desde(t);
  int fallos = 0;
  t = Reloj::now();
  for (char** a = desde; a != hasta; ++a) {
    Uint16 estado = 0xFFFF;
    if (scu.sendSTORERequest(0, *a, nullptr, estado).bad() || estado != 0) ++fallos;
  }
  fases.guardar += us_desde(t);
  t = Reloj::now();
  scu.releaseAssociation();
  fases.liberar += us_desde(t);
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
  auto inicio = Reloj::now();
  if (por_imagen) {
    for (char** a = archivos; a != fin; ++a) fallos += mandar(puerto, ae, p, a, a + 1);
  } else {
    fallos = mandar(puerto, ae, p, archivos, fin);
  }
  const char* ver_fases = std::getenv("EMISOR_FASES");
  if (ver_fases && std::strcmp(ver_fases, "1") == 0) {
    double n = static_cast<double>(fin - archivos);
    std::fprintf(stderr, "negociar %.0f guardar %.0f liberar %.0f total %.0f us/instancia\n",
                 fases.negociar / n, fases.guardar / n, fases.liberar / n, us_desde(inicio) / n);
  }
  if (fallos > 0) std::fprintf(stderr, "%d instancias no se guardaron\n", fallos);
  return fallos > 0 ? 1 : 0;
}
