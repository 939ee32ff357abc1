// xlsx_write.h: the workbook package writer behind make_xlsx_sink, for the library and its tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "kestrova/files/table_files.h"
#include "zip_write.h"

namespace kestrova {

// Writes one workbook of one sheet straight into `file` (no temporary name): the parts that
// spreadsheet programs expect, the sheet's XML made and deflated on all cores block by block.
// Throws Error naming `name` with the system's reason when the file cannot be written.
class XlsxPackage {
 public:
  XlsxPackage(const std::filesystem::path& file, std::string name, const FeatureTable& columns,
              std::size_t total_rows, ProgressFn progress = {});
  void write_rows(const FeatureTable& block);
  void finish();

 private:
  std::string name_;
  ZipWriter zip_;
  std::size_t columns_;
  std::size_t total_rows_;
  ProgressFn progress_;
  int reported_ = -1;
  std::size_t next_row_ = 2;  // the sheet's row number of the next table row
};

// Throws Error, naming the limit, when a table of `columns` and `total_rows` cannot be a sheet.
void check_xlsx_limits(std::size_t columns, std::size_t total_rows);

}  // namespace kestrova
