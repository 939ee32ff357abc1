// xlsx_read.cc: the first worksheet of a workbook, through libzip and expat, streamed.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <expat.h>
#include <zip.h>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/number_text.h"
#include "kestrova/files/table_files.h"

namespace kestrova {

namespace {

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
  explicit Zip(const std::filesystem::path& path) : name_(path_text(path)) {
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

  // Streams one entry's bytes into `sink`; false when the entry is absent.
  bool read(const std::string& entry, const std::function<void(const char*, std::size_t)>& sink) {
    zip_file_t* f = zip_fopen(archive_, entry.c_str(), 0);
    if (!f) return false;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(f, &zip_fclose);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
      if (n < 0)
        throw Error(name_ + ": the part " + entry + " is damaged and cannot be read (" +
                    zip_strerror(archive_) + ")");
      if (n == 0) break;
      sink(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  zip_t* archive_ = nullptr;
};

// Parses one XML part with handlers that see local names. Throws Error naming the part.
struct XmlHandlers {
  std::function<void(std::string_view, const char**)> start;
  std::function<void(std::string_view)> end;
  std::function<void(const char*, int)> text;
};

bool parse_part(Zip& zip, const std::string& part, XmlHandlers& h) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate(nullptr), &XML_ParserFree);
  XML_SetUserData(parser.get(), &h);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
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
    throw Error(zip.name() + ": the part " + part + " is damaged (" +
                XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser.get())) + ")");
  };
  const bool found = zip.read(part, [&](const char* data, std::size_t n) {
    if (XML_Parse(parser.get(), data, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) fail();
  });
  if (!found) return false;
  if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) fail();
  return true;
}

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

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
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

std::string number_text(const Cell& c) {
  if (const auto* i = std::get_if<std::int64_t>(&c)) return std::to_string(*i);
  return real_text(std::get<double>(c));
}

}  // namespace

