// El ZIP de un estudio. Se escribe aquí mismo, sin compresión, en trozos grandes y con el CRC-32
// de libdeflate: con libzip (que copia de a 8 KiB, con el CRC de zlib) empaquetar un estudio de
// 800 MB tardaba casi tres veces lo que copiarlo. Se lee con libzip.

#include "tomodia_zure/cola/zip.hpp"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include "tomodia_zure/archivos.hpp"
#include "tomodia_zure/interrupcion.hpp"
#include "tomodia_zure/plataforma/plataforma.hpp"
#include "tomodia_zure/texto.hpp"

namespace zure {

namespace fs = std::filesystem;

namespace {

// 4 MiB per read. armar_zip_con_limite allocates one buffer of this size and lends it to each
// agregar call, and the interruption flag is checked once per chunk.
constexpr std::size_t TROZO = 4 << 20;
// Doubles as the marker for a 32-bit field whose real value sits in a ZIP64 record and as the
// limit armar_zip uses. A value equal to it would read as the marker, so the comparisons with the
// limit are >=, not >.
constexpr std::uint32_t LLENO_32 = 0xFFFFFFFFu;
constexpr std::uint16_t LLENO_16 = 0xFFFFu;
constexpr std::uint16_t VERSION_SIMPLE = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t NOMBRE_UTF8 = 1u << 11;

// Bytes en little endian, como los quiere el formato.
class Bytes {
 public:
  Bytes& u16(std::uint16_t v) { return poner(v, 2); }
  Bytes& u32(std::uint32_t v) { return poner(v, 4); }
  Bytes& u64(std::uint64_t v) { return poner(v, 8); }
  Bytes& texto(std::string_view t) {
    b_.append(t);
    return *this;
  }
  const std::string& datos() const { return b_; }

