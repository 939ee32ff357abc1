// table_writer.cc: whole-table saves as one block through the block writer.
#include "kestrova/files/table_files.h"
#include "table_sink.h"

#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"

namespace kestrova {

// Picks a CSV or workbook sink at construction and forwards blocks of rows to it. A whole-table
// save is the one-block case, and finish() must come last. The row total goes only to the workbook
// sink.
TableWriter::TableWriter(const std::filesystem::path& path, TableFormat format,
                         const FeatureTable& columns, std::size_t total_rows)
    : sink_(format == TableFormat::csv ? make_csv_sink(path, columns)
                                       : make_xlsx_sink(path, columns, total_rows)) {}

// Defined here because deleting the sink needs the complete Sink type, which the public header
// only declares.
TableWriter::~TableWriter() = default;

void TableWriter::write_rows(const FeatureTable& block) { sink_->write_rows(block); }
void TableWriter::finish() { sink_->finish(); }

// A file named just ".csv" has an empty extension, so it gives none.
std::optional<TableFormat> table_format_of(const std::filesystem::path& path) {
  std::string ext = path_to_utf8(path.extension());
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == ".csv") return TableFormat::csv;
  if (ext == ".xlsx") return TableFormat::xlsx;
  return std::nullopt;
}

void save_table_csv(const FeatureTable& table, const std::filesystem::path& path,
                    const ProgressFn& progress) {
  TableWriter w(path, TableFormat::csv, table, table.row_count());
  w.write_rows(table);
  w.finish();
  if (progress) progress(100);
}

void save_table_xlsx(const FeatureTable& table, const std::filesystem::path& path,
                     const ProgressFn& progress) {
  // Skips TableWriter, whose constructor passes no progress function on to the workbook sink.
  const std::unique_ptr<TableWriter::Sink> sink =
      make_xlsx_sink(path, table, table.row_count(), progress);
  sink->write_rows(table);
  sink->finish();
}

}  // namespace kestrova
