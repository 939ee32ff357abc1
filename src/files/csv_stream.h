// csv_stream.h: a CSV file read once, in chunks, its rows parsed on all cores; the parts of the
// reader that the streaming concat uses besides load_table_csv.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "column_typing.h"
#include "kestrova/files/table_files.h"

namespace kestrova {

// What one read of a CSV file learns without keeping its cells: the labels, each column's
// typing and the number of rows.
struct CsvSurvey {
  std::vector<std::string> labels;
  std::vector<ColumnTyping> typing;
  std::size_t rows = 0;
};

// Reads the whole file and types its columns, keeping no cell. Throws Error as load_table_csv.
CsvSurvey survey_table_csv(const std::filesystem::path& path, const ProgressFn& progress = {});

// Reads the file again and hands its rows to `block` in consecutive tables of a few MiB each,
// every column in the form `survey` gives it (ColumnKind::i64, f64 or text). Throws Error as
// load_table_csv, and when the file no longer matches the survey (it changed in between).
void stream_table_csv(const std::filesystem::path& path, const CsvSurvey& survey,
                      const std::function<void(const FeatureTable& block)>& block,
                      const ProgressFn& progress = {});

}  // namespace kestrova
