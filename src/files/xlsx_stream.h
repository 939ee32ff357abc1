// xlsx_stream.h: a workbook's first sheet read in two passes, keeping a bounded window of its
// cells; the parts of the workbook reader that the streaming concat uses besides load_table_xlsx.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "column_typing.h"
#include "kestrova/files/table_files.h"

namespace kestrova {

// What one read of a workbook learns without keeping its cells: the labels (row 1), each
// column's typing and the number of rows below the labels.
struct XlsxSurvey {
  std::vector<std::string> labels;
  std::vector<ColumnTyping> typing;
  std::size_t rows = 0;
};

// Reads the first sheet once and types its columns as load_table_xlsx does, holding only the
// shared strings and a window of the sheet's cells (a sheet not in UTF-8, which one parser
// reads whole, is held whole). Throws Error as load_table_xlsx, but needs no memory for the
// whole table.
XlsxSurvey survey_table_xlsx(const std::filesystem::path& path, const ProgressFn& progress = {});

// Reads the sheet again and hands its rows to `block` in consecutive tables of a few MiB of
// cells each, every column in the form `survey` gives it (ColumnKind::i64, f64 or text).
// Throws Error as load_table_xlsx, and "<file>: the file changed while it was read" when the
// sheet no longer matches the survey (labels, columns, rows or a column's kind).
void stream_table_xlsx(const std::filesystem::path& path, const XlsxSurvey& survey,
                       const std::function<void(const FeatureTable& block)>& block,
                       const ProgressFn& progress = {});

}  // namespace kestrova
