// xlsx_read.cc: the first worksheet of a workbook. The archive is read through libzip and its
// parts through expat; the sheet's XML is inflated on this thread, cut at row boundaries into
// chunks, and the chunks are parsed on all cores while the next ones inflate. A sheet whose
// central record indexes its separately deflated pieces (as xlsx_write.cc makes them) has its
// groups of rows inflated on all cores as well. The parsed chunks go to a sink: the whole read
// keeps them all and builds the table from them; the streamed reads (xlsx_stream.h) tally the
// columns' kinds, or hand rows on in blocks, and drop each chunk once it is used.
#include "xlsx_read.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>
#include <zip.h>
#include <zlib.h>

#include "column_typing.h"
#include "crc_join.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/core/text.h"
#include "kestrova/files/table_files.h"
#include "xlsx_stream.h"
#include "zip_write.h"

namespace kestrova {

namespace {

std::atomic<std::uint64_t> memory_limit_override{0};
std::atomic<std::size_t> block_cells_override{0};


// What one read may hold, and the one text for running past it.
class MemoryBudget {
 public:
  MemoryBudget(std::string file)
      : file_(std::move(file)),
        limit_(memory_limit_override.load() ? memory_limit_override.load()
                                            : available_memory_bytes()) {}
  // Throws Error when `bytes` more than what is already held would not fit.
  void need(std::uint64_t bytes, const std::string& what) const {
    if (limit_ == 0 || held_ + bytes <= limit_) return;
    throw Error(file_ + ": reading " + what + " needs " +
                format_bytes(static_cast<double>(held_ + bytes)) + " of memory, more than the " +
                format_bytes(static_cast<double>(limit_)) + " available");
  }
  void hold(std::uint64_t bytes) { held_ += bytes; }
  void release(std::uint64_t bytes) { held_ -= std::min(held_, bytes); }

 private:
  std::string file_;
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

std::string_view local_name(const char* qname) {
  const char* colon = std::strrchr(qname, ':');
  return colon ? colon + 1 : qname;
}

const char* attribute(const char** atts, std::string_view key, bool prefixed = false) {
  for (const char** a = atts; *a; a += 2) {
    const bool has_prefix = std::strchr(a[0], ':') != nullptr;
    if (local_name(a[0]) == key && has_prefix == prefixed) return a[1];
  }
  return nullptr;
}

class Zip {
 public:
  explicit Zip(const std::filesystem::path& path) : name_(path_to_utf8(path)) {
    int code = 0;
    archive_ = zip_open(name_.c_str(), ZIP_RDONLY, &code);
    if (!archive_) {
      if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)
        throw Error(name_ + " is not an .xlsx workbook (it is not a zip archive)");
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      const std::string why = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw Error(name_ + ": the file cannot be opened (" + why + ")");
    }
  }
  ~Zip() { zip_discard(archive_); }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  bool has(const std::string& entry) const {
    return zip_name_locate(archive_, entry.c_str(), 0) >= 0;
  }

  // The size the archive declares for an entry (it may lie), or 0 when unknown.
  std::uint64_t declared_size(const std::string& entry) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive_, entry.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return st.size;
  }

  // Streams one entry's bytes into `sink`; false when the entry is absent.
  bool read(const std::string& entry, const std::function<void(const char*, std::size_t)>& sink) {
    zip_file_t* f = zip_fopen(archive_, entry.c_str(), 0);
    if (!f) return false;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(f, &zip_fclose);
    std::vector<char> buffer(1 << 18);
    for (;;) {
      const zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
      if (n < 0)
        throw Error(name_ + ": the part " + entry + " is damaged and cannot be read (" +
                    zip_file_strerror(f) + ")");
      if (n == 0) break;
      sink(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Group {
    std::uint64_t compressed, raw;
  };
  // Where the independently deflated pieces of a deflated entry lie, when the writer noted them
  // and the note agrees with the entry's sizes; empty otherwise.
  std::vector<Group> piece_groups(const std::string& entry) const {
    const zip_int64_t index = zip_name_locate(archive_, entry.c_str(), 0);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_DEFLATE ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_CRC))
      return {};
    zip_uint16_t length = 0;
    const zip_uint8_t* field = zip_file_extra_field_get_by_id(
        archive_, static_cast<zip_uint64_t>(index), piece_index_id, 0, &length, ZIP_FL_CENTRAL);
    if (!field || length < 4) return {};
    auto u64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | field[at + static_cast<std::size_t>(i)];
      return v;
    };
    const std::size_t count = field[0] | (field[1] << 8) | (field[2] << 16) | (std::size_t{field[3]} << 24);
    if (count < 2 || length != 4 + 16 * count) return {};
    std::vector<Group> groups(count);
    std::uint64_t compressed = 0, raw = 0;
    for (std::size_t g = 0; g < count; ++g) {
      groups[g] = {u64(4 + 16 * g), u64(12 + 16 * g)};
      compressed += groups[g].compressed;
      raw += groups[g].raw;
      if (groups[g].compressed > (1ull << 40) || groups[g].raw > (1ull << 40)) return {};
    }
    if (compressed != st.comp_size || raw != st.size) return {};
    crc_ = st.crc;
    return groups;
  }
  std::uint32_t crc() const { return crc_; }

  // Streams one entry's bytes as stored (still deflated) into `sink`, in slices of at most
  // `slice` bytes that never cross the group ends of `groups`.
  void read_stored(const std::string& entry, const std::vector<Group>& groups,
                   const std::function<void(std::size_t group, std::string bytes)>& sink) {
    const zip_int64_t index = zip_name_locate(archive_, entry.c_str(), 0);
    zip_file_t* f = index < 0 ? nullptr
                              : zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED);
    if (!f) throw Error(name_ + ": the part " + entry + " cannot be read (" + zip_strerror(archive_) + ")");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(f, &zip_fclose);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::string bytes(groups[g].compressed, '\0');
      std::size_t have = 0;
      while (have < bytes.size()) {
        const zip_int64_t n = zip_fread(f, bytes.data() + have, bytes.size() - have);
        if (n <= 0)
          throw Error(name_ + ": the part " + entry + " is damaged and cannot be read (" +
                      (n < 0 ? zip_file_strerror(f) : "it ends early") + ")");
        have += static_cast<std::size_t>(n);
      }
      sink(g, std::move(bytes));
    }
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  zip_t* archive_ = nullptr;
  mutable std::uint32_t crc_ = 0;
};

// Inflates one group of pieces whose text is `raw` bytes long; false when the bytes are not that.
bool inflate_group(const std::string& bytes, std::uint64_t raw, std::string& out) {
  out.assign(raw, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  std::size_t in_left = bytes.size(), out_left = out.size();
  int status = Z_OK;
  while (status == Z_OK && (in_left || out_left)) {
    const std::size_t in_slice = std::min<std::size_t>(in_left, 1u << 30);
    const std::size_t out_slice = std::min<std::size_t>(out_left, 1u << 30);
    z.avail_in = static_cast<uInt>(in_slice);
    z.avail_out = static_cast<uInt>(out_slice);
    status = inflate(&z, Z_SYNC_FLUSH);
    in_left -= in_slice - z.avail_in;
    out_left -= out_slice - z.avail_out;
    if (status == Z_BUF_ERROR && in_slice - z.avail_in == 0 && out_slice - z.avail_out == 0) break;
  }
  inflateEnd(&z);
  return (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR) && in_left == 0 &&
         out_left == 0;
}

using ExpatParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

ExpatParser make_parser(void* user) {
  ExpatParser parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) throw Error("out of memory while reading a workbook");
  XML_SetUserData(parser.get(), user);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  return parser;
}

