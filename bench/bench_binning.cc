// bench_binning.cc: binning throughput against a loop that only adds into floor((x - min) / w).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "kestrova/core/binning.h"
#include "kestrova/core/parallel.h"

namespace kestrova {
namespace {

// Compares bin_spectrum with a plain floor-and-add loop on identical input, at several thread
// counts. Both benchmarks take the same static list of random spectra, build the same grid, and
// fill one matrix with a row per spectrum. The constants fix the grid and the amount of work, so
// the items per second of the two can be compared directly.
constexpr double mz_min = 100, mz_max = 1000, width = 0.1;
constexpr std::size_t spectra_count = 2000, peaks = 4000;

// Processed-style spectra: a few thousand sorted peaks each, 64-bit m/z, 32-bit intensity.
const std::vector<Spectrum>& spectra() {
  static const std::vector<Spectrum> all = [] {
    std::mt19937_64 rng(42);
    // The range runs 5 past the grid on each side, so about 10 in 910 peaks (1.1%) fall outside it
    // and have to be dropped.
    std::uniform_real_distribution<double> mz(mz_min - 5, mz_max + 5);
    std::uniform_real_distribution<float> in(0, 1000);
    std::vector<Spectrum> out;
    for (std::size_t i = 0; i < spectra_count; ++i) {
      std::vector<double> m(peaks);
      std::vector<float> v(peaks);
      for (auto& x : m) x = mz(rng);
      std::sort(m.begin(), m.end());
      for (auto& x : v) x = in(rng);
      out.push_back({NumericArray(std::move(m)), NumericArray(std::move(v)), {}});
    }
    return out;
  }();
  return all;
}

void bm_binning(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  spectra();  // generated once, outside every measurement
  const BinGrid grid(width, mz_min, mz_max);
  std::vector<float> matrix(spectra_count * grid.n_bins());
  for (auto _ : state) {
    // Each spectrum writes only its own row of the matrix, so the threads need no locking.
    parallel_for(spectra_count, 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        std::span<float> row(matrix.data() + i * grid.n_bins(), grid.n_bins());
        std::fill(row.begin(), row.end(), 0.0f);
        bin_spectrum(spectra()[i], grid, row);
      }
    }, threads);
    benchmark::DoNotOptimize(matrix.data());
  }
  state.SetItemsProcessed(state.iterations() * spectra_count * peaks);
  state.counters["threads"] = static_cast<double>(threads);
}

// The floor: no range checks beyond one bound test, no edge correction, float adds.
void bm_baseline(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  spectra();
  const BinGrid grid(width, mz_min, mz_max);
  const auto bins = static_cast<std::ptrdiff_t>(grid.n_bins());
  std::vector<float> matrix(spectra_count * grid.n_bins());
  for (auto _ : state) {
    parallel_for(spectra_count, 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        float* row = matrix.data() + i * grid.n_bins();
        // The matrix is reused by every iteration, so without this the sums would grow from one
        // pass to the next. bm_binning clears its rows inside the timing too, which keeps the
        // comparison even.
        std::fill(row, row + grid.n_bins(), 0.0f);
        spectra()[i].mzs.visit([&](auto mz) {
          spectra()[i].intensities.visit([&](auto in) {
            for (std::size_t k = 0; k < mz.size(); ++k) {
              // The floor must come before the cast: 99.95 gives -0.5, which floors to -1 and is
              // rejected, while a bare cast would truncate it to 0 and count the peak in the first
              // bin.
              const auto c = static_cast<std::ptrdiff_t>(std::floor((mz[k] - mz_min) / width));
              if (c >= 0 && c < bins) row[c] += static_cast<float>(in[k]);
            }
          });
        });
      }
    }, threads);
    benchmark::DoNotOptimize(matrix.data());
  }
  state.SetItemsProcessed(state.iterations() * spectra_count * peaks);
  state.counters["threads"] = static_cast<double>(threads);
}

void thread_counts(benchmark::internal::Benchmark* b) {
  for (long t : {1L, 2L, 4L, 8L}) b->Arg(t);
  const long all = static_cast<long>(worker_count());
  // Adds the default thread count unless it is already listed: 6 workers give runs at 1, 2, 4, 8
  // and 6, while 8 workers add nothing.
  if (all != 1 && all != 2 && all != 4 && all != 8) b->Arg(all);
  // Rates use wall time, because the CPU time of the main thread would leave out work done on
  // other threads.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(bm_binning)->Apply(thread_counts);
BENCHMARK(bm_baseline)->Apply(thread_counts);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
