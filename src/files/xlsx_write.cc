// xlsx_write.cc: one worksheet through libxlsxwriter in its constant-memory mode.
#include <cmath>
#include <string>

#include <xlsxwriter.h>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/files/table_files.h"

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

void save_table_xlsx(const FeatureTable& table, const std::filesystem::path& path) {
  const std::string name = path_text(path);
  if (table.column_count() > xlsx_max_columns)
    throw Error("A workbook sheet holds at most " + thousands(xlsx_max_columns) +
                " columns; this table has " + thousands(table.column_count()) +
                ". Export it as CSV instead.");
  if (table.row_count() + 1 > xlsx_max_rows)
    throw Error("A workbook sheet holds at most " + thousands(xlsx_max_rows) +
                " rows, the header included; this table has " + thousands(table.row_count()) +
                " rows. Export it as CSV instead.");

  AtomicFile file(path);
  // Its scratch files go beside the target too, not into a /tmp that may be memory.
  std::string tmpdir = path_text(path.has_parent_path() ? path.parent_path() : ".");
  const std::string temporary = path_text(file.temporary_path());
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = tmpdir.data();
  options.use_zip64 = LXW_TRUE;
  lxw_workbook* book = workbook_new_opt(temporary.c_str(), &options);
  if (!book) throw Error("cannot create " + name + " (is the folder writable?)");
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Sheet1");

  lxw_error first_error = LXW_NO_ERROR;
  auto check = [&](lxw_error e) {
    if (e != LXW_NO_ERROR && first_error == LXW_NO_ERROR) first_error = e;
  };
  auto number = [&](lxw_row_t r, lxw_col_t c, double v) {
    if (std::isfinite(v)) check(worksheet_write_number(sheet, r, c, v, nullptr));
  };
  for (std::size_t j = 0; j < table.column_count(); ++j) {
    const Label& l = table.column(j).label;
    const auto c = static_cast<lxw_col_t>(j);
    if (const auto* d = std::get_if<double>(&l)) number(0, c, *d);
    else check(worksheet_write_string(sheet, 0, c, std::get<std::string>(l).c_str(), nullptr));
  }
  // Constant-memory mode writes row by row, so cells go out in row order.
  for (std::size_t r = 0; r < table.row_count() && first_error == LXW_NO_ERROR; ++r) {
    const auto row = static_cast<lxw_row_t>(r + 1);
    for (std::size_t j = 0; j < table.column_count(); ++j) {
      const ColumnData& d = *table.column(j).data;
      const auto c = static_cast<lxw_col_t>(j);
      if (d.missing(r)) continue;
      switch (d.kind()) {
        case ColumnKind::f32: number(row, c, d.f32_at(r)); break;
        case ColumnKind::f64: number(row, c, d.f64_at(r)); break;
        case ColumnKind::i64: number(row, c, static_cast<double>(d.i64_at(r))); break;
        case ColumnKind::text:
          check(worksheet_write_string(sheet, row, c, d.text_at(r).c_str(), nullptr));
          break;
        case ColumnKind::mixed: {
          const Cell& cell = d.mixed_at(r);
          if (const auto* s = std::get_if<std::string>(&cell))
            check(worksheet_write_string(sheet, row, c, s->c_str(), nullptr));
          else if (const auto* f = std::get_if<float>(&cell)) number(row, c, *f);
          else if (const auto* g = std::get_if<double>(&cell)) number(row, c, *g);
          else if (const auto* i = std::get_if<std::int64_t>(&cell))
            number(row, c, static_cast<double>(*i));
          break;
        }
      }
    }
  }
  const lxw_error closed = workbook_close(book);
  if (first_error != LXW_NO_ERROR)
    throw Error("cannot write " + name + ": " + lxw_strerror(first_error));
  if (closed != LXW_NO_ERROR) throw Error("cannot write " + name + ": " + lxw_strerror(closed));
  file.commit();
}

}  // namespace kestrova
