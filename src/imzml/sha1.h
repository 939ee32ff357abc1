// sha1.h: incremental SHA-1, for the ibd checksum the imzML writer records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova {

class Sha1 {
 public:
  void update(const unsigned char* data, std::size_t size);
  // 40 lower-case hex digits; the object is spent afterwards.
  std::string hex_digest();

 private:
  void block(const unsigned char* p);
  std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace kestrova
