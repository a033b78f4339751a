/*
 * Builds a ZIP archive in memory and writes it out in one go. Each entry is compressed as raw
 * deflate while its CRC-32 is accumulated; its local header and data go to one buffer and its
 * directory record to a second. The second buffer is appended after the last entry, followed by
 * the closing record. Offsets come from the first buffer's current size, so the order of the
 * appends is part of the format.
 */
#include "comun/zip_a_mano.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace prueba {

std::string deflate_crudo(const std::string& comienzo, std::uint64_t ceros, std::uint32_t& crc) {
  z_stream z{};
  // Negative window bits make zlib emit raw deflate, which is what ZIP method 8 stores; a zlib
  // header here would make the entry unreadable.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string comprimido;
  std::vector<unsigned char> salida(1 << 20);
  uLong c = crc32(0, nullptr, 0);
  const std::string un_mib(1 << 20, '\0');
  auto comprimir = [&](const char* datos, std::size_t n, int fin) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos));
    z.avail_in = static_cast<uInt>(n);
    // Con un puntero nulo crc32 devuelve el valor inicial, no el acumulado.
    if (n > 0) c = crc32(c, reinterpret_cast<const Bytef*>(datos), static_cast<uInt>(n));
    // A full output buffer means deflate may hold more, so it runs again until space is left over.
    // Z_BUF_ERROR only means no progress, as with an empty comienzo, and doesn't throw.
    do {
      z.next_out = salida.data();
      z.avail_out = static_cast<uInt>(salida.size());
      if (deflate(&z, fin) == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      comprimido.append(reinterpret_cast<char*>(salida.data()), salida.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  comprimir(comienzo.data(), comienzo.size(), Z_NO_FLUSH);
  for (std::uint64_t resta = ceros; resta > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(resta, un_mib.size()));
    // The same block is fed repeatedly: 2.5 MiB of zeros takes calls of 1, 1 and 0.5 MiB.
    comprimir(un_mib.data(), n, Z_NO_FLUSH);
    resta -= n;
  }
  comprimir(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  crc = static_cast<std::uint32_t>(c);
  return comprimido;
}

std::string zip_a_mano(const std::filesystem::path& destino,
                       const std::vector<EntradaCruda>& entradas) {
  // Low byte first, as ZIP requires: 0x04034b50 comes out as 50 4B 03 04.
  auto u16 = [](std::string& b, std::uint32_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& b, std::uint32_t v) {
    u16(b, v & 0xFFFF);
    u16(b, v >> 16);
  };
  auto u64 = [&](std::string& b, std::uint64_t v) {
    u32(b, static_cast<std::uint32_t>(v));
    u32(b, static_cast<std::uint32_t>(v >> 32));
  };
  std::string zip, central;
  for (const auto& e : entradas) {
    std::uint32_t crc = 0;
    const std::string comprimido = deflate_crudo(e.comienzo, e.ceros, crc);
    const std::uint64_t real = e.comienzo.size() + e.ceros;
    // Only the stated size can differ; the CRC and compressed size still describe the real data.
    const std::uint64_t tam = e.declarado.value_or(real);

    std::string extra;
    if (e.zip64) {
      u16(extra, 0x0001);
      u16(extra, 16);
      u64(extra, tam);
      u64(extra, comprimido.size());
    }
    auto cabecera = [&](std::string& b, bool es_central, std::uint32_t posicion) {
      u32(b, es_central ? 0x02014b50 : 0x04034b50);
      if (es_central) u16(b, 45);
      u16(b, 45);      // versión necesaria
      u16(b, 0x0800);  // nombre en UTF-8
      u16(b, 8);       // deflate
      u16(b, 0);       // hora
      u16(b, 0x21);    // 1980-01-01
      u32(b, static_cast<std::uint32_t>(crc));
      u32(b, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(comprimido.size()));
      u32(b, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(tam));
      u16(b, static_cast<std::uint32_t>(e.nombre.size()));
      u16(b, static_cast<std::uint32_t>(extra.size()));
      if (es_central) {
        u16(b, 0);  // comentario
        u16(b, 0);  // disco
        u16(b, 0);  // atributos internos
        u32(b, 0);  // atributos externos
        u32(b, posicion);
      }
      b += e.nombre;
      b += extra;
    };
    // Must be read before the local header is appended. With a one-letter name, no extra field and
    // 100 compressed bytes, the next entry starts at 30 + 1 + 100 = 131.
    auto posicion = static_cast<std::uint32_t>(zip.size());
    cabecera(zip, false, posicion);
    zip += comprimido;
    cabecera(central, true, posicion);
  }
  auto inicio_central = static_cast<std::uint32_t>(zip.size());
  zip += central;
  u32(zip, 0x06054b50);
  u16(zip, 0);
  u16(zip, 0);
  u16(zip, static_cast<std::uint32_t>(entradas.size()));
  u16(zip, static_cast<std::uint32_t>(entradas.size()));
  u32(zip, static_cast<std::uint32_t>(central.size()));
  u32(zip, inicio_central);
  u16(zip, 0);
  if (destino.has_parent_path()) std::filesystem::create_directories(destino.parent_path());
  std::ofstream f(destino, std::ios::binary | std::ios::trunc);
  f.write(zip.data(), static_cast<std::streamsize>(zip.size()));
  // A failed open or write leaves the stream in error, so this single check after flushing covers
  // both.
  if (!f.flush()) throw std::runtime_error("no se pudo escribir " + destino.string());
  return zip;
}

}  // namespace prueba
