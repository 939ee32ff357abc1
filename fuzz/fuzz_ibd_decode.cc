// fuzz_ibd_decode.cc: one array's bytes decoded for each data type, raw and as zlib. The first
// bytes choose the type, the compression and the declared length.
#include <cstring>
#include <span>

#include "kestrova/core/error.h"
#include "kestrova/imzml/imzml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  if (size < 5) return 0;
  ArrayLocation where;
  where.type = static_cast<DataType>(data[0] % 4);
  where.compression = (data[0] & 4) ? Compression::zlib : Compression::none;
  std::uint32_t length = 0;
  std::memcpy(&length, data + 1, 4);
  // Mostly plausible lengths, now and then absurd ones.
  where.length = (data[0] & 8) ? length : length % 4096;
  const std::span<const unsigned char> bytes(data + 5, size - 5);
  where.encoded_bytes = bytes.size();
  try {
    const NumericArray a = decode_array(bytes, where, "fuzz");
    if (a.size() != where.length) __builtin_trap();
  } catch (const Error&) {
  }
  return 0;
}
