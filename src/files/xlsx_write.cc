// xlsx_write.cc: a workbook package written directly: the sheet's XML made in parallel blocks,
// each block deflated on its own and the streams joined, as pigz joins them.
#include "xlsx_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/text.h"
#include "table_sink.h"

namespace kestrova {

namespace {

// These fixed parts go into the package unchanged. The part names listed here have to match the
// names given to the zip in the constructor and in finish. No shared strings part is listed,
// because each text cell carries its own text inline.
constexpr std::string_view content_types =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "</Types>";
constexpr std::string_view package_rels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
    "</Relationships>";
// The r:id of the sheet is looked up in workbook_rels, where rId1 leads to worksheets/sheet1.xml;
// change the two together.
constexpr std::string_view workbook =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<bookViews><workbookView/></bookViews>"
    "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
constexpr std::string_view workbook_rels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
    "</Relationships>";
// Cells are written without a style attribute, so they take entry 0 of cellXfs, the only one here.
constexpr std::string_view styles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";
// Leaves sheetData open: the label row and every block of rows follow it, and sheet_tail closes
// both elements.
constexpr std::string_view sheet_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>";
constexpr std::string_view sheet_tail = "</sheetData></worksheet>";

// About this much XML per block deflated on its own: large enough that the dictionary each
// block starts without costs little, small enough that all cores share a block of rows.
constexpr std::size_t piece_bytes = 1 << 20;


// Turns a column counted from 0 into sheet letters. There is no zero digit, so each step works on
// n - 1: column 25 has n = 26 and gives Z, column 26 has n = 27 and gives A, then n = 1 and
// another A, so AA.
std::string column_letters(std::size_t column) {
  std::string out;
  for (std::size_t n = column + 1; n; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

// Either case of a digit counts, so a literal _x000d has its underscore escaped just as _x000D
// has.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Element text as XML: & < > as entities; a CR and the characters XML cannot hold as _xHHHH_
// (ECMA-376 ST_Xstring), and the underscore of a literal _xHHHH as _x005F_ so it reads back.
void append_escaped(std::string& out, std::string_view text) {
  static const char* const hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '_':
        // Whatever follows the four digits: a next character escaped itself begins with '_'.
        if (i + 5 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
            is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]))
          out += "_x005F_";
        else
          out += '_';
        continue;
      default: break;
    }
    // The second test finds U+FFFE and U+FFFF, which are EF BF BE and EF BF BF in UTF-8; masking
    // the low bit of the third byte matches both. The size check keeps the look ahead inside the
    // text.
    if ((c < 0x20 && c != '\t' && c != '\n') ||
        (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
         (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)) {
      // The low bit of the third byte tells the two apart: BF gives 0xFFFE + 1 = 0xFFFF. The loop
      // then writes four digits from the top down, so a CR becomes _x000D_.
      const unsigned code = c < 0x20 ? c : 0xFFFE + (static_cast<unsigned char>(text[i + 2]) & 1);
      out += "_x";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 15];
      out += '_';
      // Skips the other two bytes of the character, which the escape has already replaced.
      if (c == 0xEF) i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
}

// Writes the XML of rows, one cell at a time, into a string the caller owns. Between calls it
// remembers the current row and the next free column, so the cells of a row must come from left to
// right between begin_row and end_row, and threads cannot share one object.
class SheetRows {
 public:
  SheetRows(const std::string& name, std::size_t columns) : name_(name) {
    letters_.reserve(columns);
    for (std::size_t j = 0; j < columns; ++j) letters_.push_back(column_letters(j));
  }

  // Takes the sheet's row number, counted from 1 with the labels in row 1. Resetting next_column_
  // lets a cell in column A go without a reference.
  void begin_row(std::string& out, std::size_t row) {
    row_text_ = std::to_string(row);
    out += "<row r=\"";
    out += row_text_;
    out += "\">";
    next_column_ = 0;
  }
  void end_row(std::string& out) { out += "</row>"; }

