// bench_xlsx.cc: workbook writing and reading in cells per second, with the core count, against
// the goal of 5 M cells/s each way (a 2,500 x 9,001 table in under 5 s). Two tables: float32
// cells of every magnitude (17 digits each, the worst case) and cells as binning makes them (a
// quarter zero). Also the two streamed passes the file concat makes (survey, then blocks of
// rows). Usage: bench_xlsx [ROWS [BINS]]; KESTROVA_BENCH_DIR picks the folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kestrova/core/feature_table.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/files/table_files.h"
#include "xlsx_stream.h"

namespace {

using namespace kestrova;

// Measures writing and reading a workbook, first with arbitrary floats and then with cells a
// quarter of which are zero. For each kind, main saves a generated table, loads it whole, then
// surveys the same file and streams it in blocks, timing each step by itself. Every step works on
// the file the save has just written, so the order matters. A result of the wrong shape ends the
// program with status 1.
FeatureTable make_table(std::size_t rows, std::size_t bins, bool binned) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> any(0, 1), small(0, 1e-3f);
  std::vector<float> m(rows * bins);
  for (float& x : m) x = binned ? (rng() % 4 == 0 ? 0.0f : small(rng)) : any(rng);
  std::vector<double> labels(bins);
  for (std::size_t j = 0; j < bins; ++j) labels[j] = 100 + static_cast<double>(j) * 0.1;
  FeatureTable t = FeatureTable::from_matrix(std::move(m), rows, labels);
  t.insert_column(0, std::string("Class"), ColumnData::text(std::vector<std::string>(rows, "tumor")));
  return t;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2500;
  const std::size_t bins = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 9000;
  const char* dir = std::getenv("KESTROVA_BENCH_DIR");
  const std::filesystem::path path =
      (dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) / "kestrova-bench.xlsx";
  const double goal = 5e6;
  std::printf("workbook %zu x %zu on %zu cores (goal %.1f M cells/s each way)\n", rows, bins + 1,
              worker_count(), goal / 1e6);
  // Both kinds use the same path, so the second save replaces the first file.
  for (const bool binned : {false, true}) {
    const FeatureTable t = make_table(rows, bins, binned);
    // Counts the header row and the class column too: the default size gives 2,501 x 9,001 =
    // 22,511,501 cells, which take about 4.5 s at the goal rate.
    const double cells = static_cast<double>(rows + 1) * static_cast<double>(bins + 1);
    auto start = std::chrono::steady_clock::now();
    save_table_xlsx(t, path);
    const double write_s = seconds_since(start);
    const auto bytes = std::filesystem::file_size(path);
    start = std::chrono::steady_clock::now();
    const FeatureTable back = load_table_xlsx(path);
    const double read_s = seconds_since(start);
    // Only the shape is compared, not the values; the extra column is the class column.
    if (back.row_count() != rows || back.column_count() != bins + 1) {
      std::fprintf(stderr, "read back %zu x %zu\n", back.row_count(), back.column_count());
      return 1;
    }
    // A factor above 1 beats the goal: 22.5 M cells in 3 s are 7.5 M cells/s, or 1.50x.
    std::printf("%-22s file %7.1f MB  write %6.2f s %6.2f M cells/s (%.2fx goal)  "
                "read %6.2f s %6.2f M cells/s (%.2fx goal)\n",
                binned ? "binned (1/4 zero)" : "floats of [0, 1)", static_cast<double>(bytes) / 1e6,
                write_s, cells / write_s / 1e6, cells / write_s / goal, read_s,
                cells / read_s / 1e6, cells / read_s / goal);
    start = std::chrono::steady_clock::now();
    // The survey has to come first because the streaming call takes its result; its time is
    // reported separately.
    const XlsxSurvey survey = survey_table_xlsx(path);
    const double survey_s = seconds_since(start);
    std::size_t streamed = 0;
    start = std::chrono::steady_clock::now();
    // The callback keeps only a running row count, which must end at the number of data rows,
    // without the header.
    stream_table_xlsx(path, survey, [&](const FeatureTable& block) { streamed += block.row_count(); });
    const double stream_s = seconds_since(start);
    if (streamed != rows) {
      std::fprintf(stderr, "streamed %zu rows\n", streamed);
      return 1;
    }
    std::printf("%-22s streamed: survey %6.2f s %6.2f M cells/s, blocks %6.2f s %6.2f M cells/s\n",
                "", survey_s, cells / survey_s / 1e6, stream_s, cells / stream_s / 1e6);
  }
  std::filesystem::remove(path);
  // This peak covers the whole process, including the generated tables and the full loads, so it
  // says nothing about the streamed passes alone.
  std::printf("peak resident memory %s\n", format_bytes(static_cast<double>(peak_resident_bytes())).c_str());
  return 0;
}
