/* ca_al_almacen CA.pem: suma el primer certificado del PEM al almacén "ROOT" del usuario de
 * Windows, como lo haría el personal de sistemas de una clínica con su propia CA. Bajo Wine no
 * pide confirmación. Sale con 0 si quedó en el almacén. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wincrypt.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("uso: ca_al_almacen CA.pem\n", stderr);
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) {
    fprintf(stderr, "no se pudo abrir %s\n", argv[1]);
    return 1;
  }
  static char pem[1 << 16];
  size_t n = fread(pem, 1, sizeof pem - 1, f);
  fclose(f);
  pem[n] = '\0';

  DWORD largo = 0;
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, NULL, &largo, NULL, NULL)) {
    fputs("el archivo no trae un certificado PEM\n", stderr);
    return 1;
  }
  BYTE* der = malloc(largo);
  if (der == NULL ||
      !CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der, &largo, NULL, NULL))
    return 1;

  HCERTSTORE almacen = CertOpenSystemStoreW(0, L"ROOT");
  if (almacen == NULL) {
    fprintf(stderr, "no se pudo abrir el almacén ROOT (%lu)\n", GetLastError());
    return 1;
  }
  BOOL ok = CertAddEncodedCertificateToStore(almacen, X509_ASN_ENCODING, der, largo,
                                             CERT_STORE_ADD_REPLACE_EXISTING, NULL);
  if (!ok) fprintf(stderr, "no se pudo sumar el certificado (%lu)\n", GetLastError());
  CertCloseStore(almacen, 0);
  free(der);
  return ok ? 0 : 1;
}
