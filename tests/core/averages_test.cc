// averages_test.cc: class means, trace names and order, and the failures before any chart.
#include "kestrova/core/averages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using Cells = std::vector<Cell>;
// Stands for an empty field in the tables below, as distinct from a cell holding 0.0.
const Cell missing = MissingCell{};

// Starts from a table with rows but no columns and appends at the end, so columns keep the order
// in which they are listed. Labels may repeat, which the failure cases rely on. Each list of cells
// should have as many entries as there are rows.
FeatureTable table(std::size_t rows, std::vector<std::pair<Label, Cells>> columns) {
  FeatureTable t = FeatureTable::from_matrix({}, rows, {});
  for (auto& [label, cells] : columns) t.insert_column(t.column_count(), label, cells);
  return t;
}

std::vector<std::string> names(const ChartDescription& c) {
  std::vector<std::string> out;
  for (const auto& t : c.traces) out.push_back(t.name);
  return out;
}

TEST(AverageSpectra, one_generated_class) {
  // The first spectrum fills bins 0 and 1 with 2 and 4, the second has just a 4 in bin 0. The
  // means are (2 + 4) / 2 = 3 and (4 + 0) / 2 = 2: a bin without a peak holds 0 and counts towards
  // the mean, unlike a missing cell.
  const std::vector<Spectrum> s = {
      {NumericArray(std::vector<double>{1.0, 1.3}), NumericArray(std::vector<float>{2, 4}), {}},
      {NumericArray(std::vector<double>{1.0}), NumericArray(std::vector<float>{4}), {}}};
  const ChartDescription c = average_spectra_chart(matrix_class_binned(s, "tumor", 0.25, 1, 2));
  EXPECT_EQ(names(c), (std::vector<std::string>{"Class tumor"}));
  EXPECT_EQ(c.x, (std::vector<double>{1.12, 1.38, 1.62, 1.88}));
  EXPECT_EQ(c.traces[0].y, (std::vector<std::optional<double>>{3.0, 2.0, 0.0, 0.0}));
  EXPECT_EQ(c.width, 1000);
  EXPECT_EQ(c.x_title, "m/z");
  EXPECT_EQ(c.y_title, "Intensity");
}

TEST(AverageSpectra, classes_in_order_of_first_occurrence_and_gaps_skipped) {
  // As read back from files: labels are texts that spell numbers.
  const FeatureTable t = table(5, {{std::string("Class"), {std::string("a"), std::string("b"),
                                                           std::string("a"), std::string("c"), missing}},
                                   {std::string("1.5"), {1.0, 2.0, 3.0, missing, 9.0}},
                                   {std::string("2.0"), {missing, 5.0, missing, missing, 9.0}},
                                   {std::string("note"), {missing, missing, missing, missing, missing}}});
  // Class a owns rows 0 and 2, so its mean at 1.5 is (1 + 3) / 2 = 2, and at 2.0 both cells are
  // missing, which gives no point instead of a zero. The column "note" does not spell a number and
  // is reported in skipped_labels instead of becoming an x value.
  const ChartDescription c = average_spectra_chart(t);
  EXPECT_EQ(names(c), (std::vector<std::string>{"Class a", "Class b", "Class c", "Class (missing)"}));
  EXPECT_EQ(c.x, (std::vector<double>{1.5, 2.0}));
  EXPECT_EQ(c.skipped_labels, (std::vector<std::string>{"note"}));
  EXPECT_EQ(c.traces[0].y, (std::vector<std::optional<double>>{2.0, std::nullopt}));
  EXPECT_EQ(c.traces[1].y, (std::vector<std::optional<double>>{2.0, 5.0}));
  EXPECT_EQ(c.traces[2].y, (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
  // A missing class selects no rows: no point anywhere.
  EXPECT_EQ(c.traces[3].y, (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
}

// Trace names depend on how a class value is spelled. A whole number stored as a real keeps its
// ".0", and 0.1f must appear as 0.1, not with the extra digits it would show after widening to
// double.
TEST(AverageSpectra, class_values_as_text) {
  const FeatureTable ints = table(2, {{std::string("Class"), {std::int64_t{1}, std::int64_t{2}}},
                                      {3.0, {1.0, 2.0}}});
  EXPECT_EQ(names(average_spectra_chart(ints)), (std::vector<std::string>{"Class 1", "Class 2"}));
  const FeatureTable reals = table(2, {{std::string("Class"), {2.0, 0.1f}}, {3.0, {1.0, 2.0}}});
  EXPECT_EQ(names(average_spectra_chart(reals)), (std::vector<std::string>{"Class 2.0", "Class 0.1"}));
}

// The table still has its bin columns, so this is the case of a valid layout with no class to
// draw; the chart keeps its width.
TEST(AverageSpectra, zero_rows_give_no_traces) {
  const ChartDescription c = average_spectra_chart(matrix_class_binned({}, "a", 0.25, 1, 2));
  EXPECT_TRUE(c.traces.empty());
  EXPECT_EQ(c.width, 1000);
}

// ThrowsMessage calls the lambda itself and inspects the exception, so the call has to be wrapped
// and not made directly.
TEST(AverageSpectra, failures) {
  const FeatureTable no_class = table(1, {{1.0, {1.0}}});
  EXPECT_THAT([&] { average_spectra_chart(no_class); },
              testing::ThrowsMessage<Error>(HasSubstr("no column is labelled \"Class\"")));
  const FeatureTable twice = table(1, {{std::string("Class"), {std::string("a")}},
                                       {std::string("Class"), {std::string("b")}}});
  EXPECT_THAT([&] { average_spectra_chart(twice); },
              testing::ThrowsMessage<Error>(HasSubstr("2 columns are labelled \"Class\"")));
  // The missing cell ahead of the text is allowed, as the gaps in the test above show; the "x" is
  // what makes the column unusable.
  const FeatureTable text = table(2, {{std::string("Class"), {std::string("a"), std::string("b")}},
                                      {1.0, {missing, std::string("x")}}});
  EXPECT_THAT([&] { average_spectra_chart(text); },
              testing::ThrowsMessage<Error>(HasSubstr("it holds text")));
}

}  // namespace
}  // namespace kestrova
