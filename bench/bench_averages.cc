// bench_averages.cc: class means over a 10,000 x 40,000 binned table, and the size and build
// time of a 5-class x 40,000-bin chart page.
#include <benchmark/benchmark.h>

#include <random>

#include "kestrova/chart/chart_page.h"
#include "kestrova/core/averages.h"

namespace kestrova {
namespace {

// Times averaging a large table by class and rendering the resulting chart as a page. Both
// benchmarks share one static table, built on first use and before the timed loop, so whichever
// runs first pays for filling 400 million floats (1.6 GB). The page benchmark also computes its
// chart before timing starts, so its time covers rendering alone.
const FeatureTable& big_table() {
  static const FeatureTable t = [] {
    const std::size_t rows = 10000, bins = 40000;
    std::vector<float> m(rows * bins);
    std::mt19937 rng(1);
    for (float& v : m) v = static_cast<float>(rng() % 1000);
    std::vector<double> labels(bins);
    for (std::size_t j = 0; j < bins; ++j) labels[j] = 100 + j * 0.02;
    FeatureTable t = FeatureTable::from_matrix(std::move(m), rows, labels);
    std::vector<std::string> classes(rows);
    // Row 7 lands in "class 2"; each of the five classes gets exactly 2,000 rows.
    for (std::size_t i = 0; i < rows; ++i) classes[i] = "class " + std::to_string(i % 5);
    t.insert_column(0, std::string("Class"), ColumnData::text(std::move(classes)));
    return t;
  }();
  return t;
}

void bm_class_means(benchmark::State& state) {
  const FeatureTable& t = big_table();
  for (auto _ : state) {
    ChartDescription c = average_spectra_chart(t);
    benchmark::DoNotOptimize(c.traces.data());
  }
  // Items are matrix cells; the class column is not counted.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000 * 40000));
}

void bm_chart_page(benchmark::State& state) {
  const ChartDescription c = average_spectra_chart(big_table());
  std::size_t bytes = 0;
  for (auto _ : state) bytes = render_chart_page(c).size();
  state.counters["page_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(bm_class_means)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bm_chart_page)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