  void number(std::string& out, std::size_t column, double v) {
    // XML numbers here have no form for NaN or infinity, so such a cell is left out; next_column_
    // stays behind and the next cell written names its place.
    if (std::isfinite(v)) value(out, column, v);
  }
  // Kept apart from number so that the value never passes through a double, which would round
  // integers beyond 2^53.
  void integer(std::string& out, std::size_t column, std::int64_t v) { value(out, column, v); }
  // A numeric cell: the shortest text that reads back as the same value.
  template <class T>
  void value(std::string& out, std::size_t column, T v) {
    // The longest shortest-form double takes 24 characters and the longest int64 takes 20, so the
    // conversion always fits and its error code needs no test.
    char buf[32];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    open(out, column);
    out += "><v>";
    out.append(buf, static_cast<std::size_t>(end - buf));
    out += "</v></c>";
  }
  void text(std::string& out, std::size_t column, std::string_view t) {
    // Checked before anything is appended, so that the message can name the cell, such as B7, from
    // its column letters and row_text_.
    if (!is_valid_utf8(t))
      throw Error("cannot write " + name_ + ": the text in cell " + letters_[column] + row_text_ +
                  " is not valid UTF-8");
    open(out, column);
    // Without xml:space a reader may drop white space at the ends of the text. An empty text needs
    // no mark but still gets a cell, unlike a missing value.
    const bool keep_spaces =
        !t.empty() && (std::string_view(" \t\n\r").find(t.front()) != std::string_view::npos ||
                       std::string_view(" \t\n\r").find(t.back()) != std::string_view::npos);
    out += keep_spaces ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : " t=\"inlineStr\"><is><t>";
    append_escaped(out, t);
    out += "</t></is></c>";
  }

 private:
  // A cell names its place only after a gap: readers place the others one after another.
  void open(std::string& out, std::size_t column) {
    // Leaves the tag open for the caller to add its type and the closing bracket. With A5 written
    // and B5 missing, next_column_ is 1 when column 2 comes, so that cell is written with r="C5".
    if (column == next_column_) {
      out += "<c";
    } else {
      out += "<c r=\"";
      out += letters_[column];
      out += row_text_;
      out += '"';
    }
    next_column_ = column + 1;
  }

  // Only a reference: the name passed in must outlive this object.
  const std::string& name_;
  std::vector<std::string> letters_;
  std::string row_text_;
  std::size_t next_column_ = 0;
};

void append_cell(SheetRows& rows, std::string& out, const ColumnData& d, std::size_t r,
                 std::size_t column) {
  // A missing value writes no cell at all, which leaves a gap that SheetRows bridges with a
  // reference.
  if (d.missing(r)) return;
  switch (d.kind()) {
    // Widened first, so the digits are those of the double: 0.1f is written as
    // 0.10000000149011612.
    case ColumnKind::f32: rows.number(out, column, static_cast<double>(d.f32_at(r))); break;
    case ColumnKind::f64: rows.number(out, column, d.f64_at(r)); break;
    case ColumnKind::i64: rows.integer(out, column, d.i64_at(r)); break;
    case ColumnKind::text: rows.text(out, column, d.text_at(r)); break;
    case ColumnKind::mixed: {
      const Cell& cell = d.mixed_at(r);
      if (const auto* s = std::get_if<std::string>(&cell)) rows.text(out, column, *s);
      else if (const auto* f = std::get_if<float>(&cell)) rows.number(out, column, *f);
      else if (const auto* g = std::get_if<double>(&cell)) rows.number(out, column, *g);
      else if (const auto* i = std::get_if<std::int64_t>(&cell)) rows.integer(out, column, *i);
      break;
    }
  }
}

}  // namespace

void check_xlsx_limits(std::size_t columns, std::size_t total_rows) {
  if (columns > xlsx_max_columns)
    throw Error("A workbook sheet holds at most " + thousands(xlsx_max_columns) +
                " columns; this table has " + thousands(columns) + ". Export it as CSV instead.");
  // total_rows leaves out the labels, so a table of exactly xlsx_max_rows rows is one too many.
  if (total_rows + 1 > xlsx_max_rows)
    throw Error("A workbook sheet holds at most " + thousands(xlsx_max_rows) +
                " rows, the header included; this table has " + thousands(total_rows) +
                " rows. Export it as CSV instead.");
}

// Starts the sheet's entry and writes the labels as row 1. The entry stays open for write_rows to
// append to, and finish must close it before other parts are added.
XlsxPackage::XlsxPackage(const std::filesystem::path& file, std::string name,
                         const FeatureTable& columns, std::size_t total_rows, ProgressFn progress)
    : name_(std::move(name)),
      zip_(file, name_),
      columns_(columns.column_count()),
      total_rows_(total_rows),
      progress_(std::move(progress)) {
  check_xlsx_limits(columns_, total_rows_);
  zip_.begin("xl/worksheets/sheet1.xml");
  std::string head(sheet_head);
  SheetRows rows(name_, columns_);
  rows.begin_row(head, 1);
  for (std::size_t j = 0; j < columns_; ++j) {
    const Label& l = columns.column(j).label;
    if (const auto* d = std::get_if<double>(&l)) rows.number(head, j, *d);
    else rows.text(head, j, std::get<std::string>(l));
  }
  rows.end_row(head);
  zip_.append(deflate_piece(head, false));
}

// Cuts the block into pieces of whole rows, has the workers turn them into deflated XML one wave
// at a time, and appends each wave in row order. The block needs the same columns, in the same
// order, as the table given to the constructor.
void XlsxPackage::write_rows(const FeatureTable& block) {
  const std::size_t n = block.row_count();
  // Reckons 24 bytes for a cell and 16 for a row: 10 columns make 256 bytes, so 4096 rows a piece.
  // The floor of 1 keeps a very wide table from giving zero, by which the next line would divide.
  const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes / (24 * columns_ + 16));
  const std::size_t pieces = (n + per_piece - 1) / per_piece;
  // Bounds the finished pieces held in memory to two for each worker, however large the block is.
  const std::size_t wave = 2 * worker_count();
  std::vector<DeflatedPiece> done(std::min(pieces, wave));
  for (std::size_t first = 0; first < pieces; first += wave) {
    const std::size_t count = std::min(wave, pieces - first);
    parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
      // Each range of pieces has its own row state and buffer; clearing xml between pieces keeps
      // its capacity.
      SheetRows rows(name_, columns_);
      std::string xml;
      for (std::size_t p = b; p < e; ++p) {
        const std::size_t begin = (first + p) * per_piece, end = std::min(n, begin + per_piece);
        xml.clear();
        for (std::size_t r = begin; r < end; ++r) {
          rows.begin_row(xml, next_row_ + r);
          for (std::size_t j = 0; j < columns_; ++j)
            append_cell(rows, xml, *block.column(j).data, r, j);
          rows.end_row(xml);
        }
        // Each piece has its own slot, so the workers need no lock. False marks that more of the
        // stream follows; only finish passes true.
        done[p] = deflate_piece(xml, false);
      }
    });
    for (std::size_t p = 0; p < count; ++p) {
      zip_.append(done[p]);
      done[p] = DeflatedPiece{};
    }
    if (progress_ && total_rows_) {
      // Data starts in sheet row 2, so next_row_ - 2 counts the rows of earlier blocks. After a
      // block of 500 it is 502, and a second block of 500 ends at 1000.
      const std::size_t rows_done = next_row_ - 2 + std::min(n, (first + count) * per_piece);
      const int percent = static_cast<int>(std::min<std::size_t>(100, rows_done * 100 / total_rows_));
      // 100 is held back for finish, since the package is not complete until its last parts are
      // written.
      if (percent != reported_ && percent < 100) progress_(reported_ = percent);
    }
  }
  // Moved on only after all waves, because the workers compute their row numbers from it.
  next_row_ += n;
}

