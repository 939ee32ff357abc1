// table_sink.h: the two file kinds behind TableWriter.
#pragma once

#include <filesystem>
#include <memory>

#include "kestrova/files/table_files.h"

namespace kestrova {

struct TableWriter::Sink {
  virtual ~Sink() = default;
  virtual void write_rows(const FeatureTable& block) = 0;
  virtual void finish() = 0;
};

std::unique_ptr<TableWriter::Sink> make_csv_sink(const std::filesystem::path& path,
                                                 const FeatureTable& columns);
std::unique_ptr<TableWriter::Sink> make_xlsx_sink(const std::filesystem::path& path,
                                                  const FeatureTable& columns,
                                                  std::size_t total_rows,
                                                  const ProgressFn& progress = {});

}  // namespace kestrova
