// table_sink.h: the two file kinds behind TableWriter, and the byte output a CSV file is
// written through (replaceable, so tests can make it fail).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "kestrova/files/table_files.h"

namespace kestrova {

struct TableWriter::Sink {
  virtual ~Sink() = default;
  virtual void write_rows(const FeatureTable& block) = 0;
  virtual void finish() = 0;
};

// Where the CSV writer's bytes go. It is called once per formatted block of rows (about a
// MiB), never per cell, and from one thread at a time (not always the same one).
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  // Both return the system's reason for a failure, or an empty code.
  virtual std::error_code write(const char* data, std::size_t size) = 0;
  virtual std::error_code close() = 0;  // flushes; nothing is written after it
};

// Opens the file at `path` (created, or emptied) for writing; on failure returns null and sets
// `error` to the system's reason.
using OpenOutput = std::function<std::unique_ptr<ByteOutput>(const std::filesystem::path& path,
                                                             std::error_code& error)>;
std::unique_ptr<ByteOutput> open_file_output(const std::filesystem::path& path,
                                             std::error_code& error);

// The CSV writer of `path`: its temporary file is opened through `open`. Throws Error naming
// `path` and the system's reason when the file cannot be created or written.
std::unique_ptr<TableWriter::Sink> make_csv_sink(const std::filesystem::path& path,
                                                 const FeatureTable& columns,
                                                 const OpenOutput& open = open_file_output);
std::unique_ptr<TableWriter::Sink> make_xlsx_sink(const std::filesystem::path& path,
                                                  const FeatureTable& columns,
                                                  std::size_t total_rows,
                                                  const ProgressFn& progress = {});

}  // namespace kestrova
