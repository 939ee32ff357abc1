// csv_read.cc: CSV files read once, in chunks: a scan for record ends outside quotes, the
// records of each chunk parsed in ranges on all cores, their cells placed straight into
// column-major storage where the records could be counted first, the columns typed once all
// are in.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "column_typing.h"
#include "csv_stream.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/core/text.h"
#include "kestrova/files/table_files.h"

namespace kestrova {

namespace {

// The text is read in chunks of this size (a record longer than a chunk makes its chunk
// longer); each chunk is parsed in ranges of about range_bytes. The first chunks are smaller,
// from first_chunk_bytes on, doubling: the parse starts sooner, while the next is read.
constexpr std::size_t chunk_bytes = std::size_t{32} << 20;
constexpr std::size_t first_chunk_bytes = std::size_t{8} << 20;
constexpr std::size_t range_bytes = std::size_t{1} << 19;
// The threads the read-ahead plans its chunk on.
constexpr std::size_t ahead_threads = 4;

// ---- One range of records, parsed into row-major cells ----

// A cell's tag. A number whose text is not the one its value gives back (" 7", "1.50", "+3")
// is `spelled`: its slot names its kept text, so the text survives if the column turns out to
// hold texts.
enum : std::uint8_t { tag_missing = 0, tag_whole = 1, tag_real = 2, tag_text = 3, tag_spelled = 4 };

enum class FaultKind : std::uint8_t { none, wrong_count, too_many, after_quote, unclosed, not_utf8 };

struct Fault {
  FaultKind kind = FaultKind::none;
  std::size_t line = 0;   // counted from the range's first line, from 0
  std::size_t count = 0;  // fields in the record, for wrong_count
};

// A growable array whose push_back does not check for room: room is made for a whole record
// before it is parsed (make_room), which keeps the per-cell path short.
template <class T>
class CellArray {
 public:
  void make_room(std::size_t more) {
    if (size_ + more <= capacity_) return;
    const std::size_t capacity = std::max(size_ + more, capacity_ * 2);
    std::unique_ptr<T[]> bigger(new T[capacity]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  void push_back(T v) { data_[size_++] = v; }
  std::size_t size() const { return size_; }
  void resize(std::size_t n) { size_ = n; }  // REQUIRES: n <= size()
  void clear() { size_ = 0; }
  const T* data() const { return data_.get(); }
  T operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// A cell as parsed: its tag and slot.
struct Stored {
  std::uint8_t tag;
  std::uint64_t slot;
};

struct RangeCells {
  std::size_t rows = 0;
  // A cell's slot: int64 bits, double bits or a text index. Row-major in `slots`, or, when
  // `placed` is set, straight into column-major storage: field f of row i at
  // placed[f * stride + i], for at most `row_limit` rows.
  CellArray<std::uint64_t> slots;
  std::uint64_t* placed = nullptr;
  std::size_t stride = 0, row_limit = 0;
  CellArray<std::uint8_t> tags;  // row-major
  std::string text_bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and size in text_bytes
  std::size_t end = 0;    // just past the last complete record
  std::size_t lines = 0;  // line ends up to `end`
  Fault fault;
  // Per column: bit 1 << tag for every tag among its cells (and perhaps of a record left out),
  // so that the columns can take a range's cells of one plain kind in one loop.
  std::vector<std::uint8_t> seen;

  std::string_view text(std::uint64_t slot) const {
    const auto& [offset, size] = spans[static_cast<std::size_t>(slot)];
    return std::string_view(text_bytes).substr(offset, size);
  }
  void put(std::size_t field, Stored cell) {
    tags.push_back(cell.tag);
    if (placed) placed[field * stride + rows] = cell.slot;
    else slots.push_back(cell.slot);
  }
  std::uint64_t keep_text(std::string_view s) {
    spans.emplace_back(text_bytes.size(), s.size());
    text_bytes.append(s);
    return spans.size() - 1;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a whole number's text is what its value gives back: no sign but a minus, no zero in
// front, no white space.
bool plain_whole(std::string_view s) {
  const std::size_t first = s[0] == '-' ? 1 : 0;
  if (first == s.size() || !is_digit(s.back()) || !is_digit(s[first])) return false;
  if (s[first] == '0') return first == 0 && s.size() == 1;
  return true;
}

// Whether a real's text is what format_real gives back for its value. The common fixed form of
// at most 15 significant digits is decided by its layout alone: such a decimal is the shortest
// text of its double (no two such decimals share a double).
bool plain_real(std::string_view s, double value) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_digits = i - int_start;
  if (int_digits > 0 && int_digits <= 16 && i + 1 < s.size() && s[i] == '.') {
    const std::string_view frac = s.substr(i + 1);
    bool digits_only = true;
    for (char c : frac) digits_only &= is_digit(c);
    if (digits_only) {
      const bool int_zero = int_digits == 1 && s[int_start] == '0';
      if (!int_zero && s[int_start] == '0') return false;
      if (frac == "0") return !int_zero || value == 0;
      if (frac.back() == '0') return false;
      if (int_zero) {
        const std::size_t zeros = frac.find_first_not_of('0');
        if (zeros <= 3 && frac.size() - zeros <= 15) return true;
      } else if (int_digits + frac.size() <= 15) {
        return true;
      }
    }
  }
  char buffer[48];
  const int n = format_real(value, buffer);
  return std::string_view(buffer, static_cast<std::size_t>(n)) == s;
}

// The common shapes, [-]digits and [-]digits.digits, told and converted in one pass: the same
// value and class as whole_number and real_number give, which take every other shape.
bool store_plain_number(std::string_view s, RangeCells& out, Stored& cell) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  const std::size_t int_start = i;
  std::uint64_t whole = 0;
  while (i < s.size() && is_digit(s[i])) whole = whole * 10 + static_cast<unsigned>(s[i++] - '0');
  const std::size_t int_digits = i - int_start;
  if (int_digits == 0 || int_digits > 18) return false;
  const bool leading_zero = s[int_start] == '0' && int_digits > 1;
  if (i == s.size()) {
    if (leading_zero || (whole == 0 && int_start == 1)) return false;  // spelled: "007", "-0"
    cell = {tag_whole, static_cast<std::uint64_t>(int_start ? -static_cast<std::int64_t>(whole)
                                                             : static_cast<std::int64_t>(whole))};
    return true;
  }
  if (s[i] != '.' || i + 1 == s.size() || leading_zero) return false;
  const std::size_t point = i++;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i != s.size()) return false;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(s.data() + int_start, s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return false;
  if (int_start) value = -value;
  // Canonical when its layout is what format_real writes (see plain_real).
  const std::string_view frac = s.substr(point + 1);
  const bool int_zero = whole == 0;
  bool plain;
  if (frac.size() == 1 && frac[0] == '0') plain = !int_zero || value == 0;
  else if (frac.back() == '0') plain = false;
  else if (int_zero) {
    const std::size_t zeros = frac.find_first_not_of('0');
    plain = zeros <= 3 && frac.size() - zeros <= 15;
  } else {
    plain = int_digits + frac.size() <= 15;
  }
  if (!plain) plain = plain_real(s, value);
  if (plain) {
    cell = {tag_real, std::bit_cast<std::uint64_t>(value)};
  } else {
    cell = {tag_real | tag_spelled, out.keep_text(s)};
  }
  return true;
}

// The field at p, when it is a plain whole number or a plain fixed-form real whose digits fit a
// double exactly (the bulk of a table's cells), stored straight from the text: returns where the
// field ends. Null for any other field, which store_cell then takes. A correctly rounded
// quotient of two exact doubles is the correctly rounded value of the decimal, as from_chars
// gives it.
const char* store_fast_number(const char* p, const char* e, RangeCells& out, Stored& cell) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = p;
  const bool negative = q < e && *q == '-';
  q += negative;
  const char* digits = q;
  std::uint64_t m = 0;
  while (q < e && is_digit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  const std::size_t int_digits = static_cast<std::size_t>(q - digits);
  if (int_digits == 0 || int_digits > 18) return nullptr;
  if (digits[0] == '0' && int_digits > 1) return nullptr;  // "007" keeps its text
  auto ends_field = [&](const char* x) { return x == e || *x == ',' || *x == '\n' || *x == '\r'; };
  if (ends_field(q)) {
    if (negative && m == 0) return nullptr;  // "-0"
    cell = {tag_whole, negative ? 0 - m : m};
    return q;
  }
  if (*q != '.') return nullptr;
  const char* frac = ++q;
  while (q < e && is_digit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  const std::size_t frac_digits = static_cast<std::size_t>(q - frac);
  if (frac_digits == 0 || int_digits + frac_digits > 19 || !ends_field(q)) return nullptr;
  double value;
  if (m < (std::uint64_t{1} << 53) && frac_digits <= 22) {
    value = static_cast<double>(m) / powers[frac_digits];
  } else {
    const auto [end, ec] = std::from_chars(digits, q, value);
    if (ec != std::errc{} || end != q) return nullptr;
  }
  if (negative) value = -value;
  const bool int_zero = int_digits == 1 && digits[0] == '0';
  bool plain;
  if (frac_digits == 1 && frac[0] == '0') {
    plain = !int_zero || value == 0;
  } else if (q[-1] == '0') {
    plain = false;
  } else if (int_zero) {
    std::size_t zeros = 0;
    while (frac[zeros] == '0') ++zeros;
    plain = zeros <= 3 && frac_digits - zeros <= 15;
  } else {
    plain = int_digits + frac_digits <= 15;
  }
  const std::string_view text(p, static_cast<std::size_t>(q - p));
  if (plain || plain_real(text, value)) {
    cell = {tag_real, std::bit_cast<std::uint64_t>(value)};
  } else {
    cell = {tag_real | tag_spelled, out.keep_text(text)};
  }
  return q;
}

void store_cell(std::string_view s, RangeCells& out, Stored& cell) {
  if (s.empty()) {
    cell = {tag_missing, 0};
    return;
  }
  if (store_plain_number(s, out, cell)) return;
  if (const auto w = whole_number(s)) {
    if (plain_whole(s)) {
      cell = {tag_whole, static_cast<std::uint64_t>(*w)};
    } else {
      cell = {tag_whole | tag_spelled, out.keep_text(s)};
    }
    return;
  }
  if (const auto r = real_number(s)) {
    if (plain_real(s, *r)) {
      cell = {tag_real, std::bit_cast<std::uint64_t>(*r)};
    } else {
      cell = {tag_real | tag_spelled, out.keep_text(s)};
    }
    return;
  }
  cell = {tag_text, out.keep_text(s)};
}

// Line ends in [p, e): LF, CR, and CR LF as one.
std::size_t count_line_ends(const char* p, const char* e) {
  std::size_t n = 0;
  for (; p < e; ++p)
    if (*p == '\n') ++n;
    else if (*p == '\r' && !(p + 1 < e && p[1] == '\n')) ++n;
  return n;
}

// Parses the records of text[begin, end). REQUIRES: `begin` starts a record; text[end, limit) is
// read too, only to tell whether a CR at the end is followed by an LF. `at_eof`: `end` is the
// end of the file, so a last record may lack its line end and an open quote is a fault;
// otherwise a record cut by `end` is left out. `columns` == 0 reads one record (the header) and
// keeps every field as text. Stops at the first fault.
void parse_records(const char* text, std::size_t begin, std::size_t end, std::size_t limit,
                   std::size_t columns, bool at_eof, RangeCells& out) {
  const bool header = columns == 0;
  const char* const e = text + end;
  const char* p = text + begin;
  std::size_t line = 0;
  std::string scratch;
  // Whether a CR at text[end - 1] may still be followed by an LF not yet read.
  const bool open_cr = !at_eof && end == limit;
  if (!header) out.seen.assign(columns, 0);
  out.end = begin;
  out.lines = 0;
  auto fail = [&](FaultKind kind, std::size_t at, std::size_t count = 0) {
    out.fault = {kind, at, count};
  };
  while (p < e) {
    if (*p == '\n' || *p == '\r') {  // a blank line
      p += (*p == '\r' && p + 1 < e && p[1] == '\n') ? 2 : 1;
      if (p == e && open_cr && p[-1] == '\r') break;  // its LF may follow in the next chunk
      ++line;
      out.end = static_cast<std::size_t>(p - text);
      out.lines = line;
      continue;
    }
    const std::size_t record_line = line;
    if (!header) {
      if (out.placed && out.rows == out.row_limit) return;  // more records than were counted
      out.tags.make_room(columns);
      if (!out.placed) out.slots.make_room(columns);
    }
    const std::size_t cells_before = out.tags.size();
    const std::size_t spans_before = out.spans.size();
    const std::size_t bytes_before = out.text_bytes.size();
    std::size_t fields = 0;
    bool complete = false;
    for (;;) {
      std::string_view value;
      Stored cell;
      if (p < e && *p == '"') {
        const std::size_t quote_line = line;
        ++p;
        scratch.clear();
        bool closed = false;
        while (p < e) {
          const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
          if (!q) break;
          line += count_line_ends(p, q);
          scratch.append(p, q);
          p = q + 1;
          if (p < e && *p == '"') {
            scratch += '"';
            ++p;
            continue;
          }
          closed = true;
          break;
        }
        if (!closed || (p == e && !at_eof)) {
          if (at_eof && !closed) fail(FaultKind::unclosed, quote_line);
          break;
        }
        if (p < e && *p != ',' && *p != '\n' && *p != '\r') {
          fail(FaultKind::after_quote, line);
          break;
        }
        value = scratch;
      } else {
        if (!header) {
          if (fields == columns) {
            fail(FaultKind::too_many, record_line);
            break;
          }
          if (const char* q = store_fast_number(p, e, out, cell)) {
            p = q;
            goto stored;
          }
        }
        const char* q = p;
        while (q < e && *q != ',' && *q != '\n' && *q != '\r') ++q;
        value = std::string_view(p, static_cast<std::size_t>(q - p));
        p = q;
      }
      if (header) {
        out.keep_text(value);
      } else {
        if (fields == columns) {
          fail(FaultKind::too_many, record_line);
          break;
        }
        store_cell(value, out, cell);
      }
    stored:
      if (!header) {
        out.put(fields, cell);
        out.seen[fields] |= static_cast<std::uint8_t>(1u << cell.tag);
      }
      ++fields;
      if (p == e) {
        complete = at_eof;
        break;
      }
      if (*p == ',') {
        ++p;
        if (p == e && !at_eof) break;
        continue;
      }
      if (*p == '\r') {
        if (p + 1 == e && open_cr) break;  // an LF may follow in the next chunk
        p += (p + 1 < e && p[1] == '\n') ? 2 : 1;
      } else {
        ++p;
      }
      ++line;
      complete = true;
      break;
    }
    if (out.fault.kind != FaultKind::none) return;
    if (!complete) {
      // Cut by the end of the range: left for the next chunk.
      out.tags.resize(cells_before);
      out.slots.resize(cells_before);
      out.spans.resize(spans_before);
      out.text_bytes.resize(bytes_before);
      return;
    }
    if (!header && fields != columns) {
      fail(FaultKind::wrong_count, record_line, fields);
      return;
    }
    ++out.rows;
    out.end = static_cast<std::size_t>(p - text);
    out.lines = line;
    if (header) return;
  }
}

// The first line of text[begin, end) that is not valid UTF-8, counted from 0, or none. A line
// end never splits a character, so lines can be checked one by one.
std::optional<std::size_t> first_bad_line(const char* text, std::size_t begin, std::size_t end) {
  const char* p = text + begin;
  const char* const e = text + end;
  // Pure ASCII, the common case, is told in words of 8 bytes.
  bool high = false;
  const char* w = p;
  for (; w + 8 <= e && !high; w += 8) {
    std::uint64_t word;
    std::memcpy(&word, w, 8);
    high = (word & 0x8080808080808080ull) != 0;
  }
  for (; w < e && !high; ++w) high = static_cast<unsigned char>(*w) >= 0x80;
  if (!high) return std::nullopt;
  if (is_valid_utf8(std::string_view(p, static_cast<std::size_t>(e - p)))) return std::nullopt;
  std::size_t line = 0;
  while (p < e) {
    const char* q = p;
    while (q < e && *q != '\n' && *q != '\r') ++q;
    if (!is_valid_utf8(std::string_view(p, static_cast<std::size_t>(q - p)))) return line;
    if (q < e) q += (*q == '\r' && q + 1 < e && q[1] == '\n') ? 2 : 1;
    ++line;
    p = q;
  }
  return std::nullopt;
}

// Empties the first `n` ranges for a new chunk, keeping their memory: fresh memory for every
// chunk would cost a page fault per 4 KiB on every core.
void reuse(std::vector<RangeCells>& ranges, std::size_t n) {
  ranges.resize(n);
  for (RangeCells& r : ranges) {
    r.rows = 0;
    r.slots.clear();
    r.placed = nullptr;
    r.stride = r.row_limit = 0;
    r.tags.clear();
    r.text_bytes.clear();
    r.spans.clear();
    r.end = 0;
    r.lines = 0;
    r.fault = {};
    r.seen.clear();
  }
}

// ---- The file, read once in chunks ----

// What `columns` column records need, checked before they are made, so that an absurd header
// fails with a text rather than exhausting memory.
void check_columns_fit(const std::string& name, std::size_t columns, std::size_t per_column) {
  const double need = static_cast<double>(columns) * static_cast<double>(per_column);
  const double available = static_cast<double>(available_memory_bytes());
  if (available > 0 && need > available)
    throw Error(name + ": the header's " + std::to_string(columns) + " columns need " +
                format_bytes(need) + " of memory to be read, more than the " +
                format_bytes(available) + " available");
}

// Where a buffer's chunk ends and how it splits into ranges: range r holds the records from
// bounds[r] to bounds[r + 1], and, when `counted`, record_at[r + 1] - record_at[r] of them.
struct ChunkPlan {
  std::size_t end = 0;  // just past the last whole record, or the end of the file
  std::vector<std::size_t> bounds, record_at;
  bool counted = false;
};

// A block of text read from the file.
struct TextBuffer {
  std::shared_ptr<std::uint64_t[]> words;  // in huge pages where the system offers them
  std::size_t capacity = 0, size = 0;
  bool eof = false;
  std::vector<std::size_t> quotes;  // quotes before each range_bytes piece, when counted
  std::optional<ChunkPlan> plan;    // when made for what it holds

  char* bytes() const { return reinterpret_cast<char*>(words.get()); }

  // Room for `want` bytes; what it holds is kept.
  void reserve(std::size_t want, const std::string& name, std::size_t line) {
    if (want <= capacity) return;
    std::shared_ptr<std::uint64_t[]> bigger;
    try {
      bigger = allocate_words(want / sizeof(std::uint64_t) + 1);
    } catch (const std::bad_alloc&) {
      throw Error(name + ": a record from line " + std::to_string(line) + " on needs " +
                  format_bytes(static_cast<double>(want)) +
                  " of memory to be read, more than is available");
    }
    if (size) std::memcpy(bigger.get(), words.get(), size);
    words = std::move(bigger);
    capacity = want;
  }
};

// Quote counts per piece tell, for any place, whether it lies inside a quoted field (an odd
// count before it), as long as quotes only open and close fields.
void count_quotes(TextBuffer& b, std::size_t threads) {
  const std::size_t pieces = (b.size + range_bytes - 1) / range_bytes;
  b.quotes.assign(pieces + 1, 0);
  // memchr skips the text between quotes many bytes at a time; most tables have none at all.
  auto count = [&](std::size_t from_piece, std::size_t to_piece) {
    for (std::size_t k = from_piece; k < to_piece; ++k) {
      const char* p = b.bytes() + k * range_bytes;
      const char* const e = p + std::min(b.size - k * range_bytes, range_bytes);
      std::size_t n = 0;
      while (const void* q = std::memchr(p, '"', static_cast<std::size_t>(e - p))) {
        ++n;
        p = static_cast<const char*>(q) + 1;
      }
      b.quotes[k + 1] = n;
    }
  };
  parallel_for(pieces, 1, count, threads);
  for (std::size_t k = 0; k < pieces; ++k) b.quotes[k + 1] += b.quotes[k];
}

// Work done on the threads of a chunk's parse, so that no core waits at the end of the parse
// while another still has a range to finish: task(i) runs once for every i < count, in no
// particular order, before the chunk is handed over.
struct SideWork {
  std::size_t count = 0;
  std::function<void(std::size_t)> task;
};

// Column-major storage that a chunk's cells go straight into: room(rows, expected) makes room
// for the chunk's `rows` rows after those placed so far and gives where its first row goes, and
// the stride between columns; `expected` is the rows the whole file likely holds, or 0 when
// that is not known.
struct Placement {
  std::function<std::pair<std::uint64_t*, std::size_t>(std::size_t rows, std::size_t expected)>
      room;
};

// What a scan of one piece of a chunk found.
struct PieceScan {
  std::size_t start;        // just past its first line end outside quotes; the chunk's end if none
  std::size_t records = 0;  // records that end in it (blank lines end none)
  std::size_t first = 0;    // 1 when its first line end ends a record
};

// Scans text[from, to) of a chunk whose first `end` bytes are whole records, with `parity`
// the quotes before `from` mod 2. Records are counted only when `count`; `quotes` tells
// whether the piece holds any.
PieceScan scan_piece(const char* text, std::size_t from, std::size_t to, std::size_t end,
                     std::size_t parity, bool quotes, bool count) {
  PieceScan scan{end};
  // Whether the line end outside quotes at y ends a record: the LF of a CR LF ends nothing,
  // nor does a line end at the start of a record.
  auto ends_record = [&](std::size_t y) {
    if (y == 0) return false;
    const char before = text[y - 1];
    return before != '\n' && before != '\r';
  };
  auto is_line_end = [&](std::size_t y) {
    return text[y] == '\r' || (text[y] == '\n' && !(y > 0 && text[y - 1] == '\r'));
  };
  std::size_t x = from;
  for (; x < to; ++x) {
    const char c = text[x];
    if (c == '"') parity ^= 1;
    else if ((c == '\n' || c == '\r') && parity == 0) break;
  }
  if (x == to) return scan;
  scan.start = x + 1 + (text[x] == '\r' && x + 1 < end && text[x + 1] == '\n');
  if (!count) return scan;
  scan.first = is_line_end(x) && ends_record(x);
  scan.records = scan.first;
  ++x;
  if (!quotes && !std::memchr(text + x, '\r', to - x)) {
    // The common case: LF line ends only, no quotes.
    while (x < to) {
      const void* lf = std::memchr(text + x, '\n', to - x);
      if (!lf) break;
      x = static_cast<std::size_t>(static_cast<const char*>(lf) - text);
      scan.records += ends_record(x);
      ++x;
    }
    return scan;
  }
  for (; x < to; ++x) {
    const char c = text[x];
    if (c == '"') parity ^= 1;
    else if ((c == '\n' || c == '\r') && parity == 0 && is_line_end(x) && ends_record(x))
      ++scan.records;
  }
  return scan;
}

// The plan of the chunk in `b`, its quotes counted first if they are not, on up to `threads`
// threads (0: all). A piece inside one long record has no range start; it is scanned only to
// its own end. With `count`, every piece's records are counted as well (the first piece has
// no range start to find, only records).
void plan_chunk(TextBuffer& b, bool count, std::size_t threads) {
  const char* text = b.bytes();
  const std::size_t size = b.size;
  if (b.quotes.size() != (size + range_bytes - 1) / range_bytes + 1) count_quotes(b, threads);
  const std::vector<std::size_t>& quotes = b.quotes;
  ChunkPlan plan;
  plan.counted = count;
  // The last record end outside quotes, unless this is the end of the file.
  std::size_t end = size;
  if (!b.eof) {
    end = 0;
    std::size_t parity = quotes.back() & 1;
    for (std::size_t x = size; x-- > 0;) {
      const char c = text[x];
      if (c == '"') parity ^= 1;
      else if ((c == '\n' || (c == '\r' && x + 1 < size)) && parity == 0) {
        end = x + 1 + (c == '\r' && text[x + 1] == '\n');
        break;
      }
    }
  }
  plan.end = end;
  const std::size_t pieces = (end + range_bytes - 1) / range_bytes;
  std::vector<PieceScan> scans(pieces, PieceScan{end});
  const std::size_t first_piece = count ? 0 : 1;
  parallel_for(
      pieces > first_piece ? pieces - first_piece : 0, 4,
      [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from + first_piece; k < to + first_piece; ++k)
          scans[k] = scan_piece(text, k * range_bytes, std::min(end, (k + 1) * range_bytes), end,
                                quotes[k] & 1, quotes[k + 1] != quotes[k], count);
      },
      threads);
  plan.bounds.push_back(0);
  plan.record_at.push_back(0);
  std::size_t records = 0;  // in the pieces before k
  for (std::size_t k = 0; k < pieces; ++k) {
    if (k > 0 && scans[k].start < end && scans[k].start > plan.bounds.back()) {
      plan.bounds.push_back(scans[k].start);
      plan.record_at.push_back(records + scans[k].first);
    }
    records += scans[k].records;
  }
  // A last record without its line end.
  if (b.eof && end == size && end > 0 && text[end - 1] != '\n' && text[end - 1] != '\r')
    ++records;
  plan.bounds.push_back(end);
  plan.record_at.push_back(records);
  b.plan = std::move(plan);
}

class ChunkReader {
 public:
  ChunkReader(const std::filesystem::path& path, const ProgressFn& progress)
      : name_(path_to_utf8(path)), progress_(progress), in_(open_for_reading(path)) {
    if (!in_) throw Error(name_ + ": the file cannot be opened");
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec) total_bytes_ = size;
    }
  }
  ~ChunkReader() {
    if (ahead_.valid()) ahead_.wait();
  }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  const std::string& name() const { return name_; }
  std::size_t line() const { return line_; }
  void set_columns(std::size_t columns) { columns_ = columns; }

  // The labels of the first record. Throws Error for an empty file, and before making them
  // when its columns would need more than the available memory at `per_column` bytes each.
  std::vector<std::string> read_header(std::size_t per_column) {
    fill(cur_, next_step());
    std::size_t start = 0;
    if (cur_.size >= 3 && std::memcmp(cur_.bytes(), "\xEF\xBB\xBF", 3) == 0) start = 3;
    for (;;) {
      // The fields are counted first (commas outside quotes), so that a header of absurdly many
      // fields is refused before its labels are made.
      {
        std::size_t fields = 1, parity = 0, x = start;
        const char* t = cur_.bytes();
        for (; x < cur_.size; ++x) {
          if (t[x] == '"') parity ^= 1;
          else if (parity == 0 && t[x] == ',') ++fields;
          else if (parity == 0 && (t[x] == '\n' || t[x] == '\r') && x > start) break;
        }
        if (x == cur_.size && !cur_.eof) {
          fill(cur_, cur_.size + chunk_bytes);  // the header is longer than a chunk
          continue;
        }
        check_columns_fit(name_, fields, per_column + sizeof(std::string) + 16);
      }
      RangeCells head;
      parse_records(cur_.bytes(), start, cur_.size, cur_.size, 0, cur_.eof, head);
      if (head.fault.kind == FaultKind::none)
        if (const auto bad = first_bad_line(cur_.bytes(), start, head.end))
          head.fault = {FaultKind::not_utf8, *bad, 0};
      if (head.fault.kind != FaultKind::none) throw_fault(head.fault, line_);
      if (head.rows == 1) {
        std::vector<std::string> labels;
        labels.reserve(head.spans.size());
        for (std::size_t j = 0; j < head.spans.size(); ++j) labels.emplace_back(head.text(j));
        consume(head.end, head.lines);
        return labels;
      }
      if (cur_.eof) throw Error(name_ + ": the file is empty; a header is needed");
      fill(cur_, cur_.size + chunk_bytes);  // the header is longer than a chunk
    }
  }

  // Parses the next chunk's records into `ranges`, in order. False at the end of the file.
  // Throws Error naming the line of the first fault. While a chunk is parsed, the next one is
  // read on another thread.
  // `side` is done on the same threads as the chunk's parse.
  // With `placement`, the cells go straight into its storage where the chunk's records could
  // be counted before they were parsed; else (and for a chunk whose quotes mislead the count)
  // into the ranges' rows.
  bool next_chunk(std::vector<RangeCells>& ranges, const SideWork& side = {},
                  const Placement& placement = {}) {
    const bool place = placement.room != nullptr;
    std::size_t side_left = side.count;
    auto run_side = [&] {
      if (side_left == 0) return;
      side_left = 0;
      parallel_for(side.count, 1, [&](std::size_t b, std::size_t f) {
        for (std::size_t i = b; i < f; ++i) side.task(i);
      });
    };
    if (ahead_.valid()) take_ahead();
    else fill(cur_, next_step());
    if (cur_.size == 0) {
      ranges.clear();
      run_side();
      return false;
    }
    for (;;) {
      const char* text = cur_.bytes();
      const std::size_t size = cur_.size;
      if (!cur_.plan || cur_.plan->counted != place) plan_chunk(cur_, place, 0);
      const ChunkPlan plan = *cur_.plan;
      std::size_t end = plan.end;
      const std::vector<std::size_t>& bounds = plan.bounds;
      const std::vector<std::size_t>& record_at = plan.record_at;
      const std::size_t records = record_at.back();
      const bool last = cur_.eof && end == size;
      if (end > 0 && !cur_.eof) read_ahead(end, place);

      reuse(ranges, bounds.size() - 1);
      if (place && end > 0) {
        const auto [cells, stride] = placement.room(records, estimate_rows(records, end));
        for (std::size_t r = 0; r < ranges.size(); ++r) {
          ranges[r].placed = cells + record_at[r];
          ranges[r].stride = stride;
          ranges[r].row_limit = record_at[r + 1] - record_at[r];
        }
      }
      if (end > 0) {
        // The ranges first, the longer tasks, then the side work fills the time to their end.
        // On many cores one is left to the read-ahead, which would otherwise wait for a turn
        // and hold up the next chunk.
        const std::size_t cores = worker_count();
        const std::size_t parse_threads = ahead_.valid() && cores > 4 ? cores - 1 : cores;
        const std::size_t side_tasks = std::exchange(side_left, 0);
        parallel_for(ranges.size() + side_tasks, 1, [&](std::size_t b, std::size_t f) {
          for (std::size_t r = b; r < f; ++r) {
            if (r >= ranges.size()) {
              side.task(r - ranges.size());
              continue;
            }
            RangeCells& cells = ranges[r];
            const bool range_at_eof = last && r + 1 == ranges.size();
            if (!cells.placed) cells.slots.make_room((bounds[r + 1] - bounds[r]) / 4 + columns_);
            cells.tags.make_room((bounds[r + 1] - bounds[r]) / 4 + columns_);
            parse_records(text, bounds[r], bounds[r + 1], size, columns_, range_at_eof, cells);
            const std::size_t checked =
                cells.fault.kind == FaultKind::none ? cells.end : bounds[r + 1];
            if (const auto bad = first_bad_line(text, bounds[r], checked))
              if (cells.fault.kind == FaultKind::none || *bad < cells.fault.line)
                cells.fault = {FaultKind::not_utf8, *bad, 0};
          }
        }, parse_threads);
      }
      // Faults in order; a range that did not end where it was planned to means the quote
      // counts misled (a quote inside an unquoted field): the chunk is then parsed in one piece.
      std::size_t line = line_;
      bool aligned = end > 0;
      for (std::size_t r = 0; r < ranges.size(); ++r) {
        if (ranges[r].fault.kind != FaultKind::none) {
          absorb_ahead();
          throw_fault(ranges[r].fault, line);
        }
        if (ranges[r].end != bounds[r + 1] ||
            (ranges[r].placed && ranges[r].rows != ranges[r].row_limit)) {
          aligned = false;
          break;
        }
        line += ranges[r].lines;
      }
      if (!aligned) {
        // The read-ahead began at the planned end; the text read is taken back into this chunk.
        absorb_ahead();
        const char* all = cur_.bytes();
        reuse(ranges, 1);
        parse_records(all, 0, cur_.size, cur_.size, columns_, cur_.eof, ranges[0]);
        if (ranges[0].fault.kind == FaultKind::none)
          if (const auto bad = first_bad_line(all, 0, ranges[0].end))
            ranges[0].fault = {FaultKind::not_utf8, *bad, 0};
        if (ranges[0].fault.kind != FaultKind::none) throw_fault(ranges[0].fault, line_);
        end = ranges[0].end;
        line = line_ + ranges[0].lines;
        if (end == 0 && !cur_.eof) {
          fill(cur_, cur_.size + chunk_bytes);  // a record longer than a chunk
          continue;
        }
        if (cur_.eof && end < cur_.size)
          throw Error(name_ + ": line " + std::to_string(line) + " cannot be read");
        // Its cells are added from the range's rows, into the room made for them.
        if (place) placement.room(ranges[0].rows, estimate_rows(ranges[0].rows, end));
        rows_done_ += ranges[0].rows;
        consume(end, line - line_);
        run_side();
        return true;
      }
      for (const RangeCells& r : ranges) rows_done_ += r.rows;
      if (ahead_.valid()) advance(end, line - line_);
      else consume(end, line - line_);
      run_side();
      return true;
    }
  }

  void report_done() {
    if (progress_ && last_percent_ != 100) progress_(100);
    last_percent_ = 100;
  }

 private:
  // The rows the whole file will hold, guessed from those read so far and the chunk's `rows`
  // in its first `bytes`, for files whose size is known (a little over, so that the columns
  // rarely grow again); else 0.
  std::size_t estimate_rows(std::size_t rows, std::size_t bytes) const {
    const std::uint64_t read = consumed_ + bytes;
    if (total_bytes_ == 0 || read == 0 || read >= total_bytes_) return 0;
    return static_cast<std::size_t>(static_cast<double>(rows_done_ + rows) *
                                    static_cast<double>(total_bytes_) /
                                    static_cast<double>(read) * 1.02) + 16;
  }

  [[noreturn]] void throw_fault(const Fault& f, std::size_t first_line) const {
    const std::string at = std::to_string(first_line + f.line);
    switch (f.kind) {
      case FaultKind::wrong_count:
        throw Error(name_ + ": line " + at + " has " + std::to_string(f.count) +
                    " fields, the header " + std::to_string(columns_));
      case FaultKind::too_many:
        throw Error(name_ + ": line " + at + " has more than the header's " +
                    std::to_string(columns_) + " fields");
      case FaultKind::after_quote:
        throw Error(name_ + ": line " + at + ": unexpected text after a closing quote");
      case FaultKind::unclosed:
        throw Error(name_ + ": the quote opened on line " + at + " is never closed");
      case FaultKind::not_utf8:
        throw Error(name_ + ": line " + at + " is not valid UTF-8 text");
      case FaultKind::none: break;
    }
    throw Error(name_ + ": line " + at + " cannot be read");
  }

  // The room a buffer holding `size` bytes needs to be filled to `want`: a file of known size
  // needs no more than it has left (and a byte to see its end), so small files take small
  // buffers. One that grows meanwhile is read on all the same.
  std::size_t room_for(std::size_t want, std::size_t size) const {
    if (total_bytes_ == 0) return want;
    const std::uint64_t left = total_bytes_ > read_bytes_ ? total_bytes_ - read_bytes_ : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(want, size + left + 1));
  }

