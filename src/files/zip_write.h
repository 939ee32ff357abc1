// zip_write.h: a ZIP archive written front to back, with one entry streamed as raw-deflate
// blocks made in parallel (the pigz layout), ZIP64 where sizes or offsets need it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// One piece of a streamed entry, deflated on its own: a raw-deflate stream that ends on a sync
// flush (or, for the entry's last piece, a finished stream), so pieces simply concatenate.
struct DeflatedPiece {
  std::string bytes;
  std::uint32_t crc = 0;        // CRC-32 of the raw text
  std::uint64_t raw_size = 0;
};

// Deflates `text` on the calling thread; thread-safe. Throws Error when zlib runs out of memory.
DeflatedPiece deflate_piece(std::string_view text, bool last);

// The central record of a streamed entry carries, in an extra field of this id, where its
// independently deflated pieces lie, so a reader may inflate them on several cores:
//   u32 groups, then per group u64 compressed bytes, u64 raw bytes
// Group 0 is the first piece and the last group the last piece; the groups between join
// consecutive pieces (at most max_piece_groups groups in all, to fit an extra field).
inline constexpr std::uint16_t piece_index_id = 0x6B4B;
inline constexpr std::size_t max_piece_groups = 2000;

class ZipWriter {
 public:
  // Creates (or truncates) `path`; `name` is the file as messages should name it. Throws Error
  // with the system's reason when the file cannot be created.
  ZipWriter(const std::filesystem::path& path, std::string name);
  ~ZipWriter();  // closes the file if close() was not reached; never throws
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A whole small entry, deflated here.
  void add(const std::string& entry, std::string_view data);
  // A streamed entry: begin, any number of pieces (the last one made with last = true), end.
  void begin(const std::string& entry);
  void append(const DeflatedPiece& piece);
  void end();
  // Writes the central directory and closes the file. Throws Error with the system's reason.
  void close();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, raw = 0, offset = 0;
    bool zip64 = false;     // its central record needs a ZIP64 extra field
    bool streamed = false;  // sizes in a ZIP64 data descriptor after the data
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // compressed, raw; streamed only
  };
  static std::string piece_index(const Entry& e);
  void write(const void* data, std::size_t size);
  [[noreturn]] void fail(int error_number);

  std::string name_;
  std::FILE* file_ = nullptr;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool streaming_ = false;
};

}  // namespace kestrova