 private:
  // Lowest byte first whatever the machine's own order: u32(0x04034b50) comes out as 50 4b 03 04,
  // the "PK" signature.
  Bytes& poner(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  std::string b_;
};

// What agregar learned about one file, kept until cerrar repeats it in the central directory.
struct Entrada {
  std::string nombre;
  std::uint64_t desplazamiento = 0;
  std::uint64_t tamano = 0;
  std::uint32_t crc = 0;
  std::uint16_t hora_dos = 0, fecha_dos = 0;
  std::uint32_t hora_unix = 0;
  bool zip64 = false;  // los tamaños van en el campo extra ZIP64
};

// Hora y fecha DOS (hora local, de a 2 s, desde 1980), como las lee cualquier descompresor.
void hora_dos(std::time_t t, Entrada& e) {
  std::tm h = plataforma::hora_local(t);
  // tm_year counts from 1900, so 80 is 1980. An earlier date would make the shifted year negative;
  // it becomes 1 January 1980, 00:00.
  if (h.tm_year < 80) {
    h = std::tm{};
    h.tm_year = 80;
    h.tm_mday = 1;
  }
  // Seven bits of year, four of month, five of day. 15 March 2024 gives 44 << 9 | 3 << 5 | 15 =
  // 22639; tm_mon starts at 0, hence the + 1.
  e.fecha_dos =
      static_cast<std::uint16_t>(((h.tm_year - 80) << 9) | ((h.tm_mon + 1) << 5) | h.tm_mday);
  // 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 28079, which reads back as 13:45:30.
  e.hora_dos = static_cast<std::uint16_t>((h.tm_hour << 11) | (h.tm_min << 5) | (h.tm_sec / 2));
}

bool es_ascii(std::string_view t) {
  // Without the cast, the bytes of a non-ASCII letter are negative where char is signed, and would
  // pass as ASCII.
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Hora exacta en UTC (campo "UT"), además de la DOS.
std::string extra_hora(const Entrada& e) {
  Bytes b;
  // The length 5 is one flag byte plus four of time; bit 0 of the flag says the modification time
  // is present. datos_de_entradas looks the field up by this same id.
  b.u16(0x5455).u16(5).texto(std::string(1, '\1')).u32(e.hora_unix);
  return b.datos();
}

// Writes the ZIP front to back: agregar once per file, then cerrar, without which there is no
// central directory. Every offset recorded comes from pos_, so appended bytes must go through
// escribir, and corrections to earlier bytes must go straight to f_ and then return to the end.
class Escritor {
 public:
  Escritor(const fs::path& ruta, std::uint64_t limite) : ruta_(ruta), limite_(limite) {
    // Set before open because a standard library may ignore a buffer given to a file that is
    // already open.
    f_.rdbuf()->pubsetbuf(bufer_salida_.data(), static_cast<std::streamsize>(bufer_salida_.size()));
    f_.open(ruta, std::ios::binary | std::ios::trunc);
    if (!f_) fallar("no se pudo crear");
  }

  void agregar(const fs::path& archivo, std::vector<char>& trozo) {
    comprobar_interrupcion();
    Entrada e;
    e.nombre = utf8_de_ruta(archivo.filename());
    std::error_code ec;
    // This size only decides whether the header reserves ZIP64 room. The size recorded is counted
    // from the bytes actually read, so a file that changes but stays under the limit still gets a
    // consistent entry.
    const std::uint64_t previsto = fs::file_size(archivo, ec);
    if (ec) fallar("no se pudo leer " + e.nombre);
    auto hora = fs::last_write_time(archivo, ec);
    if (ec) fallar("no se pudo leer " + e.nombre);
    auto segundos = static_cast<std::time_t>(segundos_epoch(hora));
    hora_dos(segundos, e);
    // The field is written unsigned, so a time before 1970 becomes 0.
    e.hora_unix = static_cast<std::uint32_t>(std::max<std::time_t>(segundos, 0));
    e.desplazamiento = pos_;
    e.zip64 = previsto >= limite_;

    // Cabecera local con CRC y tamaños en cero; se completan al terminar los datos.
    std::string extra;
    // Room for the two 64-bit sizes. It must stay first in the extra field: the correction after
    // the data finds it by its position.
    if (e.zip64) extra = Bytes().u16(0x0001).u16(16).u64(0).u64(0).datos();
    extra += extra_hora(e);
    Bytes h;
    // Thirty fixed bytes, then name and extra. The zero after the flags is the method, stored
    // without compression, which is why both sizes are the same number everywhere.
    h.u32(0x04034b50)
        .u16(e.zip64 ? VERSION_ZIP64 : VERSION_SIMPLE)
        .u16(es_ascii(e.nombre) ? 0 : NOMBRE_UTF8)
        .u16(0)
        .u16(e.hora_dos)
        .u16(e.fecha_dos)
        .u32(0)
        .u32(e.zip64 ? LLENO_32 : 0)
        .u32(e.zip64 ? LLENO_32 : 0)
        .u16(static_cast<std::uint16_t>(e.nombre.size()))
        .u16(static_cast<std::uint16_t>(extra.size()))
        .texto(e.nombre)
        .texto(extra);
    escribir(h.datos());

    std::ifstream entrada(archivo, std::ios::binary);
    if (!entrada) fallar("no se pudo abrir " + e.nombre);
    std::uint32_t crc = 0;
    for (;;) {
      comprobar_interrupcion();
      auto k = entrada.rdbuf()->sgetn(trozo.data(), static_cast<std::streamsize>(trozo.size()));
      if (k <= 0) break;
      // Takes the CRC so far and returns it extended, so the chunks add up to the CRC of the whole
      // file. An empty file never gets here and keeps CRC 0 and size 0.
      crc = libdeflate_crc32(crc, trozo.data(), static_cast<std::size_t>(k));
      escribir(std::string_view(trozo.data(), static_cast<std::size_t>(k)));
      e.tamano += static_cast<std::uint64_t>(k);
    }
    if (entrada.bad()) fallar("no se pudo leer " + e.nombre);
    e.crc = crc;
    // Si creció más allá de lo que admite la cabecera ya escrita, no hay ZIP válido posible.
    if (!e.zip64 && e.tamano >= limite_) fallar(e.nombre + " cambió de tamaño mientras se leía");

    // Completar la cabecera local.
    const std::uint64_t fin = pos_;
    // The CRC sits 14 bytes into the header: 4 of signature and five 16-bit fields. The two sizes
    // follow it, so one write of 12 bytes covers all three.
    f_.seekp(static_cast<std::streamoff>(e.desplazamiento + 14));
    Bytes c;
    c.u32(e.crc);
    if (e.zip64) {
      c.u32(LLENO_32).u32(LLENO_32);
    } else {
      c.u32(static_cast<std::uint32_t>(e.tamano)).u32(static_cast<std::uint32_t>(e.tamano));
    }
    f_.write(c.datos().data(), static_cast<std::streamsize>(c.datos().size()));
    if (e.zip64) {
      // Past the 30 fixed bytes, the name, and the 4 bytes of id and length that open the ZIP64
      // field. With a 10-byte name, the sizes start 44 bytes into the entry.
      f_.seekp(static_cast<std::streamoff>(e.desplazamiento + 30 + e.nombre.size() + 4));
      Bytes t;
      t.u64(e.tamano).u64(e.tamano);
      f_.write(t.datos().data(), static_cast<std::streamsize>(t.datos().size()));
    }
    // Back to the end of the data; otherwise the next header would overwrite this entry.
    f_.seekp(static_cast<std::streamoff>(fin));
    if (!f_) fallar("no se pudo escribir");
    entradas_.push_back(std::move(e));
  }

  void cerrar() {
    const std::uint64_t inicio_cd = pos_;
    for (const auto& e : entradas_) {
      // An entry that reserved ZIP64 room keeps using it here even if the file shrank below the
      // limit, so both headers agree.
      const bool tam64 = e.zip64 || e.tamano >= limite_;
      const bool pos64 = e.desplazamiento >= limite_;
      // Holds only the values that do not fit, sizes before offset; a reader knows which are
      // present by the fields filled with ones. That makes 16 bytes for sizes alone, 8 for the
      // offset alone, 24 for both.
      Bytes z;
      if (tam64) z.u64(e.tamano).u64(e.tamano);
      if (pos64) z.u64(e.desplazamiento);
      std::string extra;
      if (tam64 || pos64)
        extra = Bytes()
                    .u16(0x0001)
                    .u16(static_cast<std::uint16_t>(z.datos().size()))
                    .texto(z.datos())
                    .datos();
      extra += extra_hora(e);
      const bool v64 = tam64 || pos64 || e.zip64;
      Bytes h;
      h.u32(0x02014b50)
          .u16(VERSION_ZIP64)
          .u16(v64 ? VERSION_ZIP64 : VERSION_SIMPLE)
          .u16(es_ascii(e.nombre) ? 0 : NOMBRE_UTF8)
          .u16(0)
          .u16(e.hora_dos)
          .u16(e.fecha_dos)
          .u32(e.crc)
          .u32(tam64 ? LLENO_32 : static_cast<std::uint32_t>(e.tamano))
          .u32(tam64 ? LLENO_32 : static_cast<std::uint32_t>(e.tamano))
          .u16(static_cast<std::uint16_t>(e.nombre.size()))
          .u16(static_cast<std::uint16_t>(extra.size()))
          .u16(0)
          .u16(0)
          .u16(0)
          .u32(0)
          .u32(pos64 ? LLENO_32 : static_cast<std::uint32_t>(e.desplazamiento))
          .texto(e.nombre)
          .texto(extra);
      escribir(h.datos());
    }
    // Taken before the end records are written, since they are not part of the directory's size.
    const std::uint64_t tamano_cd = pos_ - inicio_cd;
    const std::uint64_t n = entradas_.size();
    // The entry count has only 16 bits, so 65535 small files already need ZIP64. A smaller test
    // limit lowers that threshold too: with 100, it starts at 100 entries.
    const bool fin64 = n >= std::min<std::uint64_t>(LLENO_16, limite_) || inicio_cd >= limite_ ||
                       tamano_cd >= limite_;
    Bytes fin;
    if (fin64) {
      const std::uint64_t inicio_fin64 = pos_;
      // 44 is what follows the length field itself: 12 bytes of versions and disk numbers plus
      // four 64-bit values.
      fin.u32(0x06064b50).u64(44).u16(VERSION_ZIP64).u16(VERSION_ZIP64).u32(0).u32(0);
      fin.u64(n).u64(n).u64(tamano_cd).u64(inicio_cd);
      // The locator: it gives the position of the ZIP64 record, which readers reach by going
      // backwards from the end of the file.
      fin.u32(0x07064b50).u32(0).u64(inicio_fin64).u32(1);
    }
    // Cada campo que no cabe va lleno de unos y su valor queda en el registro ZIP64.
    const bool n64 = n >= std::min<std::uint64_t>(LLENO_16, limite_);
    fin.u32(0x06054b50).u16(0).u16(0);
    fin.u16(n64 ? LLENO_16 : static_cast<std::uint16_t>(n));
    fin.u16(n64 ? LLENO_16 : static_cast<std::uint16_t>(n));
    fin.u32(tamano_cd >= limite_ ? LLENO_32 : static_cast<std::uint32_t>(tamano_cd));
    fin.u32(inicio_cd >= limite_ ? LLENO_32 : static_cast<std::uint32_t>(inicio_cd));
    fin.u16(0);
    escribir(fin.datos());
    // Closing writes out what is still in the buffer, so a full disk may only show up here; hence
    // the check afterwards.
    f_.close();
    if (!f_) fallar("no se pudo escribir");
  }

 private:
  void escribir(std::string_view d) {
    f_.write(d.data(), static_cast<std::streamsize>(d.size()));
    if (!f_) fallar("no se pudo escribir");
    pos_ += d.size();
  }

  [[noreturn]] void fallar(const std::string& que) {
    throw std::runtime_error("no se pudo armar el ZIP " + utf8_de_ruta(ruta_.filename()) + ": " +
                             que);
  }

  fs::path ruta_;
  std::uint64_t limite_;
  // Declared before f_ so that it is destroyed after it: the stream may still use this buffer
  // while closing.
  std::array<char, 1 << 16> bufer_salida_{};
  std::ofstream f_;
  std::uint64_t pos_ = 0;
  std::vector<Entrada> entradas_;
};

// Restos de intentos cortados por un apagón (".<clave>.zip.<pid>-<n>.tmp"). Ningún otro proceso
// arma el ZIP de este estudio a la vez.
void borrar_temporales_viejos(const fs::path& destino) {
  // The dot after the full name keeps the temporaries of a study whose key merely starts the same
  // way from matching.
  std::string prefijo = "." + utf8_de_ruta(destino.filename()) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(destino.parent_path(), ec), fin; !ec && it != fin;
       it.increment(ec)) {
    std::string nombre = utf8_de_ruta(it->path().filename());
    if (nombre.rfind(prefijo, 0) == 0 && termina_en(nombre, ".tmp")) {
      std::error_code e2;
      fs::remove(it->path(), e2);
    }
  }
}

}  // namespace

void armar_zip_con_limite(const std::vector<fs::path>& archivos, const fs::path& destino,
                          std::uint64_t limite_32) {
  comprobar_interrupcion();
  std::vector<fs::path> ordenados = archivos;
  // Compares names without their folder, as they appear in the ZIP; files with equal names keep
  // the order given.
  std::stable_sort(ordenados.begin(), ordenados.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename() < b.filename();
  });