  // The size of the next chunk to read.
  std::size_t next_step() { return std::exchange(step_, std::min(chunk_bytes, step_ * 2)); }

  // Reads into `b` until it holds `want` bytes or the file ends. Only one thread reads at a
  // time: the read-ahead, or this one when none runs.
  void fill(TextBuffer& b, std::size_t want) { fill(b, want, line_); }
  void fill(TextBuffer& b, std::size_t want, std::size_t line) {
    b.quotes.clear();
    b.plan.reset();
    if (b.eof || b.size >= want) return;
    want = room_for(want, b.size);
    // Made once at the size of a chunk and a half: the first chunks are smaller.
    b.reserve(std::max(want, room_for(chunk_bytes + chunk_bytes / 2, b.size)), name_, line);
    in_.read(b.bytes() + b.size, static_cast<std::streamsize>(want - b.size));
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) throw Error(name_ + ": the file cannot be read");
    b.size += got;
    read_bytes_ += got;
    if (b.size < want) b.eof = true;
  }

  // Starts reading the next chunk: the text after `end` and a chunk more, on another thread,
  // planned there too (its records counted when `place`). The parse reads cur_ meanwhile;
  // neither writes it.
  void read_ahead(std::size_t end, bool place) {
    ahead_from_ = end;
    const std::size_t line = line_, step = next_step();
    ahead_ = std::async(std::launch::async, [this, end, line, step, place] {
      next_.size = 0;
      next_.eof = false;
      const std::size_t tail = cur_.size - end;
      const std::size_t want = std::max(step, tail + step / 2);
      next_.reserve(std::max(room_for(want, tail), room_for(chunk_bytes + chunk_bytes / 2, tail)),
                    name_, line);
      if (tail) std::memcpy(next_.bytes(), cur_.bytes() + end, tail);
      next_.size = tail;
      fill(next_, want, line);
      // On a few cores: the parse of this chunk has the others.
      plan_chunk(next_, place, ahead_threads);
    });
  }