std::string xml_error(XML_Parser p, std::size_t line_offset = 0) {
  return std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
         std::to_string(XML_GetCurrentLineNumber(p) + line_offset);
}

// Parses one small XML part with handlers that see local names. Throws Error naming the part.
struct XmlHandlers {
  std::function<void(std::string_view, const char**)> start;
  std::function<void(std::string_view)> end;
  std::function<void(const char*, int)> text;
};

bool parse_part(Zip& zip, const std::string& part, XmlHandlers& h) {
  ExpatParser parser = make_parser(&h);
  XML_SetElementHandler(
      parser.get(),
      [](void* d, const XML_Char* n, const XML_Char** a) {
        auto* x = static_cast<XmlHandlers*>(d);
        if (x->start) x->start(local_name(n), a);
      },
      [](void* d, const XML_Char* n) {
        auto* x = static_cast<XmlHandlers*>(d);
        if (x->end) x->end(local_name(n));
      });
  if (h.text)
    XML_SetCharacterDataHandler(parser.get(), [](void* d, const XML_Char* s, int len) {
      static_cast<XmlHandlers*>(d)->text(s, len);
    });
  auto fail = [&] {
    throw Error(zip.name() + ": the part " + part + " is damaged (" + xml_error(parser.get()) + ")");
  };
  const bool found = zip.read(part, [&](const char* data, std::size_t n) {
    if (XML_Parse(parser.get(), data, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) fail();
  });
  if (!found) return false;
  if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) fail();
  return true;
}

// ---- Stage 1: which parts hold the first sheet and the shared strings ----

struct Relationship {
  std::string id, type, target;
};

std::vector<Relationship> read_rels(Zip& zip, const std::string& part) {
  std::vector<Relationship> out;
  XmlHandlers h;
  h.start = [&](std::string_view name, const char** atts) {
    if (name != "Relationship") return;
    auto get = [&](const char* k) {
      const char* v = attribute(atts, k);
      return std::string(v ? v : "");
    };
    out.push_back({get("Id"), get("Type"), get("Target")});
  };
  parse_part(zip, part, h);
  return out;
}


