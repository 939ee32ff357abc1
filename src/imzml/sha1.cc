// sha1.cc: FIPS 180-4 SHA-1 over 64-byte blocks.
#include "sha1.h"

#include <bit>
#include <cstring>

#include "kestrova/core/text.h"

namespace kestrova {

// Hashes a byte stream in 64-byte blocks: update() carries a partial block in buffer_ between
// calls, block() folds each full one into h_, and hex_digest() pads through update() itself, so it
// must come last, and once.
void Sha1::block(const unsigned char* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 |
           std::uint32_t(p[4 * i + 2]) << 8 | std::uint32_t(p[4 * i + 3]);
  for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
    else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else f = b ^ c ^ d, k = 0xCA62C1D6;
    const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void Sha1::update(const unsigned char* data, std::size_t size) {
  total_bytes_ += size;
  if (buffered_ > 0) {
    const std::size_t take = std::min(size, 64 - buffered_);
    std::memcpy(buffer_.data() + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    if (buffered_ < 64) return;
    block(buffer_.data());
    buffered_ = 0;
  }
  for (; size >= 64; data += 64, size -= 64) block(data);
  // buffer_ holds nothing pending here, so the tail of under 64 bytes goes to its front.
  std::memcpy(buffer_.data(), data, size);
  buffered_ = size;
}

std::string Sha1::hex_digest() {
  // Taken before padding, because update() adds the padding to total_bytes_ too.
  const std::uint64_t bits = total_bytes_ * 8;
  const unsigned char pad = 0x80;
  update(&pad, 1);
  // Zeros run up to byte 56, leaving eight for the length: 52 zeros after a 3-byte message; with
  // 60 bytes buffered, they first complete another block.
  const unsigned char zero = 0;
  while (buffered_ != 56) update(&zero, 1);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  // Fills the block exactly, so update() hashes it and h_ is final below.
  update(length, 8);
  unsigned char digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
  return hex_text(digest);
}

}  // namespace kestrova