  // The read-ahead's text becomes the buffer: what the chunk of `bytes` with `lines` line
  // ends left over, and more.
  void advance(std::size_t bytes, std::size_t lines) {
    line_ += lines;
    note_consumed(bytes);
  }

  void take_ahead() {
    ahead_.get();
    std::swap(cur_, next_);
  }

  // Waits for a read-ahead and appends what it read past the buffer to the buffer, as if it
  // had been read there.
  void absorb_ahead() {
    if (!ahead_.valid()) return;
    ahead_.get();
    const std::size_t tail = cur_.size - ahead_from_;
    const std::size_t extra = next_.size - tail;
    cur_.reserve(cur_.size + extra, name_, line_);
    std::memcpy(cur_.bytes() + cur_.size, next_.bytes() + tail, extra);
    cur_.size += extra;
    cur_.eof = next_.eof;
    cur_.quotes.clear();
    cur_.plan.reset();
  }

  // Drops the first `bytes` of the buffer, which held `lines` line ends.
  void consume(std::size_t bytes, std::size_t lines) {
    std::memmove(cur_.bytes(), cur_.bytes() + bytes, cur_.size - bytes);
    cur_.size -= bytes;
    cur_.quotes.clear();
    cur_.plan.reset();
    line_ += lines;
    note_consumed(bytes);
  }