// A relationship target relative to the folder of the part that names it, or absolute (/xl/...).
std::string resolve(const std::string& from_part, const std::string& target) {
  std::string path = target.starts_with('/') ? target.substr(1)
                     : from_part.rfind('/') == std::string::npos
                         ? target
                         : from_part.substr(0, from_part.rfind('/') + 1) + target;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string rels_of(const std::string& part) {
  const auto slash = part.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  return dir + "_rels/" + part.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
}

struct WorkbookParts {
  std::string sheet, strings;  // strings empty when the workbook has none
};

WorkbookParts locate_parts(Zip& zip) {
  const std::string& file = zip.name();
  std::string workbook;
  for (const Relationship& r : read_rels(zip, "_rels/.rels"))
    if (std::string_view(r.type).ends_with("/officeDocument")) workbook = resolve("", r.target);
  if (workbook.empty() || !zip.has(workbook))
    throw Error(file + " is not an .xlsx workbook (the archive holds no workbook)");

  std::string first_sheet_id;
  XmlHandlers wb;
  wb.start = [&](std::string_view name, const char** atts) {
    if (name == "sheet" && first_sheet_id.empty())
      if (const char* id = attribute(atts, "id", true)) first_sheet_id = id;
  };
  parse_part(zip, workbook, wb);
  if (first_sheet_id.empty()) throw Error(file + ": the workbook has no worksheet");

  WorkbookParts parts;
  for (const Relationship& r : read_rels(zip, rels_of(workbook))) {
    if (r.id == first_sheet_id) parts.sheet = resolve(workbook, r.target);
    if (std::string_view(r.type).ends_with("/sharedStrings")) parts.strings = resolve(workbook, r.target);
  }
  if (parts.sheet.empty() || !zip.has(parts.sheet))
    throw Error(file + ": the workbook's first worksheet is missing from the archive");
  return parts;
}

// ---- Stage 2: the shared strings ----

// Texts grow in steps; each step is checked against the budget before the text may double.
constexpr std::size_t memory_check_step = 64u << 20;

std::vector<std::string> read_shared_strings(Zip& zip, const std::string& part,
                                             MemoryBudget& budget) {
  std::vector<std::string> shared;
  if (part.empty()) return shared;
  bool in_si = false, in_t = false;
  int phonetic = 0;
  std::uint64_t bytes = 0, checked = 0;
  XmlHandlers h;
  h.start = [&](std::string_view n, const char**) {
    if (n == "si") {
      in_si = true;
      bytes += sizeof(std::string);
      shared.emplace_back();
    } else if (n == "rPh") {
      ++phonetic;
    } else if (n == "t") {
      in_t = in_si && phonetic == 0;
    }
  };
  h.end = [&](std::string_view n) {
    if (n == "si") {
      in_si = false;
      shared.back() = decode_xstring(std::move(shared.back()));
    } else if (n == "rPh") {
      --phonetic;
    } else if (n == "t") {
      in_t = false;
    }
  };
  h.text = [&](const char* s, int len) {
    if (!in_t) return;
    bytes += static_cast<std::size_t>(len);
    if (bytes >= checked + memory_check_step) {
      // The growing text may take twice its size while it is copied to a larger buffer.
      budget.need(bytes + shared.back().size(), "the shared strings of the workbook");
      checked = bytes;
    }
    shared.back().append(s, static_cast<std::size_t>(len));
  };
  parse_part(zip, part, h);
  budget.hold(bytes);
  return shared;
}

// ---- Stage 3: the sheet's cells, parsed in chunks ----

// "BC12" -> column 54 (zero-based); none for a malformed reference.
std::optional<std::size_t> column_of(const char* ref) {
  std::size_t col = 0;
  int letters = 0;
  for (; *ref >= 'A' && *ref <= 'Z'; ++ref, ++letters) {
    col = col * 26 + static_cast<std::size_t>(*ref - 'A' + 1);
    if (col > xlsx_max_columns) return std::nullopt;
  }
  if (letters == 0) return std::nullopt;
  return col - 1;
}

// One present cell as parsed: 16 bytes, so that a sheet's raw cells take little more memory
// than the table made from them.
struct RawCell {
  enum Tag : std::uint8_t { number, text, shared };
  std::uint64_t payload;   // the double's bits, or an index into the chunk's texts or the shared strings
  std::uint32_t row;       // index into the chunk's rows
  std::uint16_t column;
  Tag tag;
};
static_assert(sizeof(RawCell) == 16);

struct Chunk {
  std::string xml;                    // dropped once parsed
  std::string deflated;               // when not empty: the xml, still deflated, of one group
  std::uint64_t raw_size = 0;         // of a deflated chunk
  std::size_t group = 0;              // of a deflated chunk
  std::uint32_t crc = 0;              // of a deflated chunk's xml, once inflated
  std::size_t first_line = 1;         // line of the part where the chunk begins
  std::vector<std::int64_t> row_refs; // each row element's r, or -1 when it has none
  std::vector<std::uint32_t> rows;    // each row element's 0-based sheet row, once placed
  std::vector<RawCell> cells;         // ordered by column, then as found
  std::vector<std::uint32_t> column_starts;  // cells of column j: [column_starts[j], [j + 1])
  std::vector<std::string> texts;
  std::string damage;                 // the first fault found, empty when none
  std::uint64_t held = 0;             // bytes() when placed, as the budget holds them

  std::uint64_t bytes() const {
    std::uint64_t b = cells.size() * sizeof(RawCell) + texts.size() * sizeof(std::string) +
                      column_starts.size() * 4 + rows.size() * 12;
    for (const std::string& t : texts) b += t.capacity() > 15 ? t.capacity() : 0;
    return b;
  }
};

// The SAX state of one chunk of rows (or of a whole sheet, fed as it comes).
class ChunkParser {
 public:
  ChunkParser(Chunk& chunk, std::size_t shared_count)
      : chunk_(chunk), shared_count_(shared_count), parser_(make_parser(this)) {
    XML_SetElementHandler(parser_.get(), &ChunkParser::on_start, &ChunkParser::on_end);
    XML_SetCharacterDataHandler(parser_.get(), &ChunkParser::on_text);
  }

  // False once the chunk is found damaged (chunk.damage says why).
  bool feed(const char* data, std::size_t n, bool last) {
    if (!chunk_.damage.empty()) return false;
    while (n > 0 || last) {
      const std::size_t slice = std::min<std::size_t>(n, 1u << 30);
      const bool final_slice = last && slice == n;
      if (XML_Parse(parser_.get(), data, static_cast<int>(slice), final_slice) != XML_STATUS_OK) {
        if (chunk_.damage.empty()) chunk_.damage = xml_error(parser_.get(), chunk_.first_line - 1);
        return false;
      }
      data += slice;
      n -= slice;
      if (final_slice) break;
    }
    return chunk_.damage.empty();
  }

  // The same events from the fast scanner below.
  void element_start(std::string_view n, const char** atts) { start(n, atts); }
  void element_end(std::string_view n) { end(n); }
  void element_text(const char* s, std::size_t len) {
    if (in_value_) value_.append(s, len);
  }

  // Orders the cells by column (a counting sort that keeps their order within a column).
  void finish() {
    std::size_t width = 0;
    for (const RawCell& c : chunk_.cells) width = std::max<std::size_t>(width, c.column + 1u);
    chunk_.column_starts.assign(width + 1, 0);
    for (const RawCell& c : chunk_.cells) ++chunk_.column_starts[c.column + 1u];
    for (std::size_t j = 0; j < width; ++j) chunk_.column_starts[j + 1] += chunk_.column_starts[j];
    std::vector<std::uint32_t> next(chunk_.column_starts.begin(), chunk_.column_starts.end() - 1);
    std::vector<RawCell> sorted(chunk_.cells.size());
    for (const RawCell& c : chunk_.cells) sorted[next[c.column]++] = c;
    chunk_.cells = std::move(sorted);
  }

 private:
  void damaged(std::string why) {
    if (chunk_.damage.empty()) chunk_.damage = std::move(why);
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  static void on_start(void* self, const XML_Char* qname, const XML_Char** atts) {
    static_cast<ChunkParser*>(self)->start(local_name(qname), atts);
  }
  static void on_end(void* self, const XML_Char* qname) {
    static_cast<ChunkParser*>(self)->end(local_name(qname));
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    auto* p = static_cast<ChunkParser*>(self);
    if (p->in_value_) p->value_.append(s, static_cast<std::size_t>(len));
  }

  void start(std::string_view n, const char** atts) {
    if (n == "row") {
      const char* r = attribute(atts, "r");
      std::int64_t ref = -1;
      if (r) {
        std::uint64_t v = 0;
        if (std::from_chars(r, r + std::strlen(r), v).ec != std::errc{} || v == 0)
          return damaged(std::string("row reference '") + r + "'");
        ref = static_cast<std::int64_t>(std::min<std::uint64_t>(v, xlsx_max_rows + 1));
      }
      chunk_.row_refs.push_back(ref);
      col_ = 0;
      in_row_ = true;
    } else if (n == "c") {
      if (!in_row_) return damaged("a cell outside any row");
      if (const char* r = attribute(atts, "r")) {
        const auto c = column_of(r);
        if (!c) return damaged(std::string("cell reference '") + r + "'");
        col_ = *c;
      }
      const char* t = attribute(atts, "t");
      type_ = !t ? 'n'
              : std::strcmp(t, "s") == 0 ? 's'
              : std::strcmp(t, "str") == 0 || std::strcmp(t, "inlineStr") == 0 ||
                      std::strcmp(t, "d") == 0
                  ? 't'
              : std::strcmp(t, "b") == 0 ? 'b'
              : std::strcmp(t, "e") == 0 ? 'e'
                                         : 'n';
      value_.clear();
      in_cell_ = true;
    } else if (n == "v" && in_cell_) {
      in_value_ = true;
    } else if (n == "is" && in_cell_) {
      in_inline_ = true;
    } else if (n == "rPh") {
      ++phonetic_;
    } else if (n == "t" && in_inline_ && phonetic_ == 0) {
      in_value_ = true;
    }
  }

  void end(std::string_view n) {
    if (n == "row") {
      in_row_ = false;
    } else if (n == "v" || n == "t") {
      in_value_ = false;
    } else if (n == "rPh") {
      --phonetic_;
    } else if (n == "is") {
      in_inline_ = false;
    } else if (n == "c" && in_cell_) {
      in_cell_ = false;
      end_cell();
    }
  }

  void end_cell() {
    if (col_ >= xlsx_max_columns) return damaged("a cell past the sheet's last column");
    RawCell cell{0, static_cast<std::uint32_t>(chunk_.row_refs.size() - 1),
                 static_cast<std::uint16_t>(col_), RawCell::number};
    bool present = true;
    switch (type_) {
      case 's': {
        std::size_t index = 0;
        if (std::from_chars(value_.data(), value_.data() + value_.size(), index).ec != std::errc{} ||
            index >= shared_count_)
          return damaged("a shared string index '" + value_ + "' that does not exist");
        cell.tag = RawCell::shared;
        cell.payload = index;
        break;
      }
      case 't':
      case 'b':
        cell.tag = RawCell::text;
        cell.payload = chunk_.texts.size();
        chunk_.texts.push_back(type_ == 'b' ? std::string(value_ == "1" ? "TRUE" : "FALSE")
                                            : decode_xstring(value_));
        break;
      case 'e':  // #N/A, #DIV/0! and the like: no value
        present = false;
        break;
      default: {
        if (value_.empty()) {
          present = false;
          break;
        }
        double v = 0;
        const auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), v);
        if (ec != std::errc{} || p != value_.data() + value_.size())
          return damaged("the number '" + value_ + "'");
        std::memcpy(&cell.payload, &v, sizeof v);
      }
    }
    if (present) chunk_.cells.push_back(cell);
    ++col_;
  }

  Chunk& chunk_;
  std::size_t shared_count_;
  ExpatParser parser_;
  std::size_t col_ = 0;
  char type_ = 'n';
  std::string value_;
  bool in_row_ = false, in_cell_ = false, in_value_ = false, in_inline_ = false;
  int phonetic_ = 0;
};

