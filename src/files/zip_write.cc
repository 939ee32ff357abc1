// zip_write.cc: ZIP local headers, data descriptors and the central directory, little-endian.
#include "zip_write.h"

#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "crc_join.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"

namespace kestrova {

namespace {

// Builds a ZIP archive in one forward pass, never seeking back to fill in a header. Deflating a
// piece touches no writer state, so it can run on several threads while one caller hands the
// results over in file order. Records are assembled in Bytes and sent through write, whose running
// count gives each entry its offset. From begin to end the streamed entry must stay the last of
// entries_, so no add may come between them. The directory is written from entries_ by close;
// without it the archive is incomplete.
constexpr std::uint32_t max32 = 0xFFFFFFFFu;
constexpr std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01: reproducible files

// Integers are split by shifts, lowest byte first, so the result does not depend on the host's
// byte order: u16(0x0102) appends 02, then 01.
class Bytes {
 public:
  Bytes& u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& text(std::string_view t) {
    s_ += t;
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

}  // namespace

DeflatedPiece deflate_piece(std::string_view text, bool last) {
  DeflatedPiece out;
  out.raw_size = text.size();
  out.crc = static_cast<std::uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  z_stream z{};
  // Level 1: the sheet's XML is repetitive enough that faster levels lose little size.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("out of memory while compressing a workbook");
  out.bytes.resize(deflateBound(&z, static_cast<uLong>(text.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  z.avail_out = static_cast<uInt>(out.bytes.size());
  // Fed in slices: avail_in is 32 bits wide.
  std::size_t left = text.size();
  int status = Z_OK;
  do {
    const std::size_t slice = std::min<std::size_t>(left, 1u << 30);
    z.avail_in = static_cast<uInt>(slice);
    left -= slice;
    // Only the last slice flushes: 2.5 GiB goes in as 1, 1 and 0.5 GiB, and the first two use
    // Z_NO_FLUSH. A sync flush ends on a byte boundary, which lets the next piece follow directly.
    // Empty text still makes one pass, so an empty last piece is a valid finished stream.
    const int flush = left ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    status = deflate(&z, flush);
  } while (left && status == Z_OK);
  // A finished stream reports Z_STREAM_END, a sync-flushed one stays at Z_OK with its input used
  // up. The throw waits until deflateEnd has released zlib's state.
  const bool done = last ? status == Z_STREAM_END : status == Z_OK && z.avail_in == 0;
  out.bytes.resize(z.total_out);
  deflateEnd(&z);
  if (!done) throw Error("out of memory while compressing a workbook");
  return out;
}

ZipWriter::ZipWriter(const std::filesystem::path& path, std::string name) : name_(std::move(name)) {
  errno = 0;
  file_ = open_file_for_writing(path);
  if (!file_) fail(errno);
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

ZipWriter::~ZipWriter() {
  if (file_) std::fclose(file_);
}

// The error number is passed in because fclose may change errno. Clearing file_ keeps the
// destructor from closing it again and makes later writes fail at once.
void ZipWriter::fail(int error_number) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  throw Error("cannot write " + name_ + ": " +
              (error_number ? std::strerror(error_number) : "the file cannot be written"));
}

void ZipWriter::write(const void* data, std::size_t size) {
  if (!file_) fail(0);
  errno = 0;
  if (size && std::fwrite(data, 1, size, file_) != size) fail(errno);
  offset_ += size;
}

void ZipWriter::add(const std::string& entry, std::string_view data) {
  // Compressing first makes the CRC and sizes known before the header is written, so no data
  // descriptor is needed.
  const DeflatedPiece d = deflate_piece(data, true);
  Entry e{entry, d.crc, d.bytes.size(), d.raw_size, offset_, false, false, {}};
  e.zip64 = e.offset >= max32;  // only the central record needs ZIP64 then
  Bytes h;
  h.u32(0x04034b50).u16(20).u16(1 << 11).u16(8).u16(0).u16(dos_date).u32(e.crc)
      .u32(static_cast<std::uint32_t>(e.compressed)).u32(static_cast<std::uint32_t>(e.raw))
      .u16(static_cast<std::uint16_t>(entry.size())).u16(0).text(entry);
  write(h.str().data(), h.str().size());
  write(d.bytes.data(), d.bytes.size());
  entries_.push_back(std::move(e));
}

void ZipWriter::begin(const std::string& entry) {
  // Sizes follow the data in a ZIP64 descriptor; the local header's extra field holds zeros.
  Entry e{entry, 0, 0, 0, offset_, true, true, {}};
  Bytes h;
  // Bit 3 announces the descriptor, and max32 in both sizes sends readers to ZIP64. The 20 is the
  // extra field's length: 2 bytes of id, 2 of size and two 8-byte zeros.
  h.u32(0x04034b50).u16(45).u16((1 << 3) | (1 << 11)).u16(8).u16(0).u16(dos_date).u32(0)
      .u32(max32).u32(max32).u16(static_cast<std::uint16_t>(entry.size())).u16(20).text(entry)
      .u16(0x0001).u16(16).u64(0).u64(0);
  write(h.str().data(), h.str().size());
  entries_.push_back(std::move(e));
  streaming_ = true;
}

void ZipWriter::append(const DeflatedPiece& piece) {
  Entry& e = entries_.back();
  // Until raw bytes have been counted, the piece's own CRC stands. Afterwards the join needs the
  // length of the newer piece: 100 bytes followed by 50 are joined with 50.
  e.crc = e.raw == 0 ? piece.crc
                     : crc32_join(e.crc, piece.crc, piece.raw_size);
  e.raw += piece.raw_size;
  e.compressed += piece.bytes.size();
  e.pieces.emplace_back(piece.bytes.size(), piece.raw_size);
  write(piece.bytes.data(), piece.bytes.size());
}

void ZipWriter::end() {
  Entry& e = entries_.back();
  Bytes d;
  d.u32(0x08074b50).u32(e.crc).u64(e.compressed).u64(e.raw);
  write(d.str().data(), d.str().size());
  // The central record needs ZIP64 only for what does not fit 32 bits (readers such as
  // LibreOffice refuse an extra field that holds sizes which do fit).
  e.zip64 = e.raw >= max32 || e.compressed >= max32 || e.offset >= max32;
  streaming_ = false;
}

std::string ZipWriter::piece_index(const Entry& e) {
  const std::size_t n = e.pieces.size();
  if (n < 3) return {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> groups = {e.pieces.front()};
  // Rounds up so that the middle pieces fill at most 1998 groups. For 5000 pieces, middle is 4998
  // and per_group is 6995 / 1998 = 3, giving 1666 groups, or 1668 with the first and last. Even
  // 2000 groups take 4 + 2000 * 16 = 32004 bytes, which fits a 16-bit length.
  const std::size_t middle = n - 2, per_group = (middle + max_piece_groups - 3) / (max_piece_groups - 2);
  for (std::size_t i = 1; i + 1 < n; i += per_group) {
    std::pair<std::uint64_t, std::uint64_t> g{0, 0};
    for (std::size_t k = i; k < std::min(n - 1, i + per_group); ++k) {
      g.first += e.pieces[k].first;
      g.second += e.pieces[k].second;
    }
    groups.push_back(g);
  }
  groups.push_back(e.pieces.back());
  Bytes b;
  b.u32(static_cast<std::uint32_t>(groups.size()));
  for (const auto& [compressed, raw] : groups) b.u64(compressed).u64(raw);
  return b.str();
}

void ZipWriter::close() {
  const std::uint64_t directory_offset = offset_;
  for (const Entry& e : entries_) {
    Bytes extra;
    // Both sizes move to the extra field if either is too large, in the order ZIP64 fixes: raw,
    // compressed, offset. With 5 GiB raw, 1 GiB compressed and offset 100, it holds 16 bytes and
    // the offset stays in its 32-bit field.
    const bool big_sizes = e.raw >= max32 || e.compressed >= max32;
    if (big_sizes) extra.u64(e.raw).u64(e.compressed);
    if (e.offset >= max32) extra.u64(e.offset);
    std::string extras;
    if (!extra.str().empty())
      extras = Bytes().u16(0x0001).u16(static_cast<std::uint16_t>(extra.str().size())).text(extra.str()).str();
    if (e.streamed)
      if (const std::string index = piece_index(e); !index.empty())
        extras += Bytes().u16(piece_index_id).u16(static_cast<std::uint16_t>(index.size())).text(index).str();
    Bytes c;
    c.u32(0x02014b50).u16(45).u16(e.zip64 || e.streamed ? 45 : 20)
        .u16(static_cast<std::uint16_t>((e.streamed ? 1 << 3 : 0) | (1 << 11)))
        .u16(8).u16(0).u16(dos_date).u32(e.crc)
        .u32(big_sizes ? max32 : static_cast<std::uint32_t>(e.compressed))
        .u32(big_sizes ? max32 : static_cast<std::uint32_t>(e.raw))
        .u16(static_cast<std::uint16_t>(e.name.size()))
        .u16(static_cast<std::uint16_t>(extras.size()))
        .u16(0).u16(0).u16(0).u32(0)
        .u32(e.offset >= max32 ? max32 : static_cast<std::uint32_t>(e.offset))
        .text(e.name).text(extras);
    write(c.str().data(), c.str().size());
  }
  const std::uint64_t directory_size = offset_ - directory_offset;
  // The comparisons include the maximum itself, since that value is the marker for "see the ZIP64
  // record".
  const bool big = directory_offset >= max32 || directory_size >= max32 || entries_.size() >= 0xFFFF;
  if (big) {
    const std::uint64_t record = offset_;
    Bytes z;
    // The 44 leaves out the signature and the size field itself: 2 + 2 + 4 + 4 + 4 * 8.
    z.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0).u64(entries_.size())
        .u64(entries_.size()).u64(directory_size).u64(directory_offset);
    z.u32(0x07064b50).u32(0).u64(record).u32(1);
    write(z.str().data(), z.str().size());
  }
  Bytes end;
  const auto count = static_cast<std::uint16_t>(big ? 0xFFFF : entries_.size());
  end.u32(0x06054b50).u16(0).u16(0).u16(count).u16(count)
      .u32(big ? max32 : static_cast<std::uint32_t>(directory_size))
      .u32(big ? max32 : static_cast<std::uint32_t>(directory_offset)).u16(0);
  write(end.str().data(), end.str().size());
  errno = 0;
  std::FILE* f = file_;
  // Cleared before fclose so that the destructor cannot close the stream a second time if this
  // throws. Buffered data is flushed by fclose, so a full disk may show up only here.
  file_ = nullptr;
  if (std::fclose(f) != 0) {
    const int why = errno;
    throw Error("cannot write " + name_ + ": " +
                (why ? std::strerror(why) : "the file cannot be written"));
  }
}

}  // namespace kestrova