  void note_consumed(std::size_t bytes) {
    consumed_ += bytes;
    if (progress_ && total_bytes_ > 0) {
      const int percent =
          static_cast<int>(std::min<std::uint64_t>(100, consumed_ * 100 / total_bytes_));
      if (percent != last_percent_ && percent < 100) {
        last_percent_ = percent;
        progress_(percent);
      }
    }
  }

  std::string name_;
  const ProgressFn& progress_;
  std::ifstream in_;
  std::size_t columns_ = 0;
  TextBuffer cur_, next_;
  std::size_t ahead_from_ = 0;
  std::size_t line_ = 1;  // the line cur_ starts on
  std::uint64_t consumed_ = 0, total_bytes_ = 0;
  std::size_t rows_done_ = 0;  // records of the chunks handed over
  std::size_t step_ = first_chunk_bytes;
  std::uint64_t read_bytes_ = 0;  // written by whichever thread reads (one at a time)
  int last_percent_ = -1;
  std::future<void> ahead_;  // last: a running read-ahead ends before the buffers go
};

// A number cell's value from its range: its slot, or its kept text when spelled.
std::int64_t whole_of(const RangeCells& r, std::uint8_t tag, std::uint64_t slot) {
  if (tag & tag_spelled) return *whole_number(r.text(slot));
  return static_cast<std::int64_t>(slot);
}
double real_of(const RangeCells& r, std::uint8_t tag, std::uint64_t slot) {
  if (tag & tag_spelled) return *real_number(r.text(slot));
  return std::bit_cast<double>(slot);
}

// ---- Columns built while the chunks come in ----

// One column's cells so far, in the narrowest form that still gives every cell back as it was
// written: integers while all are whole, reals once one is not (with the rows written as whole
// numbers flagged), texts once one is a text. Numbers lie in `cells`, the column's stretch of
// the shared storage, as int64 bits or double bits by the form; texts in the store.
class ColumnStore {
 public:
  ColumnTyping typing;