// A scanner for the plain XML that rows of cells are written in, several times faster than
// expat: elements, attributes in quotes, text with the five named entities and character
// references. It gives up (false) on anything else (comments, CDATA, processing instructions,
// a CR or a control character, an entity in an attribute, text that is not UTF-8, a mismatched
// tag), and the chunk is then parsed again by expat, which decides.
class FastRowScanner {
 public:
  FastRowScanner(const std::string& xml, ChunkParser& sink) : s_(xml), sink_(sink) {}

  bool run(const Chunk& chunk) {
    const std::size_t n = s_.size();
    std::size_t pos = 0;
    while (pos < n) {
      if (!chunk.damage.empty()) return true;
      if (s_[pos] != '<') {
        const std::size_t end = std::min(n, s_.find('<', pos));
        if (!text(pos, end)) return false;
        pos = end;
        continue;
      }
      if (pos + 1 >= n) return false;
      if (s_[pos + 1] == '/') {
        std::size_t p = pos + 2;
        const std::size_t name = p;
        while (p < n && !is_space(s_[p]) && s_[p] != '>') ++p;
        const std::string_view closing = s_.substr(name, p - name);
        while (p < n && is_space(s_[p])) ++p;
        if (p >= n || s_[p] != '>' || open_.empty() || open_.back() != closing) return false;
        open_.pop_back();
        name_.assign(closing);
        sink_.element_end(local_name(name_.c_str()));
        pos = p + 1;
        continue;
      }
      if (s_[pos + 1] == '!' || s_[pos + 1] == '?') return false;
      std::size_t p = pos + 1;
      const std::size_t name = p;
      while (p < n && !is_space(s_[p]) && s_[p] != '>' && s_[p] != '/' && s_[p] != '=' && s_[p] != '<' &&
             s_[p] != '"' && s_[p] != '\'')
        ++p;
      if (p == name) return false;
      const std::string_view element = s_.substr(name, p - name);
      // Attributes: name="value" or name='value', no entity, no whitespace but spaces.
      scratch_.clear();
      offsets_.clear();
      for (;;) {
        const std::size_t before = p;
        while (p < n && is_space(s_[p])) ++p;
        if (p >= n) return false;
        if (s_[p] == '>' || s_[p] == '/') break;
        if (p == before) return false;  // attributes are set apart by whitespace
        const std::size_t key = p;
        while (p < n && !is_space(s_[p]) && s_[p] != '=' && s_[p] != '>' && s_[p] != '/' && s_[p] != '<')
          ++p;
        if (p == key) return false;
        const std::size_t key_end = p;
        while (p < n && is_space(s_[p])) ++p;
        if (p >= n || s_[p] != '=') return false;
        ++p;
        while (p < n && is_space(s_[p])) ++p;
        if (p >= n || (s_[p] != '"' && s_[p] != '\'')) return false;
        const char quote = s_[p++];
        const std::size_t value = p;
        while (p < n && s_[p] != quote) {
          const auto c = static_cast<unsigned char>(s_[p]);
          if (c == '&' || c == '<' || c < 0x20 || c >= 0x80) return false;
          ++p;
        }
        if (p >= n) return false;
        offsets_.push_back(scratch_.size());
        scratch_.append(s_.substr(key, key_end - key)).push_back('\0');
        offsets_.push_back(scratch_.size());
        scratch_.append(s_.substr(value, p - value)).push_back('\0');
        ++p;
      }
      const bool empty = s_[p] == '/';
      if (empty && (p + 1 >= n || s_[p + 1] != '>')) return false;
      pointers_.clear();
      for (const std::size_t o : offsets_) pointers_.push_back(scratch_.data() + o);
      pointers_.push_back(nullptr);
      for (std::size_t k = 0; k + 1 < offsets_.size(); k += 2)
        for (std::size_t m = 0; m < k; m += 2)
          if (std::strcmp(pointers_[k], pointers_[m]) == 0) return false;  // a repeated attribute
      name_.assign(element);
      sink_.element_start(local_name(name_.c_str()), pointers_.data());
      if (empty) {
        sink_.element_end(local_name(name_.c_str()));
        pos = p + 2;
      } else {
        open_.push_back(element);
        pos = p + 1;
      }
    }
    return open_.empty();
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool text(std::size_t begin, std::size_t end) {
    decoded_.clear();
    bool wide = false;
    for (std::size_t p = begin; p < end; ++p) {
      const auto c = static_cast<unsigned char>(s_[p]);
      if (c == '&') {
        const std::size_t semi = s_.find(';', p);
        if (semi == std::string_view::npos || semi >= end || semi - p > 12) return false;
        const std::string_view ref = s_.substr(p + 1, semi - p - 1);
        if (ref == "lt") decoded_ += '<';
        else if (ref == "gt") decoded_ += '>';
        else if (ref == "amp") decoded_ += '&';
        else if (ref == "quot") decoded_ += '"';
        else if (ref == "apos") decoded_ += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
          const bool hex = ref[1] == 'x';
          std::uint32_t code = 0;
          const char* first = ref.data() + (hex ? 2 : 1);
          const auto [q, ec] = std::from_chars(first, ref.data() + ref.size(), code, hex ? 16 : 10);
          if (ec != std::errc{} || q != ref.data() + ref.size() || first == q) return false;
          if ((code < 0x20 && code != 9 && code != 10 && code != 13) || (code >= 0xD800 && code < 0xE000) ||
              code == 0xFFFE || code == 0xFFFF || code > 0x10FFFF)
            return false;
          append_utf8(decoded_, code);
        } else {
          return false;
        }
        p = semi;
        continue;
      }
      if (c < 0x20 && c != '\t' && c != '\n') return false;  // a CR is normalised by XML: expat's job
      if (c == ']' && s_.substr(p, 3) == "]]>") return false;
      wide |= c >= 0x80;
      decoded_ += static_cast<char>(c);
    }
    if (wide && !is_valid_utf8(decoded_)) return false;
    if (wide && decoded_.find("\xEF\xBF\xBE") != std::string::npos) return false;
    if (wide && decoded_.find("\xEF\xBF\xBF") != std::string::npos) return false;
    if (!decoded_.empty()) sink_.element_text(decoded_.data(), decoded_.size());
    return true;
  }

  std::string_view s_;
  ChunkParser& sink_;
  std::vector<std::string_view> open_;
  std::string name_, scratch_, decoded_;
  std::vector<std::size_t> offsets_;
  std::vector<const char*> pointers_;
};

void parse_chunk(Chunk& chunk, std::size_t shared_count) {
  if (!chunk.deflated.empty()) {
    const bool whole = inflate_group(chunk.deflated, chunk.raw_size, chunk.xml);
    std::string().swap(chunk.deflated);
    if (!whole) {
      chunk.damage = "its compressed data is damaged";
      return;
    }
    chunk.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(chunk.xml.data()), chunk.xml.size()));
  }
  {
    ChunkParser fast(chunk, shared_count);
    if (FastRowScanner(chunk.xml, fast).run(chunk)) {
      if (chunk.damage.empty()) fast.finish();
      std::string().swap(chunk.xml);
      return;
    }
    chunk.row_refs.clear();
    chunk.cells.clear();
    chunk.texts.clear();
    chunk.damage.clear();
  }
  ChunkParser p(chunk, shared_count);
  // A chunk is a run of whole rows: wrapped in an element, it is a document of its own.
  static constexpr char open[] = "<sheetData>", close[] = "</sheetData>";
  if (p.feed(open, sizeof open - 1, false) && p.feed(chunk.xml.data(), chunk.xml.size(), false) &&
      p.feed(close, sizeof close - 1, true))
    p.finish();
  std::string().swap(chunk.xml);
}