  // Goes before the new temporary exists, because that one would match the same pattern.
  borrar_temporales_viejos(destino);
  const fs::path temporal = nombre_temporal(destino);
  try {
    {
      // Lives in its own block so that, on an exception, the file is closed before the catch
      // removes it; Windows refuses to delete a file held open this way.
      Escritor z(temporal, limite_32);
      std::vector<char> trozo(TROZO);
      for (const auto& a : ordenados) z.agregar(a, trozo);
      z.cerrar();
    }
    // Volcado antes del nombre final: un apagón nunca deja con ese nombre un ZIP con bloques sin
    // escribir, que el próximo intento tomaría por bueno.
    if (!plataforma::sincronizar_archivo(temporal))
      throw std::runtime_error("no se pudo volcar a disco el ZIP " +
                               utf8_de_ruta(destino.filename()));
    // Un antivirus suele mirar el ZIP recién escrito: el renombrado lo espera unos segundos.
    if (const std::error_code ec = renombrar_con_reintentos(temporal, destino))
      throw std::runtime_error("no se pudo renombrar el ZIP " + utf8_de_ruta(destino.filename()) +
                               ": " + ec.message());
  } catch (...) {
    std::error_code ec;
    // With an error code, a failed removal does not replace the exception being rethrown,
    // Interrumpido included.
    fs::remove(temporal, ec);
    throw;
  }
  // The new name belongs to the folder, not to the file, so it needs its own flush. A destination
  // without a folder means the current one.
  plataforma::sincronizar_carpeta(destino.parent_path().empty() ? fs::path(".")
                                                                : destino.parent_path());
}

void armar_zip(const std::vector<fs::path>& archivos, const fs::path& destino) {
  armar_zip_con_limite(archivos, destino, LLENO_32);
}

std::vector<std::string> entradas_de_zip(const fs::path& zip) {
  int codigo = 0;
  zip_t* za = zip_open(utf8_de_ruta(zip).c_str(), ZIP_RDONLY, &codigo);
  if (za == nullptr)
    throw std::runtime_error("no se pudo leer el ZIP " + utf8_de_ruta(zip.filename()));
  std::unique_ptr<zip_t, void (*)(zip_t*)> cerrar(za, [](zip_t* z) { zip_discard(z); });
  std::vector<std::string> r;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw gives the name's bytes as stored, without libzip guessing an encoding. An entry without
    // a name is left out here, while datos_de_entradas throws.
    const char* nombre = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (nombre != nullptr) r.emplace_back(nombre);
  }
  return r;
}