  // Column `j` of a range whose rows have `columns` cells. A placed range's slots lie in
  // `cells` already, from the store's next row on; the others' are copied there.
  void add_range(const RangeCells& r, std::size_t j, std::size_t columns, std::uint64_t* cells) {
    const std::uint8_t seen = r.seen[j];
    const std::size_t row0 = rows_;
    const bool placed = r.placed != nullptr;
    const std::uint64_t* slots = r.slots.data() + j;
    auto slot = [&](std::size_t i) { return placed ? cells[row0 + i] : slots[i * columns]; };
    const bool all_real = seen == 1u << tag_real && mode_ != Mode::text;
    if (all_real || (seen == 1u << tag_whole && mode_ == Mode::whole)) {
      if (all_real && mode_ == Mode::whole) to_reals(cells);
      if (!placed)
        for (std::size_t i = 0; i < r.rows; ++i) cells[row0 + i] = slots[i * columns];
      if (!whole_.empty()) whole_.resize(row0 + r.rows, 0);
      if (!missing_.empty()) missing_.resize(row0 + r.rows, 0);
      typing.add(all_real ? CellClass::real : CellClass::whole, r.rows);
      rows_ += r.rows;
      return;
    }
    const std::uint8_t* tag = r.tags.data() + j;
    for (std::size_t i = 0; i < r.rows; ++i) add(r, tag[i * columns], slot(i), cells);
  }