// To be called once, after the last block. The sheet's stream has to be ended and its entry closed
// before the fixed parts can follow; a table without rows still gets a sheet with its labels.
void XlsxPackage::finish() {
  zip_.append(deflate_piece(sheet_tail, true));
  zip_.end();
  zip_.add("[Content_Types].xml", content_types);
  zip_.add("_rels/.rels", package_rels);
  zip_.add("xl/workbook.xml", workbook);
  zip_.add("xl/_rels/workbook.xml.rels", workbook_rels);
  zip_.add("xl/styles.xml", styles);
  zip_.close();
  if (progress_ && reported_ != 100) progress_(reported_ = 100);
}

class XlsxSink final : public TableWriter::Sink {
 public:
  // The comma expression checks the limits before the AtomicFile is made, so a table that is too
  // large fails before any file is touched. The package writes to the temporary path, but its
  // errors name the path the user gave.
  XlsxSink(const std::filesystem::path& path, const FeatureTable& columns, std::size_t total_rows,
           ProgressFn progress)
      : file_((check_xlsx_limits(columns.column_count(), total_rows), path)),
        package_(file_.temporary_path(), path_to_utf8(path), columns, total_rows, std::move(progress)) {}

  void write_rows(const FeatureTable& block) override { package_.write_rows(block); }

  void finish() override {
    // The package must be closed before the commit, or the file put in place would lack its end.
    package_.finish();
    file_.commit();
  }

 private:
  AtomicFile file_;  // destroyed last: removes the temporary unless committed
  XlsxPackage package_;
};

// The limits are checked and the label row is written here already, so errors in either come
// before the first block.
std::unique_ptr<TableWriter::Sink> make_xlsx_sink(const std::filesystem::path& path,
                                                  const FeatureTable& columns,
                                                  std::size_t total_rows,
                                                  const ProgressFn& progress) {
  return std::make_unique<XlsxSink>(path, columns, total_rows, progress);
}

}  // namespace kestrova