// Matches the CRC agregar records because both start at 0 and chain the same function; the
// different chunk size does not alter the result.
std::uint32_t crc_de_archivo(const fs::path& archivo) {
  std::ifstream f(archivo, std::ios::binary);
  if (!f) throw std::runtime_error("no se pudo abrir " + utf8_de_ruta(archivo.filename()));
  std::vector<char> trozo(1 << 20);
  std::uint32_t crc = 0;
  for (;;) {
    auto k = f.rdbuf()->sgetn(trozo.data(), static_cast<std::streamsize>(trozo.size()));
    if (k <= 0) break;
    crc = libdeflate_crc32(crc, trozo.data(), static_cast<std::size_t>(k));
  }
  if (f.bad()) throw std::runtime_error("no se pudo leer " + utf8_de_ruta(archivo.filename()));
  return crc;
}

std::vector<EntradaDeZip> datos_de_entradas(const fs::path& zip) {
  int codigo = 0;
  zip_t* za = zip_open(utf8_de_ruta(zip).c_str(), ZIP_RDONLY, &codigo);
  if (za == nullptr)
    throw std::runtime_error("no se pudo leer el ZIP " + utf8_de_ruta(zip.filename()));
  std::unique_ptr<zip_t, void (*)(zip_t*)> cerrar(za, [](zip_t* z) { zip_discard(z); });
  std::vector<EntradaDeZip> r;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, k, ZIP_FL_ENC_RAW, &st) != 0 || st.name == nullptr)
      throw std::runtime_error("no se pudo leer el ZIP " + utf8_de_ruta(zip.filename()));
    EntradaDeZip e;
    e.nombre = st.name;
    // The valid bits tell which fields libzip filled in; one that is absent stays at 0.
    e.tamano = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    e.crc = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
    e.hora = (st.valid & ZIP_STAT_MTIME) != 0 ? static_cast<std::int64_t>(st.mtime) : 0;
    // La hora DOS es local y de a 2 s; la del campo "UT" es la exacta, en UTC.
    zip_uint16_t largo = 0;
    const zip_uint8_t* ut =
        zip_file_extra_field_get_by_id(za, k, 0x5455, 0, &largo, ZIP_FL_CENTRAL);
    // Replaces the DOS time when the flag byte and four time bytes are there. The bytes 01 00 F1
    // 53 65 give 0x6553F100, that is 1700000000. Each byte is widened to unsigned first, since
    // shifting a high byte by 24 as an int would overflow.
    if (ut != nullptr && largo >= 5 && (ut[0] & 1) != 0)
      e.hora = static_cast<std::int64_t>(
          static_cast<std::uint32_t>(ut[1]) | static_cast<std::uint32_t>(ut[2]) << 8 |
          static_cast<std::uint32_t>(ut[3]) << 16 | static_cast<std::uint32_t>(ut[4]) << 24);
    r.push_back(std::move(e));
  }
  return r;
}

}  // namespace zure