  // The column's data by the typing rule; the store is left empty. Real cells stay in the
  // shared storage when `owner` keeps it, else they are copied out.
  std::shared_ptr<const ColumnData> finish(std::uint64_t* cells,
                                           const std::shared_ptr<const void>& owner) {
    const ColumnKind kind = typing.kind();
    spelled_ = {};
    whole_ = {};
    if (kind == ColumnKind::i64) {
      std::vector<std::int64_t> values(rows_);
      for (std::size_t i = 0; i < rows_; ++i) values[i] = static_cast<std::int64_t>(cells[i]);
      return ColumnData::i64(std::move(values));
    }
    if (kind == ColumnKind::f64) {
      if (mode_ == Mode::whole)
        for (std::size_t i = 0; i < rows_; ++i)
          cells[i] = std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(cells[i])));
      if (owner) return ColumnData::f64_view(owner, cells, rows_, std::move(missing_));
      std::vector<double> values(rows_);
      for (std::size_t i = 0; i < rows_; ++i) values[i] = std::bit_cast<double>(cells[i]);
      return ColumnData::f64(std::move(values), std::move(missing_));
    }
    return ColumnData::text(std::move(texts_), std::move(missing_));
  }

  // Room for `rows` texts and missing flags when cells with the tags in `seen` (bit 1 << tag
  // for each) make the column one of texts, or one with missing cells.
  void reserve(std::size_t rows, std::uint8_t seen) {
    if (seen & (1u << tag_text)) texts_.reserve(rows);
    if (!missing_.empty() || (seen & (1u << tag_missing))) missing_.reserve(rows);
  }

 private:
  enum class Mode : std::uint8_t { whole, real, text };

  // One cell: its slot goes to cells[rows_] in the store's form.
  void add(const RangeCells& r, std::uint8_t tag, std::uint64_t slot, std::uint64_t* cells) {
    const std::uint8_t kind = tag & 3;
    if (kind == tag_missing) {
      typing.add_missing();
      if (missing_.empty()) missing_.resize(rows_, 0);
      missing_.push_back(1);
      switch (mode_) {
        case Mode::whole: cells[rows_] = 0; break;
        case Mode::real:
          cells[rows_] = std::bit_cast<std::uint64_t>(0.0);
          if (!whole_.empty()) whole_.push_back(0);
          break;
        case Mode::text: texts_.emplace_back(); break;
      }
      ++rows_;
      return;
    }
    typing.add(kind == tag_whole ? CellClass::whole : kind == tag_real ? CellClass::real
                                                                       : CellClass::text);
    if (kind == tag_text && mode_ != Mode::text) to_texts(cells);
    if (kind == tag_real && mode_ == Mode::whole) to_reals(cells);
    if (!missing_.empty()) missing_.push_back(0);
    const bool spelled = (tag & tag_spelled) != 0;
    switch (mode_) {
      case Mode::whole:
        if (spelled) spelled_.emplace_back(rows_, std::string(r.text(slot)));
        cells[rows_] = static_cast<std::uint64_t>(whole_of(r, tag, slot));
        break;
      case Mode::real:
        if (kind == tag_whole) {
          const std::int64_t v = whole_of(r, tag, slot);
          if (whole_.empty()) whole_.resize(rows_, 0);
          whole_.push_back(1);
          cells[rows_] = std::bit_cast<std::uint64_t>(static_cast<double>(v));
          if (spelled) spelled_.emplace_back(rows_, std::string(r.text(slot)));
          else if (static_cast<double>(v) >= 0x1p63 ||
                   static_cast<std::int64_t>(static_cast<double>(v)) != v)
            spelled_.emplace_back(rows_, std::to_string(v));
        } else {
          if (!whole_.empty()) whole_.push_back(0);
          if (spelled) spelled_.emplace_back(rows_, std::string(r.text(slot)));
          cells[rows_] = std::bit_cast<std::uint64_t>(real_of(r, tag, slot));
        }
        break;
      case Mode::text:
        if (kind == tag_text || spelled) texts_.emplace_back(r.text(slot));
        else if (kind == tag_whole) texts_.push_back(std::to_string(static_cast<std::int64_t>(slot)));
        else texts_.push_back(real_text(std::bit_cast<double>(slot)));
        break;
    }
    ++rows_;
  }

  void to_reals(std::uint64_t* cells) {
    whole_.assign(rows_, 1);
    if (!missing_.empty())
      for (std::size_t i = 0; i < rows_; ++i) whole_[i] = !missing_[i];
    // Whole numbers a double cannot hold keep their text.
    std::size_t s = 0;
    std::vector<std::pair<std::size_t, std::string>> spelled;
    for (std::size_t i = 0; i < rows_; ++i) {
      const auto v = static_cast<std::int64_t>(cells[i]);
      const double d = static_cast<double>(v);
      cells[i] = std::bit_cast<std::uint64_t>(d);
      if (s < spelled_.size() && spelled_[s].first == i) {
        spelled.push_back(std::move(spelled_[s++]));
        continue;
      }
      if (d >= 0x1p63 || static_cast<std::int64_t>(d) != v) spelled.emplace_back(i, std::to_string(v));
    }
    spelled_ = std::move(spelled);
    mode_ = Mode::real;
  }

  void to_texts(const std::uint64_t* cells) {
    texts_.resize(rows_);
    std::size_t s = 0;
    for (std::size_t i = 0; i < rows_; ++i) {
      if (s < spelled_.size() && spelled_[s].first == i) {
        texts_[i] = std::move(spelled_[s++].second);
        continue;
      }
      if (!missing_.empty() && missing_[i]) continue;
      if (mode_ == Mode::whole) texts_[i] = std::to_string(static_cast<std::int64_t>(cells[i]));
      else if (!whole_.empty() && whole_[i])
        texts_[i] = std::to_string(static_cast<std::int64_t>(std::bit_cast<double>(cells[i])));
      else texts_[i] = real_text(std::bit_cast<double>(cells[i]));
    }
    whole_ = {};
    spelled_ = {};
    mode_ = Mode::text;
  }

  Mode mode_ = Mode::whole;
  std::size_t rows_ = 0;
  std::vector<std::uint8_t> whole_;    // in real mode: 1 where the cell was a whole number
  std::vector<std::string> texts_;
  std::vector<std::uint8_t> missing_;  // empty until a cell is missing
  std::vector<std::pair<std::size_t, std::string>> spelled_;  // rows whose number text is kept
};

