// little_endian.h: the .ibd's byte order, read and written the same way on any host.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace kestrova {

template <class T>
using UnsignedOfSize = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// REQUIRES: `bytes` holds sizeof(T) bytes, least significant first.
template <class T>
T load_little_endian(const unsigned char* bytes) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  UnsignedOfSize<T> u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    u |= static_cast<UnsignedOfSize<T>>(bytes[i]) << (8 * i);
  return std::bit_cast<T>(u);
}

// Writes sizeof(T) bytes, least significant first.
template <class T>
void store_little_endian(T value, unsigned char* out) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  const auto u = std::bit_cast<UnsignedOfSize<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(u >> (8 * i));
}

}  // namespace kestrova
