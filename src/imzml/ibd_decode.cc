// ibd_decode.cc: turns the bytes of one .ibd array into typed values (raw or one zlib stream).
#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

#include <zlib.h>

#include "array_memory.h"
#include "kestrova/core/error.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/imzml/imzml_reader.h"
#include "little_endian.h"

namespace kestrova {

namespace {

// Turns the stored bytes of one array into a vector of typed numbers. The declared length is first
// tested against the bytes at hand, then against the memory limit, and only then is memory taken.
// Raw data is converted directly; compressed data is first inflated to exactly the declared size.
// The only state shared between calls is this atomic override, where 0 means that the system is
// asked instead.
std::atomic<std::uint64_t> memory_limit_override{0};

}  // namespace

std::uint64_t array_memory_limit() {
  if (const std::uint64_t fixed = memory_limit_override.load()) return fixed;
  return available_memory_bytes();
}

void set_array_memory_limit(std::uint64_t bytes) { memory_limit_override.store(bytes); }

bool array_memory_suffices(std::uint64_t bytes) {
  // Asking the system is far dearer than reading a small array; below this size a failure is
  // left to bad_alloc, which the reader turns into a message too.
  constexpr std::uint64_t worth_asking = 64u << 20;
  // A set override applies to small arrays too: with a limit of 1000, an array of 4096 bytes is
  // refused, although it is far below 64 MiB.
  if (memory_limit_override.load() == 0 && bytes < worth_asking) return true;
  const std::uint64_t limit = array_memory_limit();
  // An array of exactly the limit still passes.
  return limit == 0 || bytes <= limit;
}

void check_array_memory(std::uint64_t bytes, const std::string& what) {
  if (array_memory_suffices(bytes)) return;
  throw Error(what + " needs " + format_bytes(static_cast<double>(bytes)) +
              " of memory, more than the " +
              format_bytes(static_cast<double>(array_memory_limit())) + " available");
}

namespace {

// Deflate cannot compress by more than about 1032:1; a declared length beyond that is a lie
// and must not decide how much memory is allocated.
constexpr std::uint64_t max_inflate_ratio = 1100;

template <class T>
NumericArray typed_values(const unsigned char* bytes, std::size_t length) {
  std::vector<T> values(length);
  for (std::size_t i = 0; i < length; ++i)
    values[i] = load_little_endian<T>(bytes + i * sizeof(T));
  return NumericArray(std::move(values));
}

// Checks no bounds: the caller must supply length times the element size in bytes, so
// data_type_size has to agree with the type chosen in each case. A value outside the four cases
// gives an empty array.
NumericArray from_raw(const unsigned char* bytes, std::size_t length, DataType type) {
  switch (type) {
    case DataType::f32: return typed_values<float>(bytes, length);
    case DataType::f64: return typed_values<double>(bytes, length);
    case DataType::i32: return typed_values<std::int32_t>(bytes, length);
    case DataType::i64: return typed_values<std::int64_t>(bytes, length);
  }
  return {};
}

std::vector<unsigned char> inflate_exactly(std::span<const unsigned char> in, std::size_t out_size,
                                           const std::string& what) {
  // Allocated before inflateInit, so a bad_alloc here leaves no zlib state behind.
  std::vector<unsigned char> out(out_size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw Error(what + ": cannot start zlib");
  std::size_t in_pos = 0, out_pos = 0;
  int rc = Z_OK;
  unsigned char overflow_probe = 0;
  // Feed and drain in pieces, since zlib counts in 32-bit units.
  while (rc == Z_OK) {
    const auto in_chunk = static_cast<uInt>(std::min<std::size_t>(in.size() - in_pos, 1u << 30));
    z.next_in = const_cast<Bytef*>(in.data() + in_pos);
    z.avail_in = in_chunk;
    // With the output full, zlib may still have to read the end of the stream and its checksum.
    // The one-byte probe gives it room to do so, and a byte landing there proves the data too
    // long. When out_size is 0 the probe serves from the first round.
    const bool full = out_pos == out_size;
    const auto out_chunk = static_cast<uInt>(std::min<std::size_t>(out_size - out_pos, 1u << 30));
    z.next_out = full ? &overflow_probe : out.data() + out_pos;
    z.avail_out = full ? 1 : out_chunk;
    const uInt out_before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    in_pos += in_chunk - z.avail_in;
    const std::size_t produced = out_before - z.avail_out;
    if (full && produced > 0) {
      inflateEnd(&z);
      throw Error(what + ": the zlib data holds more than the declared " +
                  std::to_string(out_size) + " bytes");
    }
    out_pos += full ? 0 : produced;
    // Z_BUF_ERROR only means that this call made no progress. With input left, the loop goes on
    // with fresh buffers; with none left, the code stays in rc and is reported below as cut off.
    if (rc == Z_BUF_ERROR && in_pos == in.size()) break;  // input ended before the stream did
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    throw Error(what + ": the zlib data is damaged or cut off" +
                (z.msg ? std::string(" (") + z.msg + ")" : std::string()));
  // Only too little output can get here, since too much has already thrown inside the loop.
  if (out_pos != out_size)
    throw Error(what + ": the zlib data holds " + std::to_string(out_pos) +
                " bytes, not the declared " + std::to_string(out_size));
  return out;
}

}  // namespace

NumericArray decode_array(std::span<const unsigned char> bytes, const ArrayLocation& where,
                          const std::string& what) {
  const std::uint64_t elem = data_type_size(where.type);
  // The largest length whose byte count fits 64 bits; for 8-byte elements it is 2^61 - 1.
  const std::uint64_t max_length = std::numeric_limits<std::uint64_t>::max() / elem;
  if (where.compression == Compression::none) {
    // Dividing avoids a product that could wrap. For 8-byte elements, 100 bytes hold 100 / 8 = 12
    // values, so 13 are refused and the 4 spare bytes are ignored. Past this test, length * elem
    // is at most bytes.size().
    if (where.length > bytes.size() / elem)
      throw Error(what + ": its declared length of " + std::to_string(where.length) +
                  " values needs " +
                  (where.length > max_length ? std::string("more") : std::to_string(where.length * elem)) +
                  " bytes, but only " + std::to_string(bytes.size()) + " hold it");
    check_array_memory(where.length * elem, what);
    try {
      return from_raw(bytes.data(), static_cast<std::size_t>(where.length), where.type);
    } catch (const std::bad_alloc&) {
      throw Error(what + " (" + std::to_string(where.length) + " values) needs " +
                  format_bytes(static_cast<double>(where.length * elem)) +
                  " of memory, which could not be had");
    }
  }
  // The first test must come first, as it keeps the product in the second from wrapping. Ten
  // compressed bytes allow 10 * 1100 + 64 = 11064 bytes, so 1383 values of 8 bytes pass and 1384
  // do not.
  if (where.length > max_length ||
      where.length * elem > static_cast<std::uint64_t>(bytes.size()) * max_inflate_ratio + 64)
    throw Error(what + ": its declared length of " + std::to_string(where.length) +
                " values cannot come from " + std::to_string(bytes.size()) + " compressed bytes");
  // The inflated bytes and the values made from them are held at once.
  check_array_memory(where.length * elem * 2, what + " (" + std::to_string(where.length) +
                                                  " values, zlib-compressed in " +
                                                  std::to_string(bytes.size()) + " bytes)");
  // Covers both allocations, the inflated bytes and the typed values; memory can still run out
  // after the check above has passed.
  try {
    const std::vector<unsigned char> raw =
        inflate_exactly(bytes, static_cast<std::size_t>(where.length * elem), what);
    return from_raw(raw.data(), static_cast<std::size_t>(where.length), where.type);
  } catch (const std::bad_alloc&) {
    throw Error(what + " (" + std::to_string(where.length) + " values) needs " +
                format_bytes(static_cast<double>(where.length * elem * 2)) +
                " of memory, which could not be had");
  }
}

}  // namespace kestrova