struct SheetCells {
  std::vector<Chunk> chunks;
  std::size_t row_count = 0;  // rows of the sheet, the header row included
  std::size_t width = 0;
  std::size_t found = 0;      // present cells
};

// Takes each batch of parsed chunks, in sheet order, their rows placed and their bytes held by
// the budget. Called on the reading thread while the workers parse the next batch.
using ChunkSink = std::function<void(std::vector<Chunk>& batch)>;

// Cuts the sheet's XML, as it inflates, into the part around the cells (checked by one parser)
// and chunks of whole rows between <sheetData> and </sheetData>, parsed in batches on all cores.
class SheetReader {
 public:
  SheetReader(const std::string& file, const std::string& part, std::size_t shared_count,
              MemoryBudget& budget, ChunkSink sink)
      : file_(file), part_(part), shared_count_(shared_count), budget_(budget),
        sink_(std::move(sink)), skeleton_(make_parser(nullptr)) {}

  ~SheetReader() {
    if (running_.valid()) running_.wait();
  }

  void feed(const char* data, std::size_t n) {
    if (serial_) return feed_serial(data, n, false);
    if (state_ == State::start) {
      if (!looks_like_utf8(data, n)) {
        // Not UTF-8 (a byte-order mark or zero bytes of UTF-16): one parser reads it all.
        serial_ = true;
        serial_chunk_.emplace_back();
        serial_parser_ = std::make_unique<ChunkParser>(serial_chunk_.back(), shared_count_);
        return feed_serial(data, n, false);
      }
      state_ = State::prelude;
    }
    if (state_ == State::epilogue) return skeleton(data, n);
    if (pending_.size() + n > pending_.capacity())
      budget_.need(2 * (pending_.size() + n), "the rows of the worksheet " + part_);
    pending_.append(data, n);
    if (state_ == State::prelude) find_sheet_data();
    if (state_ == State::body) find_rows();
  }

  // One group of whole rows, still deflated: inflated and parsed by a worker.
  void add_deflated(std::size_t group, std::string bytes, std::uint64_t raw) {
    if (state_ != State::body || serial_) {
      std::string text;
      if (!inflate_group(bytes, raw, text)) damaged("its compressed data is damaged");
      note_crc(group, crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()), text.size());
      return feed(text.data(), text.size());
    }
    if (!pending_.empty()) emit(pending_.size());
    budget_.need(bytes.size() + raw, "the rows of the worksheet " + part_);
    Chunk c;
    c.deflated = std::move(bytes);
    c.raw_size = raw;
    c.group = group;
    filling_.push_back(std::move(c));
    if (filling_.size() >= 2 * worker_count()) launch();
  }

  void note_crc(std::size_t group, std::uint32_t crc, std::uint64_t size) {
    if (crcs_.size() <= group) crcs_.resize(group + 1);
    crcs_[group] = {crc, size};
  }
  // The CRC-32 of the groups noted so far, joined in their order.
  std::uint32_t crc() const {
    std::uint32_t crc = 0;
    for (const auto& [c, size] : crcs_) crc = crc32_join(crc, c, size);
    return crc;
  }

  SheetCells finish() {
    if (serial_) {
      feed_serial(nullptr, 0, true);
      serial_parser_->finish();
      return place(std::move(serial_chunk_));
    }
    if (state_ == State::prelude || state_ == State::start) {
      skeleton(pending_.data(), pending_.size());
    } else if (state_ == State::body) {
      const std::size_t end = pending_.find("</" + prefix_ + "sheetData");
      if (end == std::string::npos) damaged("the sheet data has no end");
      emit(end);
      skeleton(pending_.data(), pending_.size());
    }
    pending_.clear();
    if (XML_Parse(skeleton_.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK)
      damaged(xml_error(skeleton_.get(), skeleton_lines_));
    launch();
    std::vector<Chunk> last = collect();
    if (!last.empty()) sink_(last);
    return std::move(cells_);
  }

 private:
  enum class State { start, prelude, body, epilogue };
  static constexpr std::size_t chunk_bytes = 2u << 20;

  static bool looks_like_utf8(const char* data, std::size_t n) {
    if (n >= 2 && ((data[0] == '\xFE' && data[1] == '\xFF') || (data[0] == '\xFF' && data[1] == '\xFE')))
      return false;
    return std::memchr(data, '\0', std::min<std::size_t>(n, 4)) == nullptr;
  }

  [[noreturn]] void damaged(const std::string& why) {
    throw Error(file_ + ": the worksheet " + part_ + " is damaged (" + why + ")");
  }

  void feed_serial(const char* data, std::size_t n, bool last) {
    if (!serial_parser_->feed(data, n, last)) damaged(serial_chunk_.back().damage);
  }

  void skeleton(const char* data, std::size_t n) {
    if (XML_Parse(skeleton_.get(), data, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK)
      damaged(xml_error(skeleton_.get(), skeleton_lines_));
  }

  static bool is_name_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
  }

  // Finds the <sheetData> start tag (with the element prefix the part uses, if any); what comes
  // before it goes to the skeleton parser.
  void find_sheet_data() {
    static constexpr std::string_view name = "sheetData";
    for (std::size_t at = pending_.find(name, search_from_); at != std::string::npos;
         at = pending_.find(name, at + 1)) {
      if (at + name.size() >= pending_.size()) break;  // not yet known how the name ends
      std::size_t open = at;
      while (open > 0 && pending_[open - 1] != '<' && pending_[open - 1] != '>' &&
             !is_name_end(pending_[open - 1]))
        --open;
      if (open == 0 || pending_[open - 1] != '<' || !is_name_end(pending_[at + name.size()]))
        continue;
      const std::string prefix = pending_.substr(open, at - open);
      if (!prefix.empty() && prefix.back() != ':') continue;
      const std::size_t close = pending_.find('>', at);
      if (close == std::string::npos) {
        search_from_ = open - 1;
        return;
      }
      prefix_ = prefix;
      row_tag_ = "<" + prefix_ + "row";
      skeleton(pending_.data(), close + 1);
      body_lines_ = 1 + static_cast<std::size_t>(
                            std::count(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(close) + 1, '\n'));
      const bool empty = pending_[close - 1] == '/';
      pending_.erase(0, close + 1);
      search_from_ = 0;
      searched_to_ = 0;
      if (empty) {
        state_ = State::epilogue;
        skeleton(pending_.data(), pending_.size());
        pending_.clear();
      } else {
        state_ = State::body;
      }
      return;
    }
    // Keep only a tail that may hold the start of the tag; the rest is checked and dropped.
    if (pending_.size() > 4096) {
      const std::size_t keep = 256;
      skeleton(pending_.data(), pending_.size() - keep);
      pending_.erase(0, pending_.size() - keep);
    }
    search_from_ = pending_.size() > name.size() ? pending_.size() - name.size() : 0;
  }

  // Once enough bytes wait, cuts them at the last row start tag. The search runs backwards from
  // the end and never over bytes it has searched before, so each byte is looked at once at most.
  void find_rows() {
    if (pending_.size() < chunk_bytes) return;
    const std::size_t tag = row_tag_.size();
    const char* p = pending_.data();
    std::size_t at = pending_.size() - tag - 1;  // the byte after the tag must be there too
    const std::size_t stop = std::max<std::size_t>(searched_to_, 1);
    for (; at >= stop; --at) {
      if (p[at] == '<' && std::memcmp(p + at, row_tag_.data(), tag) == 0 && is_name_end(p[at + tag])) {
        emit(at);
        searched_to_ = 0;
        return;
      }
    }
    searched_to_ = pending_.size() - tag - 1;
  }

  // The first `end` pending bytes become a chunk.
  void emit(std::size_t end) {
    Chunk c;
    c.xml.assign(pending_, 0, end);
    c.first_line = body_lines_;
    body_lines_ += static_cast<std::size_t>(std::count(c.xml.begin(), c.xml.end(), '\n'));
    skeleton_lines_ = body_lines_ - 1;
    pending_.erase(0, end);
    state_ = State::body;
    filling_.push_back(std::move(c));
    if (filling_.size() >= 2 * worker_count()) launch();
  }

  // Hands the filled batch to the workers, then the batch they parsed before to the sink, so
  // that the sink works while the next batch parses.
  void launch() {
    std::vector<Chunk> parsed = collect();
    parsing_ = std::move(filling_);
    filling_.clear();
    if (!parsing_.empty()) {
      const std::size_t shared = shared_count_;
      running_ = std::async(std::launch::async, [this, shared] {
        parallel_for(parsing_.size(), 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) parse_chunk(parsing_[i], shared);
        });
      });
    }
    if (!parsed.empty()) sink_(parsed);
  }

  // The batch the workers parsed, its rows placed and its bytes held.
  std::vector<Chunk> collect() {
    if (!running_.valid()) return {};
    running_.get();
    for (Chunk& c : parsing_) {
      if (!c.damage.empty()) damaged(c.damage);
      if (c.raw_size) note_crc(c.group, c.crc, c.raw_size);
      place_rows(c);
      c.held = c.bytes();
      budget_.need(c.held, "the " + thousands(cells_.found + c.cells.size()) +
                               " cells of the worksheet " + part_);
      budget_.hold(c.held);
      cells_.found += c.cells.size();
      if (!c.column_starts.empty())
        cells_.width = std::max(cells_.width, c.column_starts.size() - 1);
    }
    return std::exchange(parsing_, {});
  }

  // Gives each row element its sheet row, in document order: its r, else the one after the last.
  void place_rows(Chunk& c) {
    c.rows.resize(c.row_refs.size());
    for (std::size_t i = 0; i < c.row_refs.size(); ++i) {
      const std::int64_t ref = c.row_refs[i];
      std::size_t next = cells_.row_count + 1;
      if (ref >= 0) {
        next = static_cast<std::size_t>(ref);
        if (next < cells_.row_count) damaged("row reference '" + std::to_string(ref) + "'");
      }
      if (next > xlsx_max_rows) damaged("a row past the sheet's last row");
      c.rows[i] = static_cast<std::uint32_t>(next - 1);
      cells_.row_count = std::max(cells_.row_count, next);
    }
    std::vector<std::int64_t>().swap(c.row_refs);
  }

  SheetCells place(std::vector<Chunk> chunks) {
    for (Chunk& c : chunks) {
      place_rows(c);
      cells_.found += c.cells.size();
      if (!c.column_starts.empty())
        cells_.width = std::max(cells_.width, c.column_starts.size() - 1);
    }
    sink_(chunks);
    return std::move(cells_);
  }

  const std::string& file_;
  const std::string& part_;
  std::size_t shared_count_;
  MemoryBudget& budget_;
  ChunkSink sink_;
  ExpatParser skeleton_;
  State state_ = State::start;
  std::string pending_;
  std::size_t search_from_ = 0;
  std::size_t searched_to_ = 0;  // bytes of pending_ known to hold no row start tag
  std::string prefix_, row_tag_;
  std::size_t body_lines_ = 1, skeleton_lines_ = 0;
  std::vector<Chunk> filling_, parsing_;
  std::future<void> running_;
  SheetCells cells_;
  bool serial_ = false;
  std::vector<Chunk> serial_chunk_;
  std::unique_ptr<ChunkParser> serial_parser_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> crcs_;  // per group of a piece index
};

