// bench_concat.cc: concat_rows of two wide tables, 10k, 40k and 1M columns; prints the times.
// The columns of the second table are the first's in reverse, half of them with other labels.
// Also, for the memory of the streamed file concat, run in two processes:
//   bench_concat make big.csv 1000     writes a table CSV of about 1000 MB
//   bench_concat make big.xlsx 20000 9000   writes a workbook of 20,000 rows, 9,001 columns
//   bench_concat files big.csv out.csv stacks big.csv with itself; prints time and peak memory
// (the inputs and the output may be CSV files or workbooks, by their endings; the goal is a
// peak of at most 512 MiB whatever their size).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrova/core/feature_table.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/files/table_files.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A binned-looking table written in blocks of rows, so making it needs little memory.
void make_file(const char* path, std::size_t rows, std::size_t bins) {
  using namespace kestrova;
  const std::size_t block_rows = 500;
  std::vector<double> labels(bins);
  for (std::size_t j = 0; j < bins; ++j) labels[j] = 100 + static_cast<double>(j) * 0.1;
  FeatureTable head = FeatureTable::from_matrix({}, 0, labels);
  head.insert_column(0, std::string("Class"), ColumnData::text({}));
  const std::optional<TableFormat> format = table_format_of(path);
  TableWriter writer(path, format.value_or(TableFormat::csv), head, rows);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> v(0, 1e3f);
  for (std::size_t from = 0; from < rows; from += block_rows) {
    const std::size_t n = std::min(block_rows, rows - from);
    std::vector<float> m(n * bins);
    for (float& x : m) x = rng() % 4 == 0 ? 0.0f : v(rng);
    FeatureTable block = FeatureTable::from_matrix(std::move(m), n, labels);
    block.insert_column(0, std::string("Class"),
                        ColumnData::text(std::vector<std::string>(n, "tumor")));
    writer.write_rows(block);
  }
  writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrova;
  if (argc == 4 && std::string(argv[1]) == "make") {
    // About 8.4 bytes a cell as written.
    const std::size_t bins = 3000;
    make_file(argv[2], static_cast<std::size_t>(std::atof(argv[3]) * 1e6 / (8.4 * bins)), bins);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "make") {
    make_file(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "files") {
    const auto t0 = std::chrono::steady_clock::now();
    concat_table_files({argv[2], argv[2]}, argv[3], table_format_of(argv[3]).value_or(TableFormat::csv));
    const double peak = static_cast<double>(peak_resident_bytes());
    std::printf("concat_table_files of %s with itself on %zu cores: %.1f s, peak resident %s "
                "(%.2fx the goal of 512 MiB)\n",
                argv[2], worker_count(), seconds_since(t0), format_bytes(peak).c_str(),
                peak / (512.0 * 1024 * 1024));
    return 0;
  }
  for (const std::size_t n : {10000u, 40000u, 1000000u}) {
    const std::size_t rows = 4;
    std::vector<double> first(n), second(n);
    for (std::size_t j = 0; j < n; ++j) {
      first[j] = 600 + static_cast<double>(j) * 0.01;
      second[j] = 600 + static_cast<double>(n - 1 - j) * 0.01 + (j % 2 ? 0.005 : 0.0);
    }
    const std::vector<FeatureTable> list = {
        FeatureTable::from_matrix(std::vector<float>(rows * n, 1.0f), rows, first),
        FeatureTable::from_matrix(std::vector<float>(rows * n, 2.0f), rows, second)};
    const auto t0 = std::chrono::steady_clock::now();
    const FeatureTable c = FeatureTable::concat_rows(list);
    const double s = seconds_since(t0);
    std::printf("concat_rows of 2 x %zu columns (%zu rows each): %.3f s, %zu columns out\n", n,
                rows, s, c.column_count());
  }
  return 0;
}
