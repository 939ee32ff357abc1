// binning_test.cc: the grid's edge rules, accumulation order, normalisation and the log.
#include "kestrova/core/binning.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/error.h"

namespace kestrova {
namespace {

using testing::HasSubstr;

// The two lists may differ in length, which the pairing test below makes use of.
Spectrum spectrum(std::vector<double> mzs, std::vector<double> intensities) {
  return {NumericArray(std::move(mzs)), NumericArray(std::move(intensities)), {}};
}

// Leaves out labels that are not doubles, and so the leading "Class", which makes the result
// comparable with a grid's bin centres.
std::vector<double> number_labels(const FeatureTable& t) {
  std::vector<double> out;
  for (const Label& l : t.labels())
    if (const double* d = std::get_if<double>(&l)) out.push_back(*d);
  return out;
}

// The fields run min, max, size, whereas BinGrid and matrix_class_binned take the size first.
struct GridCase {
  const char* name;
  double mz_min, mz_max, bin_size;
  std::vector<double> labels;
  std::vector<std::pair<double, int>> point_bins;  // m/z -> expected bin, -1 for none
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class GridRules : public testing::TestWithParam<GridCase> {};

// Checks the grid on its own and then through the table built from it, so that the two cannot
// drift apart on where an edge value belongs.
TEST_P(GridRules, labels_and_bin_membership) {
  const GridCase& c = GetParam();
  const BinGrid grid(c.bin_size, c.mz_min, c.mz_max);
  EXPECT_EQ(grid.bin_centers(), c.labels);
  for (auto [mz, bin] : c.point_bins) EXPECT_EQ(grid.bin_of(mz), bin) << "m/z " << mz;

  // The table says the same: "Class" first, then the labels, and a point lands in its bin.
  std::vector<Spectrum> one;
  // Every probe point becomes a spectrum of its own with intensity 1, so row i of the table
  // answers for point i alone.
  for (auto [mz, bin] : c.point_bins) one.push_back(spectrum({mz}, {1}));
  const FeatureTable t = matrix_class_binned(one, "x", c.bin_size, c.mz_min, c.mz_max);
  ASSERT_EQ(t.column_count(), c.labels.size() + 1);
  EXPECT_TRUE(labels_equal(t.labels()[0], std::string("Class")));
  EXPECT_EQ(number_labels(t), c.labels);
  for (std::size_t i = 0; i < c.point_bins.size(); ++i) {
    const int bin = c.point_bins[i].second;
    // Table column b + 1 holds bin b, since column 0 is "Class". An expected bin of -1 equals no
    // b, so the entire row must then be zero.
    for (std::size_t b = 0; b < c.labels.size(); ++b)
      EXPECT_EQ(std::get<float>(t.cell(i, b + 1)), static_cast<int>(b) == bin ? 1.0f : 0.0f);
  }
}

// A bin includes its lower edge and excludes its upper one: with quarter bins 1.25 belongs to bin
// 1 and 2.0 to none. Fifths get a sixth bin, so there 2.0 still lands in bin 5, labelled 2.1. The
// exact centres 1.125, 1.375, 1.625 and 1.875 are ties and go to the even digit: 1.12, 1.38, 1.62,
// 1.88. A reversed range or negative width gives an empty grid, not an error.
INSTANTIATE_TEST_SUITE_P(
    edge_cases, GridRules,
    testing::Values(
        GridCase{"quarter_bins_exact_quotient", 1, 2, 0.25, {1.12, 1.38, 1.62, 1.88},
                 {{2.0, -1}, {1.25, 1}, {1.0, 0}, {0.999, -1}, {1.9999, 3}}},
        GridCase{"fifth_bins_extra_edge", 1, 2, 0.2, {1.1, 1.3, 1.5, 1.7, 1.9, 2.1},
                 {{2.0, 5}, {1.0, 0}, {2.2, -1}}},
        GridCase{"tenth_bins_from_zero", 0, 1, 0.1,
                 {0.05, 0.15, 0.25, 0.35, 0.45, 0.55, 0.65, 0.75, 0.85, 0.95},
                 {{0.0, 0}, {0.95, 9}, {1.0, -1}}},
        GridCase{"equal_ends_one_bin", 1, 1, 0.1, {1.05}, {{1.0, 0}, {1.1, -1}}},
        GridCase{"equal_ends_no_bin", 1, 1, 0.2, {}, {{1.0, -1}}},
        GridCase{"reversed_range", 2, 1, 0.1, {}, {{1.5, -1}}},
        GridCase{"negative_width", 1, 2, -0.1, {}, {{1.5, -1}}},
        GridCase{"repeated_labels", 1, 1.1, 0.01,
                 {1.0, 1.02, 1.02, 1.04, 1.04, 1.06, 1.06, 1.08, 1.08, 1.1, 1.1},
                 {{1.1, 10}, {1.0, 0}}},
        GridCase{"nan_in_no_bin", 1, 2, 0.25, {1.12, 1.38, 1.62, 1.88},
                 {{std::numeric_limits<double>::quiet_NaN(), -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GridRules, bin_of_agrees_with_edges_next_to_every_edge) {
  // Values one ulp either side of each edge are where a computed guess is most often wrong.
  const BinGrid grid(0.1, 600, 1000);
  const auto& e = grid.bin_edges();
  // Visits the inner edges, roughly 4000 of them. The first and last are left out because beyond
  // them lies no bin, so the i - 1 and i expected here would not hold.
  for (std::size_t i = 1; i + 1 < e.size(); ++i) {
    EXPECT_EQ(grid.bin_of(e[i]), static_cast<std::ptrdiff_t>(i));
    EXPECT_EQ(grid.bin_of(std::nextafter(e[i], 0.0)), static_cast<std::ptrdiff_t>(i - 1));
    EXPECT_EQ(grid.bin_of(std::nextafter(e[i], 2000.0)), static_cast<std::ptrdiff_t>(i));
  }
}

// The quotients are 1 / 0, two infinite ranges and a NaN width. No spectra are passed, so the
// grid's numbers alone must bring about the error.
TEST(MatrixClassBinned, fails_on_non_finite_quotient) {
  const std::vector<Spectrum> none;
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [bin, lo, hi] : {std::tuple{0.0, 1.0, 2.0}, {0.1, 1.0, inf}, {0.1, -inf, 2.0},
                             {std::nan(""), 1.0, 2.0}})
    EXPECT_THROW(matrix_class_binned(none, "a", bin, lo, hi), Error);
}

// A range of 400 in steps of 1e-9 is about 4e11 bins; times 10000 rows, at four bytes a float,
// that is some 16 petabytes. The spectra themselves are empty, so the test needs little memory of
// its own.
TEST(MatrixClassBinned, refuses_a_matrix_that_cannot_fit_and_says_its_size) {
  std::vector<Spectrum> spectra(10000);
  EXPECT_THAT([&] { matrix_class_binned(spectra, "a", 1e-9, 600, 1000); },
              testing::ThrowsMessage<Error>(
                  testing::AllOf(HasSubstr("The matrix needs"), HasSubstr("10000 spectra x"),
                                 HasSubstr("of memory is available."))));
}

// Columns follow from the grid and rows from the spectra, so an empty list still gives the full
// header.
TEST(MatrixClassBinned, empty_list_gives_zero_rows_and_every_column) {
  const FeatureTable t = matrix_class_binned({}, "a", 0.25, 1, 2);
  EXPECT_EQ(t.row_count(), 0u);
  EXPECT_EQ(number_labels(t), (std::vector<double>{1.12, 1.38, 1.62, 1.88}));
}

TEST(MatrixClassBinned, class_column_holds_the_name_unchanged_even_empty) {
  // The second spectrum has no peaks, yet gets a row with the class name like the other.
  const std::vector<Spectrum> two = {spectrum({1.1}, {1}), spectrum({}, {})};
  for (const std::string name : {"", "tumor, left", " a "}) {
    const FeatureTable t = matrix_class_binned(two, name, 0.25, 1, 2);
    EXPECT_EQ(std::get<std::string>(t.cell(0, 0)), name);
    EXPECT_EQ(std::get<std::string>(t.cell(1, 0)), name);
  }
}

TEST(MatrixClassBinned, sums_round_to_float_after_every_addition) {
  // 1 + 2^-24 is not a float: added one by one, each addition rounds back to 1. Summed in double
  // first, the two would make 1 + 2^-23, which is a float.
  const double tiny = std::ldexp(1.0, -24);
  // All three m/z values fall in bin 0, which covers 1 up to 1.25, so the additions meet in one
  // cell. 1 + 2^-24 lies halfway between two floats and rounds to the even one, 1.
  const std::vector<Spectrum> s = {spectrum({1.0, 1.01, 1.02}, {1.0, tiny, tiny})};
  const FeatureTable t = matrix_class_binned(s, "a", 0.25, 1, 2);
  EXPECT_EQ(std::get<float>(t.cell(0, 1)), 1.0f);
  // Shorter intensity array: pairing stops there.
  const std::vector<Spectrum> uneven = {spectrum({1.0, 1.3, 1.6}, {2.0, 3.0})};
  const FeatureTable u = matrix_class_binned(uneven, "a", 0.25, 1, 2);
  EXPECT_EQ(std::get<float>(u.cell(0, 1)), 2.0f);
  EXPECT_EQ(std::get<float>(u.cell(0, 2)), 3.0f);
  EXPECT_EQ(std::get<float>(u.cell(0, 3)), 0.0f);
}

TEST(MatrixClassBinned, normalize_and_log) {
  // Row 0 sums to 8, giving 1/8 and 4/8. Row 1 sums to 0 and must be left as it is, since dividing
  // would fill it with NaN. Row 2 sums to 2 - 1 = 1, so its values come out unchanged, the
  // negative one included.
  const std::vector<Spectrum> s = {spectrum({1.0, 1.3, 1.6}, {1.0, 3.0, 4.0}),
                                   spectrum({5.0}, {7.0}),   // outside every bin: zeros stay
                                   spectrum({1.0, 1.3}, {2.0, -1.0})};
  const FeatureTable norm = matrix_class_binned(s, "a", 0.25, 1, 2, true, false);
  EXPECT_EQ(std::get<float>(norm.cell(0, 1)), 1.0f / 8.0f);
  EXPECT_EQ(std::get<float>(norm.cell(0, 3)), 0.5f);
  for (std::size_t b = 1; b <= 4; ++b) EXPECT_EQ(std::get<float>(norm.cell(1, b)), 0.0f);
  EXPECT_EQ(std::get<float>(norm.cell(2, 1)), 2.0f);  // negative parts, sum 1
  EXPECT_EQ(std::get<float>(norm.cell(2, 2)), -1.0f);

  const FeatureTable both = matrix_class_binned(s, "a", 0.25, 1, 2, true, true);
  // Normalising comes before the log: the cell is 1/8 first and then ln(1 + 0.125). The other
  // order would give a different number.
  EXPECT_EQ(std::get<float>(both.cell(0, 1)), static_cast<float>(std::log1p(0.125)));
  EXPECT_EQ(std::get<float>(both.cell(1, 1)), 0.0f);

  // A normalised value far below float epsilon survives the log: ln(1 + v) is about v.
  const std::vector<Spectrum> wide = {spectrum({1.0, 1.3}, {1e-9, 1.0})};
  const FeatureTable tiny = matrix_class_binned(wide, "a", 0.25, 1, 2, true, true);
  EXPECT_NEAR(std::get<float>(tiny.cell(0, 1)), 1e-9f, 1e-15f);
}

TEST(MatrixClassBinned, reads_every_element_type) {
  // The two spectra cover float with 32-bit integers and 64-bit integers with double. Integer m/z
  // values are binned like real ones: 1 goes to bin 0.
  Spectrum s{NumericArray(std::vector<float>{1.0f, 1.3f}),
             NumericArray(std::vector<std::int32_t>{2, 3}), {}};
  Spectrum t{NumericArray(std::vector<std::int64_t>{1, 2}),
             NumericArray(std::vector<double>{4.0, 5.0}), {}};
  const std::vector<Spectrum> both = {s, t};
  const FeatureTable table = matrix_class_binned(both, "a", 0.25, 1, 2);
  EXPECT_EQ(std::get<float>(table.cell(0, 1)), 2.0f);
  EXPECT_EQ(std::get<float>(table.cell(0, 2)), 3.0f);
  EXPECT_EQ(std::get<float>(table.cell(1, 1)), 4.0f);  // m/z 2 is past the last edge
  EXPECT_EQ(std::get<float>(table.cell(1, 4)), 0.0f);
}

// Compares the table built in one call with rows computed singly through bin_spectrum and
// finish_row. Equality is exact, without a tolerance, so the way rows are shared out must not
// change the order or precision of the sums.
TEST(MatrixClassBinned, parallel_rows_match_one_by_one) {
  std::vector<Spectrum> many;
  for (int i = 0; i < 1000; ++i) {
    std::vector<double> mz, in;
    for (int k = 0; k < 50; ++k) {
      // The remainder keeps the m/z values below 1000, at most 999 + 0.49, so all peaks lie on the
      // grid. It also wraps round within many spectra, which leaves their m/z values out of
      // ascending order.
      mz.push_back(600 + (i * 7 + k * 13) % 400 + k * 0.01);
      in.push_back(i + k);
    }
    many.push_back(spectrum(mz, in));
  }
  const FeatureTable t = matrix_class_binned(many, "a", 0.5, 600, 1000, true, false);
  const BinGrid grid(0.5, 600, 1000);
  // Samples both ends of the table and the rows either side of 64.
  for (std::size_t i : {0u, 1u, 63u, 64u, 999u}) {
    std::vector<float> row(grid.n_bins());
    // The row starts as zeros, one per bin, and is filled before finish_row normalises it. The
    // flags must match those given to matrix_class_binned above: normalise, no log.
    bin_spectrum(many[i], grid, row);
    finish_row(row, true, false);
    for (std::size_t b = 0; b < row.size(); ++b) ASSERT_EQ(std::get<float>(t.cell(i, b + 1)), row[b]);
  }
}

}  // namespace
}  // namespace kestrova
