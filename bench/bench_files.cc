// bench_files.cc: CSV writing against formatting alone, CSV reading, and workbook cells/s.
// KESTROVA_BENCH_SCALE (default 1) scales the row counts.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "kestrova/core/feature_table.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parallel.h"
#include "kestrova/files/table_files.h"

namespace kestrova {
namespace {

std::size_t scaled(std::size_t rows) {
  const char* s = std::getenv("KESTROVA_BENCH_SCALE");
  return std::max<std::size_t>(1, static_cast<std::size_t>(rows * (s ? std::atof(s) : 1.0)));
}

// Normalised-looking float32 intensities with a class column, as binning makes them.
FeatureTable make_table(std::size_t rows, std::size_t bins) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> v(0, 1e-3f);
  std::vector<float> m(rows * bins);
  for (float& x : m) x = rng() % 4 == 0 ? 0.0f : v(rng);
  std::vector<double> labels(bins);
  for (std::size_t j = 0; j < bins; ++j) labels[j] = 100 + j * 0.1;
  FeatureTable t = FeatureTable::from_matrix(std::move(m), rows, labels);
  t.insert_column(0, std::string("Class"), ColumnData::text(std::vector<std::string>(rows, "tumor")));
  return t;
}

const FeatureTable& big() {
  static const FeatureTable t = make_table(scaled(20000), 9000);
  return t;
}

// KESTROVA_BENCH_DIR picks the folder the files go to (a RAM disk shows the writer without the
// disk); the system's temporary folder by default.
std::filesystem::path bench_dir() {
  const char* d = std::getenv("KESTROVA_BENCH_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

const std::filesystem::path csv_path = bench_dir() / "kestrova-bench.csv";

void bm_csv_write(benchmark::State& state) {
  const FeatureTable& t = big();
  for (auto _ : state) save_table_csv(t, csv_path);
  const auto bytes = std::filesystem::file_size(csv_path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// The floor: the same cells formatted with to_chars into memory on the same threads.
void bm_csv_format_baseline(benchmark::State& state) {
  const FeatureTable& t = big();
  const std::size_t rows = t.row_count(), cols = t.column_count();
  std::vector<std::string> out(worker_count() * 4);
  std::size_t total = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> bytes{0};
    parallel_for(rows, 64, [&](std::size_t b, std::size_t e) {
      std::string text;
      char buf[48];
      for (std::size_t r = b; r < e; ++r) {
        for (std::size_t j = 1; j < cols; ++j) {
          text.append(buf, static_cast<std::size_t>(
                               std::to_chars(buf, buf + 48, t.column(j).data->f32_at(r)).ptr - buf));
          text += ',';
        }
        text += '\n';
      }
      bytes += text.size();
      benchmark::DoNotOptimize(text.data());
    });
    total = bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void bm_csv_read(benchmark::State& state) {
  if (!std::filesystem::exists(csv_path)) save_table_csv(big(), csv_path);
  const auto bytes = std::filesystem::file_size(csv_path);
  for (auto _ : state) {
    FeatureTable t = load_table_csv(csv_path);
    benchmark::DoNotOptimize(t.row_count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

const std::filesystem::path xlsx_path = bench_dir() / "kestrova-bench.xlsx";

void bm_xlsx_write(benchmark::State& state) {
  const FeatureTable t = make_table(scaled(2000), 9000);
  for (auto _ : state) save_table_xlsx(t, xlsx_path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.row_count() * t.column_count()));
}

void bm_xlsx_read(benchmark::State& state) {
  const FeatureTable t = make_table(scaled(2000), 9000);
  save_table_xlsx(t, xlsx_path);
  for (auto _ : state) {
    FeatureTable back = load_table_xlsx(xlsx_path);
    benchmark::DoNotOptimize(back.row_count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.row_count() * t.column_count()));
}

BENCHMARK(bm_csv_format_baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bm_csv_write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bm_csv_read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(bm_xlsx_write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(bm_xlsx_read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
