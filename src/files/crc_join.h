// crc_join.h: the CRC-32 of two pieces joined, from each piece's CRC and the second's length, for
// any length on every platform (zlib's own length type is 32 bits wide on Windows).
#pragma once

#include <cstdint>

#include <zlib.h>

namespace kestrova {

// crc32_combine(a, b, n) is the CRC of a's bytes shifted past n bytes, xor b; the shift is linear
// and composes, so a length beyond zlib's length type is shifted in steps with b = 0.
inline std::uint32_t crc32_join(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) {
  constexpr std::uint64_t step = std::uint64_t{1} << 30;
  uLong crc = a;
  for (; b_length > step; b_length -= step) crc = crc32_combine(crc, 0, static_cast<z_off_t>(step));
  return static_cast<std::uint32_t>(crc32_combine(crc, b, static_cast<z_off_t>(b_length)));
}

}  // namespace kestrova