FeatureTable load_table_xlsx(const std::filesystem::path& path, const ProgressFn& progress) {
  Zip zip(path);
  const std::string& file = zip.name();

  std::string workbook;
  for (const Relationship& r : read_rels(zip, "_rels/.rels"))
    if (ends_with(r.type, "/officeDocument")) workbook = resolve("", r.target);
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

  std::string sheet_part, strings_part;
  for (const Relationship& r : read_rels(zip, rels_of(workbook))) {
    if (r.id == first_sheet_id) sheet_part = resolve(workbook, r.target);
    if (ends_with(r.type, "/sharedStrings")) strings_part = resolve(workbook, r.target);
  }
  if (sheet_part.empty() || !zip.has(sheet_part))
    throw Error(file + ": the workbook's first worksheet is missing from the archive");

  std::vector<std::string> shared;
  if (!strings_part.empty()) {
    bool in_si = false, in_t = false;
    int phonetic = 0;
    XmlHandlers h;
    h.start = [&](std::string_view n, const char**) {
      if (n == "si") {
        in_si = true;
        shared.emplace_back();
      } else if (n == "rPh") {
        ++phonetic;
      } else if (n == "t") {
        in_t = in_si && phonetic == 0;
      }
    };
    h.end = [&](std::string_view n) {
      if (n == "si") in_si = false;
      else if (n == "rPh") --phonetic;
      else if (n == "t") in_t = false;
    };
    h.text = [&](const char* s, int len) {
      if (in_t) shared.back().append(s, static_cast<std::size_t>(len));
    };
    parse_part(zip, strings_part, h);
  }

  // The cells as found; the dense table is built once the sheet's extent is known.
  struct Found {
    std::uint32_t row, col;
    Cell cell;
  };
  std::vector<Found> found;
  std::size_t row_count = 0, width = 0;
  std::size_t row = 0, col = 0;
  bool in_row = false;
  std::string type, value;
  bool in_value = false, in_inline = false, in_cell = false;
  int phonetic = 0;
  auto damaged = [&](const std::string& why) {
    throw Error(file + ": the worksheet " + sheet_part + " is damaged (" + why + ")");
  };
  XmlHandlers s;
  s.start = [&](std::string_view n, const char** atts) {
    if (n == "row") {
      const char* r = attribute(atts, "r");
      std::size_t next = row_count + 1;
      if (r && (std::from_chars(r, r + std::strlen(r), next).ec != std::errc{} || next == 0 ||
                next < row_count))
        damaged(std::string("row reference '") + r + "'");
      if (next > xlsx_max_rows) damaged("a row past the sheet's last row");
      row = next - 1;
      row_count = std::max(row_count, row + 1);
      col = 0;
      in_row = true;
    } else if (n == "c") {
      if (!in_row) damaged("a cell outside any row");
      const char* r = attribute(atts, "r");
      if (r) {
        const auto c = column_of(r);
        if (!c) damaged(std::string("cell reference '") + r + "'");
        col = *c;
      }
      const char* t = attribute(atts, "t");
      type = t ? t : "n";
      value.clear();
      in_cell = true;
    } else if (n == "v" && in_cell) {
      in_value = true;
    } else if (n == "is" && in_cell) {
      in_inline = true;
    } else if (n == "rPh") {
      ++phonetic;
    } else if (n == "t" && in_inline && phonetic == 0) {
      in_value = true;
    }
  };
  s.end = [&](std::string_view n) {
    if (n == "row") {
      in_row = false;
    } else if (n == "v" || n == "t") {
      in_value = false;
    } else if (n == "rPh") {
      --phonetic;
    } else if (n == "is") {
      in_inline = false;
    } else if (n == "c" && in_cell) {
      in_cell = false;
      Cell cell = MissingCell{};
      if (type == "s") {
        std::size_t index = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), index).ec != std::errc{} ||
            index >= shared.size())
          damaged("a shared string index '" + value + "' that does not exist");
        cell = shared[index];
      } else if (type == "str" || type == "inlineStr" || type == "d") {
        cell = value;
      } else if (type == "b") {
        cell = std::string(value == "1" ? "TRUE" : "FALSE");
      } else if (type == "e") {
        // #N/A, #DIV/0! and the like: no value.
      } else if (!value.empty()) {
        double v = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec != std::errc{} || p != value.data() + value.size()) damaged("the number '" + value + "'");
        if (v == std::floor(v) && std::fabs(v) < 0x1p63) cell = static_cast<std::int64_t>(v);
        else cell = v;
      }
      if (col >= xlsx_max_columns) damaged("a cell past the sheet's last column");
      if (!is_missing(cell)) {
        found.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col),
                         std::move(cell)});
        width = std::max(width, col + 1);
      }
      ++col;
    }
  };
  s.text = [&](const char* text, int len) {
    if (in_value) value.append(text, static_cast<std::size_t>(len));
  };
  parse_part(zip, sheet_part, s);

  if (row_count == 0)
    throw Error(file + ": the first worksheet is empty; a header row is needed");
  // A table holds every cell of its extent. A sheet whose few cells sit far apart would become
  // a huge table of gaps; such a sheet is refused rather than allowed to exhaust memory.
  const double dense = static_cast<double>(row_count) * static_cast<double>(width);
  if (dense > 64.0 * static_cast<double>(found.size()) + 4'000'000.0)
    throw Error(file + ": the worksheet spreads " + std::to_string(found.size()) +
                " cells over " + std::to_string(row_count) + " rows and " +
                std::to_string(width) + " columns, too sparse to read as a table");

  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.col < b.col; });
  FeatureTable table = FeatureTable::from_matrix({}, row_count - 1, {});
  std::size_t next = 0;
  for (std::size_t j = 0; j < width; ++j) {
    std::vector<Cell> cells(row_count - 1, Cell{MissingCell{}});
    Cell head = MissingCell{};
    for (; next < found.size() && found[next].col == j; ++next) {
      if (found[next].row == 0) head = std::move(found[next].cell);
      else cells[found[next].row - 1] = std::move(found[next].cell);
    }
    std::string label;
    if (const auto* t = std::get_if<std::string>(&head)) label = *t;
    else if (!is_missing(head)) label = real_text(std::get_if<std::int64_t>(&head)
                                                      ? static_cast<double>(std::get<std::int64_t>(head))
                                                      : std::get<double>(head));
    bool any_text = false, any_real = false, any_missing = false;
    for (const Cell& c : cells) {
      any_text |= std::holds_alternative<std::string>(c);
      any_real |= std::holds_alternative<double>(c);
      any_missing |= is_missing(c);
    }
    // The CSV typing rule: integers only when whole and complete, reals when all numbers,
    // else texts, numbers spelled as the CSV writer spells them.
    for (Cell& c : cells) {
      if (is_missing(c) || std::holds_alternative<std::string>(c)) continue;
      if (any_text) c = number_text(c);
      else if ((any_real || any_missing) && std::holds_alternative<std::int64_t>(c))
        c = static_cast<double>(std::get<std::int64_t>(c));
    }
    table.insert_column(j, label, std::move(cells));
  }
  if (progress) progress(100);
  return table;
}

}  // namespace kestrova