// Reads the sheet's cells and hands them to `sink` in batches; the extent it found, its chunks
// left to the sink.
SheetCells read_sheet_cells(Zip& zip, const std::string& part, std::size_t shared_count,
                            MemoryBudget& budget, const ProgressFn& progress, ChunkSink sink) {
  SheetReader reader(zip.name(), part, shared_count, budget, std::move(sink));
  int reported = -1;
  auto report = [&](std::uint64_t done, std::uint64_t total) {
    // Reading the bytes is most of the work; the last percent is left for the table.
    if (!progress || !total) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(99, done * 100 / total));
    if (percent != reported) progress(reported = percent);
  };
  const std::vector<Zip::Group> groups = zip.piece_groups(part);
  if (groups.empty()) {
    const std::uint64_t declared = zip.declared_size(part);
    std::uint64_t done = 0;
    zip.read(part, [&](const char* data, std::size_t n) {
      reader.feed(data, n);
      report(done += n, declared);
    });
    return reader.finish();
  }
  // A sheet whose pieces were deflated apart (as this library writes them): the groups of whole
  // rows between the first and the last are inflated on all cores too. Groups too large to hold
  // twice go through the one-thread path.
  std::uint64_t done = 0, total = 0;
  for (const Zip::Group& g : groups) total += g.compressed;
  zip.read_stored(part, groups, [&](std::size_t g, std::string bytes) {
    const Zip::Group& group = groups[g];
    report(done += group.compressed, total);
    if (g > 0 && g + 1 < groups.size() && group.raw <= (16u << 20))
      return reader.add_deflated(g, std::move(bytes), group.raw);
    budget.need(group.raw, "the rows of the worksheet " + part);
    std::string text;
    if (!inflate_group(bytes, group.raw, text))
      throw Error(zip.name() + ": the worksheet " + part + " is damaged (its compressed data is damaged)");
    reader.note_crc(g, static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size())),
                    text.size());
    reader.feed(text.data(), text.size());
  });
  SheetCells cells = reader.finish();
  if (reader.crc() != zip.crc())
    throw Error(zip.name() + ": the worksheet " + part + " is damaged (its checksum does not match)");
  return cells;
}

// ---- Stage 4: the sheet's extent against sparseness and memory ----

// A sheet that cannot be a table: one without a header row, or too sparse.
void check_shape(const std::string& file, const SheetCells& cells) {
  if (cells.row_count == 0)
    throw Error(file + ": the first worksheet is empty; a header row is needed");
  // A table holds every cell of its extent. A sheet whose few cells sit far apart would become
  // a huge table of gaps; such a sheet is refused rather than allowed to exhaust memory.
  const double dense = static_cast<double>(cells.row_count) * static_cast<double>(cells.width);
  if (dense > 64.0 * static_cast<double>(cells.found) + 4'000'000.0)
    throw Error(file + ": the worksheet spreads " + std::to_string(cells.found) +
                " cells over " + std::to_string(cells.row_count) + " rows and " +
                std::to_string(cells.width) + " columns, too sparse to read as a table");
}

