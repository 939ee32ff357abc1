// table_files.h: tables as CSV files and .xlsx workbooks, written and read; no Qt.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrova/core/feature_table.h"

namespace kestrova {

// Progress of one long read or write as a whole percent (0 to 100) of its rows or bytes. Called on
// the thread doing the work, only when the percent changes; an empty function is never called.
using ProgressFn = std::function<void(int percent)>;

enum class TableFormat { csv, xlsx };

// The kind of table file a name stands for, by its ending: ".csv" or ".xlsx" in any letter case
// (file names on Windows ignore case). None for any other ending.
std::optional<TableFormat> table_format_of(const std::filesystem::path& path);

// UTF-8 without BOM, the platform's line ending, a header of labels, one record per row. Reals
// are the shortest text that reads back to the same value at the cell's own precision; NaN and
// missing cells are empty fields. Rows are formatted on all cores. The file is written under a
// temporary name and renamed over `path` only when complete. Throws Error when it cannot be.
void save_table_csv(const FeatureTable& table, const std::filesystem::path& path,
                    const ProgressFn& progress = {});

// Every label a text; an empty field a missing cell; columns typed from their present cells
// (all whole numbers: integers, unless a cell is missing; all numbers: reals; else texts as
// written). A BOM is skipped, blank lines too. Throws Error naming the line for a record with
// the wrong number of fields, an unterminated quote or invalid UTF-8.
FeatureTable load_table_csv(const std::filesystem::path& path, const ProgressFn& progress = {});

// One worksheet: row 1 the labels from column A, numbers numeric (float32 as the double of the
// same value), texts as texts, missing and non-finite cells empty. Throws Error, before writing
// anything, for a table beyond 1,048,576 rows or 16,384 columns.
void save_table_xlsx(const FeatureTable& table, const std::filesystem::path& path,
                     const ProgressFn& progress = {});

// The first worksheet in workbook order. Numeric cells that are whole become integers, others
// reals; booleans the texts TRUE and FALSE; error values missing. Header cells become text
// labels, numbers spelled as the CSV writer spells them (2 gives "2.0"). Then the CSV typing rule.
FeatureTable load_table_xlsx(const std::filesystem::path& path, const ProgressFn& progress = {});

// Writes a table in consecutive blocks of rows, so a table larger than memory can be written.
// The file is byte for byte what save_table_csv (or, cell for cell, save_table_xlsx) writes for
// the blocks stacked. Written under a temporary name and renamed over `path` by finish().
class TableWriter {
 public:
  // `columns` gives the labels (its rows are ignored); `total_rows` is checked against the
  // workbook's limits before anything is written. Throws Error.
  TableWriter(const std::filesystem::path& path, TableFormat format, const FeatureTable& columns,
              std::size_t total_rows);
  ~TableWriter();  // without finish(): the temporary file is removed, the target untouched
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // REQUIRES: the same columns, in the same order and forms, as every other block.
  void write_rows(const FeatureTable& block);
  void finish();

  struct Sink;

 private:
  std::unique_ptr<Sink> sink_;
};

// Stacks the tables of the files `inputs` (each read by table_format_of its name) into `output`,
// written as `format`: the same file as concat_rows of the loaded tables written by
// save_table_csv or save_table_xlsx. Throws Error naming the input that cannot be read, or when
// an input has no table ending; an existing `output` is left as it was.
void concat_table_files(const std::vector<std::filesystem::path>& inputs,
                        const std::filesystem::path& output, TableFormat format,
                        const ProgressFn& progress = {});

// The largest sheet a workbook holds.
inline constexpr std::size_t xlsx_max_rows = 1048576;
inline constexpr std::size_t xlsx_max_columns = 16384;

}  // namespace kestrova
