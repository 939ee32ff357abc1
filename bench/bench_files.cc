// bench_files.cc: CSV formatting and writing against a bare to_chars loop, CSV reading, and workbook cells/s.
// KESTROVA_BENCH_SCALE (default 1) scales the row counts of the made-up tables.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "kestrova/core/binning.h"
#include "kestrova/core/feature_table.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parallel.h"
#include "kestrova/files/table_files.h"
#include "kestrova/imzml/imzml_reader.h"
#include "table_sink.h"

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

// The cells of a real job: the run at `path` binned as the headline job bins it (0.1 over 100 to
// 1000), block by block so the spectra are never all held.
FeatureTable binned_run(const std::filesystem::path& path) {
  ImzmlReader reader = ImzmlReader::open(path);
  const FeatureTable header = matrix_class_binned({}, "tumor", 0.1, 100, 1000);
  const std::size_t rows = reader.size(), bins = header.column_count() - 1;
  std::vector<float> m(rows * bins);
  for (std::size_t first = 0; first < rows; first += 1024) {
    std::vector<Spectrum> spectra;
    for (std::size_t i = first; i < std::min(rows, first + 1024); ++i)
      spectra.push_back(reader.spectrum(i));
    const FeatureTable block = matrix_class_binned(spectra, "tumor", 0.1, 100, 1000);
    const ColumnData::F32Cells c = block.column(1).data->f32_cells();
    for (std::size_t r = 0; r < spectra.size(); ++r)
      std::copy_n(c.cells + r * c.stride, bins,
                  m.begin() + static_cast<std::ptrdiff_t>((first + r) * bins));
  }
  std::vector<double> labels;
  for (std::size_t j = 1; j <= bins; ++j) labels.push_back(std::get<double>(header.column(j).label));
  FeatureTable t = FeatureTable::from_matrix(std::move(m), rows, labels);
  t.insert_column(0, std::string("Class"), ColumnData::text(std::vector<std::string>(rows, "tumor")));
  return t;
}

// KESTROVA_BENCH_RUN names an imzML run whose binned cells replace the made-up ones, so the
// floor is measured on the cells a job writes (zeros are most of them in real runs).
const FeatureTable& big() {
  static const FeatureTable t = [] {
    const char* run = std::getenv("KESTROVA_BENCH_RUN");
    return run ? binned_run(run) : make_table(scaled(20000), 9000);
  }();
  return t;
}

// KESTROVA_BENCH_DIR picks the folder the files go to (a RAM disk shows the writer without the
// disk); the system's temporary folder by default.
std::filesystem::path bench_dir() {
  const char* d = std::getenv("KESTROVA_BENCH_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

const std::filesystem::path csv_path = bench_dir() / "kestrova-bench.csv";

// The floor: the same float cells formatted by a bare to_chars loop into memory, on the same
// threads in the same blocks of rows, each cell followed by its separator.
double baseline_seconds = 0;

void bm_csv_format_baseline(benchmark::State& state) {
  const FeatureTable& t = big();
  const std::size_t rows = t.row_count(), bins = t.column_count() - 1;
  const ColumnData::F32Cells view = t.column(1).data->f32_cells();
  const float* cells = view.cells;
  const std::size_t stride = view.stride;
  const std::size_t block_rows = std::max<std::size_t>(1, (1u << 20) / (bins * 10 + 1));
  std::size_t total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> bytes{0};
    parallel_for(rows, block_rows, [&](std::size_t b, std::size_t e) {
      std::vector<char> text((e - b) * (bins * 16 + 1));
      char* p = text.data();
      for (std::size_t r = b; r < e; ++r) {
        const float* row = cells + r * stride;
        for (std::size_t j = 0; j < bins; ++j) {
          p = std::to_chars(p, p + 16, row[j]).ptr;
          *p++ = ',';
        }
        p[-1] = '\n';
      }
      bytes += static_cast<std::size_t>(p - text.data());
      benchmark::DoNotOptimize(text.data());
    });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    baseline_seconds = baseline_seconds == 0 ? s : std::min(baseline_seconds, s);
    total = bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * bins));
  // Every CSV benchmark carries the same counters: the CSV report takes its columns from the first.
  state.counters["threads"] = static_cast<double>(worker_count());
  state.counters["vs_baseline"] = 1.0;
}

// An output that keeps nothing: the writer's formatting stage alone.
struct DiscardOutput final : ByteOutput {
  std::error_code write(const char* data, std::size_t) override {
    benchmark::DoNotOptimize(data);
    return {};
  }
  std::error_code close() override { return {}; }
};

// The CSV writer's formatting stage (the same cells, the class column too) against the floor.
void bm_csv_format(benchmark::State& state) {
  const FeatureTable& t = big();
  const OpenOutput discard = [](const std::filesystem::path&, std::error_code&) {
    return std::unique_ptr<ByteOutput>(new DiscardOutput);
  };
  double best = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      // Not finished: nothing was created to rename; its destructor waits for the last block.
      const auto sink = make_csv_sink(bench_dir() / "kestrova-bench-format.csv", t, discard);
      sink->write_rows(t);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = best == 0 ? s : std::min(best, s);
  }
  state.counters["threads"] = static_cast<double>(worker_count());
  if (baseline_seconds > 0) state.counters["vs_baseline"] = best / baseline_seconds;
}

void bm_csv_write(benchmark::State& state) {
  const FeatureTable& t = big();
  double best = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    save_table_csv(t, csv_path);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = best == 0 ? s : std::min(best, s);
  }
  const auto bytes = std::filesystem::file_size(csv_path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["threads"] = static_cast<double>(worker_count());
  if (baseline_seconds > 0) state.counters["vs_baseline"] = best / baseline_seconds;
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
BENCHMARK(bm_csv_format)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bm_csv_write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bm_csv_read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(bm_xlsx_write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(bm_xlsx_read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
