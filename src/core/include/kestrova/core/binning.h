// binning.h: lays pixel spectra onto one m/z grid of float32 cells; no Qt.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kestrova/core/feature_table.h"
#include "kestrova/core/spectrum.h"

namespace kestrova {

// The bin grid of one range and width. Edge i is mz_min + i * bin_size; a value equal to an
// edge belongs to the bin that starts there.
class BinGrid {
 public:
  // Throws Error when the edge quotient is not finite (a bin size of 0, a non-finite argument)
  // or the grid would be absurdly large for this machine.
  BinGrid(double bin_size, double mz_min, double mz_max);

  // Number of edges the grid would have, computed without building it (0 when none). Throws as
  // the constructor for a non-finite quotient.
  static double edge_count(double bin_size, double mz_min, double mz_max);

  std::size_t n_bins() const { return bin_centers_.size(); }
  const std::vector<double>& bin_edges() const { return bin_edges_; }
  // Bin centres rounded to two decimals (half to even), the table's labels.
  const std::vector<double>& bin_centers() const { return bin_centers_; }

  // The bin of x, or -1 when x is below the first edge, at or above the last, or NaN. O(1).
  std::ptrdiff_t bin_of(double x) const {
    if (!(x >= lo_ && x < hi_)) return -1;
    double guess = (x - mz_min_) * inv_width_;
    std::ptrdiff_t b = guess < 0 ? 0 : static_cast<std::ptrdiff_t>(guess);
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(bin_centers_.size()) - 1;
    if (b > last) b = last;
    while (b > 0 && x < bin_edges_[b]) --b;
    while (b < last && x >= bin_edges_[b + 1]) ++b;
    return b;
  }

 private:
  double mz_min_ = 0;
  double inv_width_ = 0;
  double lo_ = 0;
  double hi_ = 0;  // lo_ >= hi_ when there is no bin
  std::vector<double> bin_edges_;
  std::vector<double> bin_centers_;
};

// Adds one spectrum's points into `row` (n_bins() cells): each addition done in double and
// rounded to float32, in point order. Pairing stops at the shorter array.
void bin_spectrum(const Spectrum& spectrum, const BinGrid& grid, std::span<float> row);

// Divides the row by its float32 sum unless that sum is exactly zero, then applies ln(1 + v).
void finish_row(std::span<float> row, bool normalize, bool log_transform);

// Throws Error, naming both sizes, when rows x bins float32 cells cannot fit in the memory this
// machine has free.
void check_matrix_fits(std::size_t rows, double bins);

// The binned table: a "Class" column holding class_name in every row, then one float32 column
// per bin labelled with its rounded centre. Rows are binned on all cores. Throws Error for a
// non-finite edge quotient or a matrix that cannot fit in memory.
FeatureTable matrix_class_binned(std::span<const Spectrum> my_spectra,
                                 const std::string& class_name = "Class", double bin_size = 0.1,
                                 double mz_min = 600, double mz_max = 1000, bool normalize = false,
                                 bool log_transform = false);

// The same table over a grid built once by the caller, e.g. for each block of a run binned in
// blocks. Throws Error for a matrix that cannot fit in memory.
FeatureTable matrix_class_binned(std::span<const Spectrum> my_spectra,
                                 const std::string& class_name, const BinGrid& grid,
                                 bool normalize, bool log_transform);

}  // namespace kestrova
