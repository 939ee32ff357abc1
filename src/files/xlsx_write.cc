// xlsx_write.cc: one worksheet through libxlsxwriter in its constant-memory mode.
#include <cmath>
#include <string>

#include <xlsxwriter.h>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/files/table_files.h"
#include "table_sink.h"

namespace kestrova {

namespace {

std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

class XlsxSink final : public TableWriter::Sink {
 public:
  XlsxSink(const std::filesystem::path& path, const FeatureTable& columns, std::size_t total_rows)
      : name_(path_text(path)), file_(path) {
    if (columns.column_count() > xlsx_max_columns)
      throw Error("A workbook sheet holds at most " + thousands(xlsx_max_columns) +
                  " columns; this table has " + thousands(columns.column_count()) +
                  ". Export it as CSV instead.");
    if (total_rows + 1 > xlsx_max_rows)
      throw Error("A workbook sheet holds at most " + thousands(xlsx_max_rows) +
                  " rows, the header included; this table has " + thousands(total_rows) +
                  " rows. Export it as CSV instead.");
    // Its scratch files go beside the target too, not into a /tmp that may be memory.
    tmpdir_ = path_text(path.has_parent_path() ? path.parent_path() : ".");
    const std::string temporary = path_text(file_.temporary_path());
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir_.data();
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(temporary.c_str(), &options);
    if (!book_) throw Error("cannot create " + name_ + " (is the folder writable?)");
    sheet_ = workbook_add_worksheet(book_, "Sheet1");
    for (std::size_t j = 0; j < columns.column_count(); ++j) {
      const Label& l = columns.column(j).label;
      const auto c = static_cast<lxw_col_t>(j);
      if (const auto* d = std::get_if<double>(&l)) number(0, c, *d);
      else check(worksheet_write_string(sheet_, 0, c, std::get<std::string>(l).c_str(), nullptr));
    }
  }

  ~XlsxSink() override {
    if (book_) workbook_close(book_);  // unfinished: closed, then removed with the temporary
  }

  void write_rows(const FeatureTable& table) override;

  void finish() override {
    const lxw_error closed = workbook_close(book_);
    book_ = nullptr;
    if (first_error_ != LXW_NO_ERROR)
      throw Error("cannot write " + name_ + ": " + lxw_strerror(first_error_));
    if (closed != LXW_NO_ERROR) throw Error("cannot write " + name_ + ": " + lxw_strerror(closed));
    file_.commit();
  }

 private:
  void check(lxw_error e) {
    if (e != LXW_NO_ERROR && first_error_ == LXW_NO_ERROR) first_error_ = e;
  }
  void number(lxw_row_t r, lxw_col_t c, double v) {
    if (std::isfinite(v)) check(worksheet_write_number(sheet_, r, c, v, nullptr));
  }

  std::string name_;
  AtomicFile file_;
  std::string tmpdir_;
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_error first_error_ = LXW_NO_ERROR;
  std::size_t next_row_ = 1;
};

void XlsxSink::write_rows(const FeatureTable& table) {
  // Constant-memory mode writes row by row, so cells go out in row order.
  for (std::size_t r = 0; r < table.row_count() && first_error_ == LXW_NO_ERROR; ++r) {
    const auto row = static_cast<lxw_row_t>(next_row_++);
    for (std::size_t j = 0; j < table.column_count(); ++j) {
      const ColumnData& d = *table.column(j).data;
      const auto c = static_cast<lxw_col_t>(j);
      if (d.missing(r)) continue;
      switch (d.kind()) {
        case ColumnKind::f32: number(row, c, d.f32_at(r)); break;
        case ColumnKind::f64: number(row, c, d.f64_at(r)); break;
        case ColumnKind::i64: number(row, c, static_cast<double>(d.i64_at(r))); break;
        case ColumnKind::text:
          check(worksheet_write_string(sheet_, row, c, d.text_at(r).c_str(), nullptr));
          break;
        case ColumnKind::mixed: {
          const Cell& cell = d.mixed_at(r);
          if (const auto* s = std::get_if<std::string>(&cell))
            check(worksheet_write_string(sheet_, row, c, s->c_str(), nullptr));
          else if (const auto* f = std::get_if<float>(&cell)) number(row, c, *f);
          else if (const auto* g = std::get_if<double>(&cell)) number(row, c, *g);
          else if (const auto* i = std::get_if<std::int64_t>(&cell))
            number(row, c, static_cast<double>(*i));
          break;
        }
      }
    }
  }
}

std::unique_ptr<TableWriter::Sink> make_xlsx_sink(const std::filesystem::path& path,
                                                  const FeatureTable& columns,
                                                  std::size_t total_rows) {
  return std::make_unique<XlsxSink>(path, columns, total_rows);
}

}  // namespace kestrova