// Every column's cells, column-major: column j's stretch of `capacity` rows begins at
// cells[j * capacity].
struct CellStorage {
  std::shared_ptr<std::uint64_t[]> cells;
  std::size_t capacity = 0;
  std::uint64_t* column(std::size_t j) const { return cells ? cells.get() + j * capacity : nullptr; }
};

// Columns are handed to the cores in groups, so a row's cells of one group sit side by side.
constexpr std::size_t column_group = 64;

// Visits every cell of `ranges` column group by column group on all cores:
// cell(column, range, tag, slot), row by row within a column.
template <class Visit>
void for_each_cell(const std::vector<RangeCells>& ranges, std::size_t columns, Visit&& cell) {
  const std::size_t groups = (columns + column_group - 1) / column_group;
  parallel_for(groups, 1, [&](std::size_t b, std::size_t f) {
    for (std::size_t g = b; g < f; ++g) {
      const std::size_t j0 = g * column_group, j1 = std::min(columns, j0 + column_group);
      for (const RangeCells& r : ranges)
        for (std::size_t i = 0; i < r.rows; ++i) {
          const std::uint8_t* tags = r.tags.data() + i * columns;
          const std::uint64_t* slots = r.slots.data() + i * columns;
          for (std::size_t j = j0; j < j1; ++j) cell(j, r, tags[j], slots[j]);
        }
    }
  });
}

// The same for the cells of a file of known size, from the rows its first chunk held.
void check_cells_fit(const std::string& name, std::size_t rows, std::size_t columns) {
  const double need = static_cast<double>(rows) * static_cast<double>(columns) * 8.0;
  const double available = static_cast<double>(available_memory_bytes());
  if (available > 0 && need > available)
    throw Error(name + ": its table of about " + std::to_string(rows) + " rows and " +
                std::to_string(columns) + " columns needs " + format_bytes(need) +
                " of memory, more than the " + format_bytes(available) + " available");
}

[[noreturn]] void out_of_memory(const std::string& name, std::size_t line, double held) {
  throw Error(name + ": reading the table ran out of memory at line " + std::to_string(line) +
              ", holding " + format_bytes(held) + " of cells; more memory is needed");
}

}  // namespace

FeatureTable load_table_csv(const std::filesystem::path& path, const ProgressFn& progress) {
  ChunkReader reader(path, progress);
  std::vector<ColumnStore> stores;
  std::vector<std::string> labels;
  try {
    labels = reader.read_header(sizeof(ColumnStore) + sizeof(Column) + 64);
    reader.set_columns(labels.size());
    stores.resize(labels.size());
  } catch (const std::bad_alloc&) {
    throw Error(reader.name() + ": the header needs more memory than is available");
  }
  const std::size_t columns = labels.size();
  CellStorage storage;
  std::size_t rows = 0;  // parsed so far; their cells lie in the storage or in a pending set
  double held = 0;
  try {
    // The cells of a chunk go straight into the storage, which grows as the rows come in: to
    // the rows the file is likely to hold once its first chunk is counted, so that no cell is
    // copied for room, and by a quarter at least when that guess falls short.
    const Placement placement{[&](std::size_t more, std::size_t expected) {
      if (!storage.cells || rows + more > storage.capacity) {
        std::size_t capacity = std::max(rows + more, expected);
        if (storage.cells)
          capacity = std::max(capacity, expected ? storage.capacity + storage.capacity / 4
                                                 : storage.capacity * 2);
        check_cells_fit(reader.name(), capacity, columns);
        CellStorage bigger{allocate_words(capacity * columns), capacity};
        // Its pages are first touched on all cores, each core its own 2 MiB: in the parse,
        // every core would wait for the same page at once.
        constexpr std::size_t page_words = 4096 / sizeof(std::uint64_t);
        parallel_for(capacity * columns, (std::size_t{2} << 20) / sizeof(std::uint64_t),
                     [&](std::size_t b, std::size_t f) {
                       for (std::size_t i = b; i < f; i += page_words) bigger.cells[i] = 0;
                     });
        if (rows > 0)
          parallel_for(columns, 16, [&](std::size_t b, std::size_t f) {
            for (std::size_t j = b; j < f; ++j)
              std::memcpy(bigger.column(j), storage.column(j), rows * sizeof(std::uint64_t));
          });
        storage = std::move(bigger);
      }
      return std::pair{storage.cells.get() + rows, storage.capacity};
    }};
    // A chunk's cells are added to the columns, column group by group, as the side work of the
    // next chunk's parse; the two alternate between two sets of ranges.
    std::vector<RangeCells> sets[2];
    const std::vector<RangeCells>* pending = nullptr;  // parsed, not yet added
    const std::size_t groups = (columns + column_group - 1) / column_group;
    auto add_group = [&](const std::vector<RangeCells>& ranges, std::size_t g) {
      const std::size_t j0 = g * column_group, j1 = std::min(columns, j0 + column_group);
      for (const RangeCells& r : ranges)
        for (std::size_t j = j0; j < j1; ++j) stores[j].add_range(r, j, columns, storage.column(j));
    };
    for (std::size_t k = 0;; ++k) {
      SideWork side;
      if (pending) side = {groups, [&, p = pending](std::size_t g) { add_group(*p, g); }};
      // The last chunk is added meanwhile.
      if (!reader.next_chunk(sets[k % 2], side, placement)) break;
      const std::vector<RangeCells>& ranges = sets[k % 2];
      pending = &ranges;
      std::size_t chunk_rows = 0;
      for (const RangeCells& r : ranges) chunk_rows += r.rows;
      if (k == 0)
        for (std::size_t j = 0; j < columns; ++j) {
          std::uint8_t seen = 0;
          for (const RangeCells& r : ranges)
            if (j < r.seen.size()) seen |= r.seen[j];
          stores[j].reserve(storage.capacity, seen);
        }
      rows += chunk_rows;
      held = static_cast<double>(rows) * static_cast<double>(columns) * 8.0;
    }
  } catch (const std::bad_alloc&) {
    out_of_memory(reader.name(), reader.line(), held);
  }
  // The real columns keep their cells in the storage unless they would hold little of it (the
  // rest is freed then) or it has much more room than rows.
  std::size_t real_columns = 0;
  for (const ColumnStore& s : stores) real_columns += s.typing.kind() == ColumnKind::f64;
  std::shared_ptr<const void> owner;
  if (storage.cells && real_columns * 2 >= columns && storage.capacity <= rows + rows / 8 + 64)
    owner = storage.cells;
  FeatureTable table = FeatureTable::from_matrix({}, rows, {});
  for (std::size_t j = 0; j < columns; ++j)
    table.insert_column(j, std::move(labels[j]), stores[j].finish(storage.column(j), owner));
  reader.report_done();
  return table;
}