// The shape, and room for the whole table in memory.
void check_extent(const std::string& file, const SheetCells& cells, MemoryBudget& budget) {
  check_shape(file, cells);
  const double dense = static_cast<double>(cells.row_count) * static_cast<double>(cells.width);
  // Eight bytes a cell for the typed columns, and the cells of the columns being built.
  const std::uint64_t table = static_cast<std::uint64_t>(dense) * 8 +
                              static_cast<std::uint64_t>(worker_count()) * cells.row_count * sizeof(Cell);
  budget.need(table, "the table of " + thousands(cells.row_count) + " rows and " +
                         thousands(cells.width) + " columns (" +
                         thousands(static_cast<std::size_t>(dense)) + " cells)");
}

// ---- Stage 5: the table ----

// A numeric cell that is whole becomes an integer, any other a real.
Cell number_cell(std::uint64_t bits) {
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  if (v == std::floor(v) && std::fabs(v) < 0x1p63) return static_cast<std::int64_t>(v);
  return v;
}

std::string header_label(const Cell& head) {
  if (const auto* t = std::get_if<std::string>(&head)) return *t;
  if (is_missing(head)) return std::string();
  return real_text(std::get_if<std::int64_t>(&head) ? static_cast<double>(std::get<std::int64_t>(head))
                                                    : std::get<double>(head));
}

// One parsed cell as the table holds it. A chunk's own text is moved out: each cell is taken
// once.
Cell take_cell(Chunk& chunk, const RawCell& raw, const std::vector<std::string>& shared) {
  return raw.tag == RawCell::number ? number_cell(raw.payload)
         : raw.tag == RawCell::shared ? Cell{shared[raw.payload]}
                                      : Cell{std::move(chunk.texts[raw.payload])};
}

// Puts the cells of column `j` that `chunks` hold for sheet rows [first, first + cells.size())
// into `cells`; of two cells in one place, the later wins. Within a chunk a column's cells are
// in sheet order, so each chunk is entered by a binary search.
void gather_column(std::span<Chunk> chunks, std::size_t j, std::size_t first,
                   std::vector<Cell>& cells, const std::vector<std::string>& shared) {
  const std::size_t end = first + cells.size();
  for (Chunk& chunk : chunks) {
    if (j + 1 >= chunk.column_starts.size() || chunk.rows.empty() || chunk.rows.back() < first ||
        chunk.rows.front() >= end)
      continue;
    const auto begin_cell = chunk.cells.begin() + chunk.column_starts[j];
    const auto end_cell = chunk.cells.begin() + chunk.column_starts[j + 1];
    for (auto c = std::partition_point(begin_cell, end_cell,
                                       [&](const RawCell& raw) { return chunk.rows[raw.row] < first; });
         c != end_cell && chunk.rows[c->row] < end; ++c)
      cells[chunk.rows[c->row] - first] = take_cell(chunk, *c, shared);
  }
}

FeatureTable build_table(SheetCells& sheet, const std::vector<std::string>& shared) {
  const std::size_t rows = sheet.row_count - 1;
  std::vector<Label> labels(sheet.width);
  std::vector<std::shared_ptr<const ColumnData>> columns(sheet.width);
  parallel_for(sheet.width, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      std::vector<Cell> head(1, Cell{MissingCell{}}), cells(rows, Cell{MissingCell{}});
      gather_column(sheet.chunks, j, 0, head, shared);
      gather_column(sheet.chunks, j, 1, cells, shared);
      labels[j] = header_label(head[0]);
      columns[j] = typed_column(std::move(cells));
    }
  });
  std::vector<Chunk>().swap(sheet.chunks);
  FeatureTable table = FeatureTable::from_matrix({}, rows, {});
  for (std::size_t j = 0; j < sheet.width; ++j)
    table.insert_column(j, std::move(labels[j]), std::move(columns[j]));
  return table;
}

// ---- The streamed reads: a survey of the kinds, then the rows in blocks ----

// One column's tally as the survey walks its cells in sheet order. The class of the cell last
// seen is held back until a cell of a later row comes (or the sheet ends), as a later cell in
// the same place would replace it.
struct ColumnTally {
  ColumnTyping typing;
  std::uint64_t present = 0;  // data rows with a cell
  std::size_t row = 0;        // the sheet row of the held cell, 0 when none is held
  CellClass held = CellClass::whole;
  Cell head = MissingCell{};

  void commit() {
    if (row == 0) return;
    typing.add(held);
    ++present;
    row = 0;
  }
  void add(Chunk& chunk, const RawCell& raw, const std::vector<std::string>& shared) {
    const std::size_t at = chunk.rows[raw.row];
    if (at == 0) {
      head = take_cell(chunk, raw, shared);
      return;
    }
    if (at != row) commit();
    row = at;
    held = raw.tag != RawCell::number ? CellClass::text
           : std::holds_alternative<std::int64_t>(number_cell(raw.payload)) ? CellClass::whole
                                                                            : CellClass::real;
  }
};

// The stages every read of a workbook shares, around what `body(zip, sheet part, shared
// strings, budget)` does with the sheet.
template <class Body>
auto read_workbook(const std::filesystem::path& path, Body body) {
  Zip zip(path);
  try {
    MemoryBudget budget(zip.name());
    const WorkbookParts parts = locate_parts(zip);
    const std::vector<std::string> shared = read_shared_strings(zip, parts.strings, budget);
    return body(zip, parts.sheet, shared, budget);
  } catch (const std::bad_alloc&) {
    // The checks count what the read holds; this is the allocation they could not foresee.
    throw Error(zip.name() + ": the workbook needs more memory than this machine has available (" +
                format_bytes(static_cast<double>(available_memory_bytes())) + ")");
  }
}

// Drops the chunks of `window` that hold no cell of sheet row `from` or later.
void drop_chunks_before(std::vector<Chunk>& window, std::size_t from, MemoryBudget& budget) {
  const auto keep = std::find_if(window.begin(), window.end(), [&](const Chunk& c) {
    return !c.rows.empty() && c.rows.back() >= from;
  });
  for (auto c = window.begin(); c != keep; ++c) budget.release(c->held);
  window.erase(window.begin(), keep);
}

// The cells of a few MiB of doubles make one block of the streamed read.
std::size_t stream_block_cells() {
  const std::size_t cells = block_cells_override.load();
  return cells ? cells : std::size_t{1} << 21;
}

// Hands the rows of the sheet on in blocks as their chunks come in, each column in the form the
// survey found, holding the chunks that the next block still needs.
class BlockWindow {
 public:
  BlockWindow(const std::string& file, const XlsxSurvey& survey,
              const std::vector<std::string>& shared, MemoryBudget& budget,
              const std::function<void(const FeatureTable&)>& block)
      : file_(file), survey_(survey), shared_(shared), budget_(budget), block_(block),
        width_(survey.labels.size()),
        block_rows_(std::max<std::size_t>(1, stream_block_cells() / std::max<std::size_t>(1, width_))),
        typing_(width_) {
    for (const ColumnTyping& t : survey.typing) kinds_.push_back(t.kind());
  }

