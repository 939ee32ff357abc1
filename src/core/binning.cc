// binning.cc: the bin grid, per-spectrum accumulation and the binned table.
#include "kestrova/core/binning.h"

#include <charconv>
#include <cmath>
#include <new>

#include "kestrova/core/error.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"

namespace kestrova {

namespace {

// What one bin costs besides its matrix cells: its edge, centre and label, and the table's
// column record that views the matrix.
constexpr double bytes_per_bin = 320;

// Below 1e18 the number is written as a plain integer, which fits unsigned long long; larger
// counts, which might not fit, are written as floating point.
std::string count_text(double n) {
  char buf[64];
  char* end = n < 1e18 ? std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(n)).ptr
                       : std::to_chars(buf, buf + sizeof buf, n).ptr;
  return std::string(buf, end);
}

}  // namespace

// Counts the edges from mz_min in steps of bin_size that lie below mz_max + bin_size. From 100 to
// 101 with width 0.25, q is 1.25 / 0.25 = 5: edges 100 to 101, so 4 bins. The count stays a double
// so that a huge one can be checked before it is converted to an integer. A zero width makes q
// infinite or NaN and throws.
double BinGrid::edge_count(double bin_size, double mz_min, double mz_max) {
  const double stop = mz_max + bin_size;
  const double q = (stop - mz_min) / bin_size;
  if (!std::isfinite(q))
    throw Error("Cannot build bins from m/z " + real_text(mz_min) + " to " + real_text(mz_max) +
                " with a bin width of " + real_text(bin_size) + ": the number of bins is not finite.");
  const double edges = std::ceil(q);
  return edges > 0 ? edges : 0;
}

BinGrid::BinGrid(double bin_size, double mz_min, double mz_max) : mz_min_(mz_min) {
  const double edges = edge_count(bin_size, mz_min, mz_max);
  const double bins = edges >= 2 ? edges - 1 : 0;
  // This must come before the conversion to std::size_t and the allocations below. With zero rows
  // it weighs only the cost of the bins themselves.
  check_matrix_fits(0, bins);
  if (bins == 0) {
    // With the lower bound above the upper one, no m/z lies within the empty grid.
    lo_ = 1;
    hi_ = 0;
    return;
  }
  const auto n_edges = static_cast<std::size_t>(edges);
  bin_edges_.resize(n_edges);
  // Each edge is computed from mz_min directly, so rounding errors do not add up along the grid.
  for (std::size_t i = 0; i < n_edges; ++i) bin_edges_[i] = mz_min + static_cast<double>(i) * bin_size;
  bin_centers_.resize(n_edges - 1);
  // Centres are rounded to two decimals, with ties going to even in the default rounding mode:
  // edges 100 and 100.25 have the midpoint 100.125, which becomes 100.12.
  for (std::size_t i = 0; i + 1 < n_edges; ++i)
    bin_centers_[i] = std::nearbyint((bin_edges_[i] + bin_edges_[i + 1]) / 2 * 100) / 100;
  inv_width_ = 1 / bin_size;
  lo_ = bin_edges_.front();
  hi_ = bin_edges_.back();
}

void check_matrix_fits(std::size_t rows, double bins) {
  // Computed in double, so the product cannot wrap around as an integer would. For 10000 rows and
  // 1000 bins the cells take 40000000 bytes and the bins another 320000.
  const double needed = static_cast<double>(rows) * bins * sizeof(float) + bins * bytes_per_bin +
                        static_cast<double>(rows) * sizeof(std::string);
  // Zero is taken as an unknown amount: then only the limit on absurd sizes applies.
  const double available = static_cast<double>(available_memory_bytes());
  // Nothing this large can be addressed at all, whatever the platform reports.
  const bool absurd = needed > 0x1p62;
  if (absurd || (available > 0 && needed > available))
    throw Error("The matrix needs " + format_bytes(needed) + " (" + count_text(double(rows)) +
                " spectra x " + count_text(bins) + " bins); " + format_bytes(available) +
                " of memory is available.");
}

// Adds to what the row already holds, so the caller must pass a zeroed row with one cell per bin.
// If the two arrays differ in length, the surplus is ignored.
void bin_spectrum(const Spectrum& spectrum, const BinGrid& grid, std::span<float> row) {
  spectrum.mzs.visit([&](auto mzs) {
    spectrum.intensities.visit([&](auto intensities) {
      const std::size_t n = std::min(mzs.size(), intensities.size());
      for (std::size_t k = 0; k < n; ++k) {
        const std::ptrdiff_t b = grid.bin_of(static_cast<double>(mzs[k]));
        // A negative index means that the m/z falls outside the grid; the peak is dropped.
        if (b < 0) continue;
        float& cell = row[static_cast<std::size_t>(b)];
        cell = static_cast<float>(static_cast<double>(cell) + static_cast<double>(intensities[k]));
      }
    });
  });
}

void finish_row(std::span<float> row, bool normalize, bool log_transform) {
  if (normalize) {
    double total = 0;
    for (float v : row) total += v;
    const auto row_sum = static_cast<float>(total);
    // A row without signal stays all zeros; dividing by its sum would turn it into NaN.
    if (row_sum != 0)
      for (float& v : row) v /= row_sum;
  }
  if (log_transform)
    for (float& v : row) v = static_cast<float>(std::log1p(static_cast<double>(v)));
}

FeatureTable matrix_class_binned(std::span<const Spectrum> my_spectra,
                                 const std::string& class_name, double bin_size, double mz_min,
                                 double mz_max, bool normalize, bool log_transform) {
  // Checked before the grid is built, so a grid too large for the matrix names the spectra too.
  const double edges = BinGrid::edge_count(bin_size, mz_min, mz_max);
  check_matrix_fits(my_spectra.size(), edges >= 2 ? edges - 1 : 0);
  return matrix_class_binned(my_spectra, class_name, BinGrid(bin_size, mz_min, mz_max), normalize,
                             log_transform);
}

FeatureTable matrix_class_binned(std::span<const Spectrum> my_spectra,
                                 const std::string& class_name, const BinGrid& grid,
                                 bool normalize, bool log_transform) {
  const std::size_t n_spectra = my_spectra.size();
  const std::size_t n_bins = grid.n_bins();
  // Callers can come here directly with a grid of their own, so the size is checked before
  // n_spectra * n_bins is computed and allocated.
  check_matrix_fits(n_spectra, static_cast<double>(n_bins));

  std::vector<float> intensity_matrix;
  std::vector<std::string> classes;
  try {
    intensity_matrix.assign(n_spectra * n_bins, 0.0f);
    classes.assign(n_spectra, class_name);
  } catch (const std::bad_alloc&) {
    throw Error("Not enough memory for the matrix (" + count_text(double(n_spectra)) + " spectra x " +
                count_text(double(n_bins)) + " bins).");
  }
  if (n_bins > 0)
    parallel_for(n_spectra, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        // Spectrum i writes only the cells from i * n_bins up to (i + 1) * n_bins, so different
        // spectra never touch the same cell and need no lock.
        std::span<float> row(intensity_matrix.data() + i * n_bins, n_bins);
        bin_spectrum(my_spectra[i], grid, row);
        finish_row(row, normalize, log_transform);
      }
    });

  // The matrix is moved, not copied; the table's columns become views into it, labelled by bin
  // centre.
  FeatureTable table = FeatureTable::from_matrix(std::move(intensity_matrix), n_spectra, grid.bin_centers());
  table.insert_column(0, std::string("Class"), ColumnData::text(std::move(classes)));
  return table;
}

}  // namespace kestrova