CsvSurvey survey_table_csv(const std::filesystem::path& path, const ProgressFn& progress) {
  ChunkReader reader(path, progress);
  CsvSurvey survey;
  try {
    survey.labels = reader.read_header(sizeof(ColumnTyping) + 64);
    reader.set_columns(survey.labels.size());
    survey.typing.resize(survey.labels.size());
    std::vector<RangeCells> ranges;
    while (reader.next_chunk(ranges)) {
      for_each_cell(ranges, survey.labels.size(),
                    [&](std::size_t j, const RangeCells&, std::uint8_t tag, std::uint64_t) {
                      const std::uint8_t kind = tag & 3;
                      if (kind == tag_missing) survey.typing[j].add_missing();
                      else survey.typing[j].add(kind == tag_whole  ? CellClass::whole
                                                : kind == tag_real ? CellClass::real
                                                                   : CellClass::text);
                    });
      for (const RangeCells& r : ranges) survey.rows += r.rows;
    }
  } catch (const std::bad_alloc&) {
    out_of_memory(reader.name(), reader.line(), 0);
  }
  reader.report_done();
  return survey;
}

void stream_table_csv(const std::filesystem::path& path, const CsvSurvey& survey,
                      const std::function<void(const FeatureTable& block)>& block,
                      const ProgressFn& progress) {
  ChunkReader reader(path, progress);
  const std::vector<std::string> labels = reader.read_header(sizeof(ColumnTyping) + 64);
  reader.set_columns(labels.size());
  const std::size_t columns = labels.size();
  if (labels != survey.labels)
    throw Error(reader.name() + ": the file changed while it was read (its header differs)");
  std::vector<ColumnKind> kinds(columns);
  for (std::size_t j = 0; j < columns; ++j) kinds[j] = survey.typing[j].kind();
  std::size_t rows = 0;
  std::vector<RangeCells> ranges;
  while (reader.next_chunk(ranges)) {
    std::size_t n = 0;
    for (const RangeCells& r : ranges) n += r.rows;
    rows += n;
    if (rows > survey.rows)
      throw Error(reader.name() + ": the file changed while it was read (it has more rows)");
    // Each column of the block in its final form; a cell that does not fit the form the
    // survey found means the file changed.
    std::vector<std::shared_ptr<const ColumnData>> data(columns);
    std::vector<std::uint8_t> changed(columns, 0);
    const std::size_t groups = (columns + column_group - 1) / column_group;
    parallel_for(groups, 1, [&](std::size_t b, std::size_t f) {
      for (std::size_t j = b * column_group; j < std::min(columns, f * column_group); ++j) {
        std::vector<std::uint8_t> missing;
        if (survey.typing[j].has_missing()) missing.reserve(n);
        auto each = [&](auto&& put) {
          for (const RangeCells& r : ranges)
            for (std::size_t i = 0; i < r.rows; ++i) {
              const std::uint8_t tag = r.tags[i * columns + j];
              const std::uint64_t slot = r.slots[i * columns + j];
              if (survey.typing[j].has_missing()) missing.push_back((tag & 3) == tag_missing);
              put(r, tag, slot);
            }
        };
        if (kinds[j] == ColumnKind::i64) {
          std::vector<std::int64_t> values;
          values.reserve(n);
          each([&](const RangeCells& r, std::uint8_t tag, std::uint64_t slot) {
            if ((tag & 3) != tag_whole) {
              changed[j] = 1;
              values.push_back(0);
            } else {
              values.push_back(whole_of(r, tag, slot));
            }
          });
          if (!changed[j]) data[j] = ColumnData::i64(std::move(values));
        } else if (kinds[j] == ColumnKind::f64) {
          std::vector<double> values;
          values.reserve(n);
          each([&](const RangeCells& r, std::uint8_t tag, std::uint64_t slot) {
            const std::uint8_t kind = tag & 3;
            if (kind == tag_whole) values.push_back(static_cast<double>(whole_of(r, tag, slot)));
            else if (kind == tag_real) values.push_back(real_of(r, tag, slot));
            else {
              if (kind == tag_text || !survey.typing[j].has_missing()) changed[j] = 1;
              values.push_back(0);
            }
          });
          if (!changed[j]) data[j] = ColumnData::f64(std::move(values), std::move(missing));
        } else {
          std::vector<std::string> values;
          values.reserve(n);
          each([&](const RangeCells& r, std::uint8_t tag, std::uint64_t slot) {
            const std::uint8_t kind = tag & 3;
            if (kind == tag_text || (tag & tag_spelled)) values.emplace_back(r.text(slot));
            else if (kind == tag_whole)
              values.push_back(std::to_string(static_cast<std::int64_t>(slot)));
            else if (kind == tag_real) values.push_back(real_text(std::bit_cast<double>(slot)));
            else {
              if (!survey.typing[j].has_missing()) changed[j] = 1;
              values.emplace_back();
            }
          });
          data[j] = ColumnData::text(std::move(values), std::move(missing));
        }
      }
    });
    if (std::find(changed.begin(), changed.end(), 1) != changed.end())
      throw Error(reader.name() + ": the file changed while it was read (a column's cells differ)");
    FeatureTable t = FeatureTable::from_matrix({}, n, {});
    for (std::size_t j = 0; j < columns; ++j) t.insert_column(j, labels[j], std::move(data[j]));
    block(t);
  }
  if (rows != survey.rows)
    throw Error(reader.name() + ": the file changed while it was read (it has fewer rows)");
  reader.report_done();
}

}  // namespace kestrova