  void add(std::vector<Chunk>& batch) {
    for (Chunk& c : batch) {
      if (c.column_starts.size() > width_ + 1) changed("it has more columns");
      if (!c.rows.empty()) {
        if (c.rows.back() > survey_.rows) changed("it has more rows");
        seen_ = std::max<std::size_t>(seen_, c.rows.back());
      }
      window_.push_back(std::move(c));
    }
    // Rows before the last row seen are whole: a later chunk holds later rows only.
    hand_on(seen_, false);
  }

  void finish(const SheetCells& extent) {
    if (extent.row_count != survey_.rows + 1) changed("its number of rows differs");
    if (extent.width != width_) changed("its number of columns differs");
    hand_on(extent.row_count, true);
    for (std::size_t j = 0; j < width_; ++j)
      if (typing_[j].kind() != kinds_[j]) changed("a column's cells differ");
  }

 private:
  [[noreturn]] void changed(const std::string& why) const {
    throw Error(file_ + ": the file changed while it was read (" + why + ")");
  }

  // Hands on the rows before sheet row `whole` in full blocks, and with `last` the rest too.
  void hand_on(std::size_t whole, bool last) {
    if (!labels_checked_ && whole > 0) {
      for (std::size_t j = 0; j < width_; ++j) {
        std::vector<Cell> head(1, Cell{MissingCell{}});
        gather_column(window_, j, 0, head, shared_);
        if (header_label(head[0]) != survey_.labels[j]) changed("its labels differ");
      }
      labels_checked_ = true;
    }
    while (next_ < whole && (last || whole - next_ >= block_rows_)) {
      const std::size_t rows = std::min(block_rows_, whole - next_);
      hand_on_block(rows);
      next_ += rows;
      drop_chunks_before(window_, next_, budget_);
    }
  }

  void hand_on_block(std::size_t rows) {
    std::vector<std::shared_ptr<const ColumnData>> data(width_);
    parallel_for(width_, 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        std::vector<Cell> cells(rows, Cell{MissingCell{}});
        gather_column(window_, j, next_, cells, shared_);
        typing_[j].merge(typing_of(cells));
        data[j] = column_of_kind(std::move(cells), kinds_[j]);
      }
    });
    FeatureTable t = FeatureTable::from_matrix({}, rows, {});
    for (std::size_t j = 0; j < width_; ++j) {
      if (!data[j]) changed("a column's cells differ");
      t.insert_column(j, survey_.labels[j], std::move(data[j]));
    }
    block_(t);
  }

  const std::string& file_;
  const XlsxSurvey& survey_;
  const std::vector<std::string>& shared_;
  MemoryBudget& budget_;
  const std::function<void(const FeatureTable&)>& block_;
  std::size_t width_;
  std::size_t block_rows_;
  std::vector<ColumnKind> kinds_;
  std::vector<ColumnTyping> typing_;  // of the rows handed on
  std::vector<Chunk> window_;
  std::size_t seen_ = 0;   // the last sheet row a chunk held
  std::size_t next_ = 1;   // the first sheet row not handed on
  bool labels_checked_ = false;
};

// The code of an _xHHHH_ escape at `at`, or none.
std::optional<std::uint32_t> escape_at(std::string_view s, std::size_t at) {
  if (at + 7 > s.size() || s[at] != '_' || s[at + 1] != 'x' || s[at + 6] != '_') return std::nullopt;
  std::uint32_t code = 0;
  const auto [p, ec] = std::from_chars(s.data() + at + 2, s.data() + at + 6, code, 16);
  if (ec != std::errc{} || p != s.data() + at + 6) return std::nullopt;
  return code;
}

}  // namespace

std::string decode_xstring(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<std::uint32_t> code = escape_at(text, i);
    if (!code) {
      out += text[i++];
      continue;
    }
    std::uint32_t c = *code;
    std::size_t used = 7;
    if (c >= 0xD800 && c < 0xDC00) {
      // A character past U+FFFF escaped as a surrogate pair.
      const std::optional<std::uint32_t> low = escape_at(text, i + 7);
      if (!low || *low < 0xDC00 || *low >= 0xE000) {
        out += text[i++];
        continue;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
      used = 14;
    } else if (c >= 0xDC00 && c < 0xE000) {
      out += text[i++];
      continue;
    }
    append_utf8(out, c);
    i += used;
  }
  return out;
}

void set_xlsx_read_memory_limit(std::uint64_t bytes) { memory_limit_override.store(bytes); }

void set_xlsx_stream_block_cells(std::size_t cells) { block_cells_override.store(cells); }

FeatureTable load_table_xlsx(const std::filesystem::path& path, const ProgressFn& progress) {
  return read_workbook(path, [&](Zip& zip, const std::string& sheet,
                                 const std::vector<std::string>& shared, MemoryBudget& budget) {
    std::vector<Chunk> chunks;
    SheetCells cells = read_sheet_cells(zip, sheet, shared.size(), budget, progress,
                                        [&](std::vector<Chunk>& batch) {
                                          for (Chunk& c : batch) chunks.push_back(std::move(c));
                                        });
    cells.chunks = std::move(chunks);
    check_extent(zip.name(), cells, budget);
    FeatureTable table = build_table(cells, shared);
    if (progress) progress(100);
    return table;
  });
}

XlsxSurvey survey_table_xlsx(const std::filesystem::path& path, const ProgressFn& progress) {
  return read_workbook(path, [&](Zip& zip, const std::string& sheet,
                                 const std::vector<std::string>& shared, MemoryBudget& budget) {
    std::vector<ColumnTally> tally;
    const SheetCells cells = read_sheet_cells(
        zip, sheet, shared.size(), budget, progress, [&](std::vector<Chunk>& batch) {
          std::size_t width = tally.size();
          for (const Chunk& c : batch)
            if (!c.column_starts.empty()) width = std::max(width, c.column_starts.size() - 1);
          tally.resize(width);
          parallel_for(width, 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j)
              for (Chunk& c : batch)
                if (j + 1 < c.column_starts.size())
                  for (std::uint32_t k = c.column_starts[j]; k < c.column_starts[j + 1]; ++k)
                    tally[j].add(c, c.cells[k], shared);
          });
          for (const Chunk& c : batch) budget.release(c.held);
        });
    check_shape(zip.name(), cells);
    XlsxSurvey survey;
    survey.rows = cells.row_count - 1;
    tally.resize(cells.width);
    for (ColumnTally& t : tally) {
      t.commit();
      if (t.present < survey.rows) t.typing.add_missing();
      survey.labels.push_back(header_label(t.head));
      survey.typing.push_back(t.typing);
    }
    if (progress) progress(100);
    return survey;
  });
}

void stream_table_xlsx(const std::filesystem::path& path, const XlsxSurvey& survey,
                       const std::function<void(const FeatureTable& block)>& block,
                       const ProgressFn& progress) {
  read_workbook(path, [&](Zip& zip, const std::string& sheet,
                          const std::vector<std::string>& shared, MemoryBudget& budget) {
    BlockWindow window(zip.name(), survey, shared, budget, block);
    const SheetCells cells = read_sheet_cells(
        zip, sheet, shared.size(), budget, progress,
        [&](std::vector<Chunk>& batch) { window.add(batch); });
    window.finish(cells);
    if (progress) progress(100);
  });
}

}  // namespace kestrova
