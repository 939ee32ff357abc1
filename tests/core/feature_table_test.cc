// feature_table_test.cc: equality rules, selection, means and stacking of tables.
#include "kestrova/core/feature_table.h"

#include <cmath>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/error.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using Cells = std::vector<Cell>;
// Builds small tables in memory and checks FeatureTable against values worked out by hand. Most
// tests assemble their input with table(), call one operation and read single cells back with
// std::get, which throws when the cell holds another kind, so the stored type is checked along
// with the value. The stacking tests add a second route: labelled() marks each cell with its
// origin, reference_concat() works out the layout by a plain search, and the two results are
// compared cell by cell.
const Cell missing = MissingCell{};

// Makes the std::string explicit, so a literal such as "1.3" becomes a text label, apart from the
// number label 1.3.
Label text(const char* s) { return std::string(s); }

// A table from columns of cells, each column typed by ColumnData::from_cells.
FeatureTable table(std::size_t rows, std::vector<std::pair<Label, Cells>> columns) {
  // The row count is fixed before any column exists, because insert_column compares the number of
  // cells it gets with it. Inserting at column_count() appends, so the columns keep the order of
  // the list, and a repeated label simply adds another column.
  FeatureTable t = FeatureTable::from_matrix({}, rows, {});
  for (auto& [label, cells] : columns) t.insert_column(t.column_count(), label, cells);
  return t;
}

TEST(CellEquality, rules) {
  struct Case { Cell a, b; bool equal; };
  const Case cases[] = {
      {std::string("a"), std::string("a"), true},
      {std::string("1"), std::int64_t{1}, false},     // a text never equals a number
      {std::int64_t{1}, 1.0, true},                   // numbers by value across kinds
      {1.5f, 1.5, true},
      {0.1f, 0.1, false},                             // the float nearest 0.1 is another value
      {std::int64_t{9007199254740993}, std::int64_t{9007199254740993}, true},
      {std::int64_t{9007199254740993}, std::int64_t{9007199254740992}, false},
      {missing, missing, false},                      // missing equals nothing
      {missing, std::string(""), false},
  };
  // Each pair is tried both ways round, so a rule that handles only one order of kinds fails. The
  // large integers are 2^53 + 1 and 2^53: as doubles both become 9007199254740992, so integers
  // must be compared as integers to tell them apart.
  for (const Case& c : cases) {
    EXPECT_EQ(cells_equal(c.a, c.b), c.equal) << c.a.index() << " vs " << c.b.index();
    EXPECT_EQ(cells_equal(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(labels_equal(1.3, 1.3));
  EXPECT_FALSE(labels_equal(text("1.3"), 1.3));
}

TEST(FeatureTable, from_matrix_and_insert_column) {
  // The cells are given row by row: row 0 is 1, 2, 3 and row 1 is 4, 5, 6. So cell(1, 0) is 4 and
  // cell(0, 2) is 3; reading column by column would give 2 and 5.
  FeatureTable t = FeatureTable::from_matrix({1, 2, 3, 4, 5, 6}, 2, {10.0, 20.0, 30.0});
  EXPECT_EQ(t.row_count(), 2u);
  EXPECT_EQ(std::get<float>(t.cell(1, 0)), 4.0f);
  EXPECT_EQ(std::get<float>(t.cell(0, 2)), 3.0f);
  // Inserting at index 1 moves the later columns one place on, so label 20.0 goes from index 1 to
  // index 2.
  t.insert_column(1, text("x"), Cells{std::int64_t{7}, std::int64_t{8}});
  EXPECT_TRUE(labels_equal(t.labels()[1], text("x")));
  EXPECT_TRUE(labels_equal(t.labels()[2], 20.0));
  EXPECT_THAT([&] { t.insert_column(0, text("y"), Cells{missing}); },
              testing::ThrowsMessage<Error>(HasSubstr("1 cells but the table has 2 rows")));
  // Two rows under two labels need four cells, and three are refused.
  EXPECT_THROW(FeatureTable::from_matrix({1, 2, 3}, 2, {1.0, 2.0}), Error);
}

TEST(FeatureTable, distinct_values_and_rows_where) {
  const FeatureTable t = table(5, {{text("Class"), {std::string("b"), std::string("a"),
                                                    std::string("b"), missing, std::string("a")}},
                                   {1.0, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                          std::int64_t{4}, std::int64_t{5}}}});
  // Values come in order of first appearance, not sorted, so "b" precedes "a". Missing is listed
  // as a value of its own although it equals nothing.
  const Cells d = t.distinct_values(text("Class"));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(std::get<std::string>(d[0]), "b");
  EXPECT_EQ(std::get<std::string>(d[1]), "a");
  EXPECT_TRUE(is_missing(d[2]));

  const FeatureTable b = t.rows_where(text("Class"), std::string("b"));
  ASSERT_EQ(b.row_count(), 2u);
  // "b" stands in rows 0 and 2. Row 1 of the selection is therefore source row 2, whose second
  // column holds 3.
  EXPECT_EQ(std::get<std::int64_t>(b.cell(1, 1)), 3);
  // Selecting by missing finds no row, since missing does not equal itself. A caller that loops
  // over distinct_values and selects by each value therefore gets no rows for the missing entry.
  EXPECT_EQ(t.rows_where(text("Class"), missing).row_count(), 0u);
  EXPECT_EQ(t.rows_where(1.0, 2.0).row_count(), 1u);  // an integer cell found by a real value

  // A lookup by label needs exactly one match: two columns with the label are refused, as is a
  // label that no column has.
  const FeatureTable twice = table(1, {{1.0, {missing}}, {1.0, {missing}}});
  EXPECT_THAT([&] { twice.distinct_values(1.0); },
              testing::ThrowsMessage<Error>(HasSubstr("2 columns are labelled 1.0")));
  EXPECT_THAT([&] { t.rows_where(text("Nope"), missing); },
              testing::ThrowsMessage<Error>(HasSubstr("no column is labelled \"Nope\"")));
}

TEST(FeatureTable, without_column_drops_every_column_with_the_label) {
  const FeatureTable t = table(1, {{1.0, {missing}}, {text("a"), {missing}}, {1.0, {missing}}});
  const FeatureTable w = t.without_column(1.0);
  ASSERT_EQ(w.column_count(), 1u);
  // The row count survives the removal; it does not depend on the dropped columns.
  EXPECT_EQ(w.row_count(), 1u);
  EXPECT_EQ(t.column_count(), 3u);  // the input is unchanged
}

TEST(FeatureTable, column_means) {
  const FeatureTable t = table(3, {{1.0, {std::int64_t{1}, std::int64_t{2}, std::int64_t{6}}},
                                   {2.0, {0.5, missing, 1.5}},
                                   {3.0, {missing, missing, missing}},
                                   {4.0, {1.0f, std::int64_t{2}, missing}}});
  // Missing cells count neither in the sum nor in the divisor: column 2.0 gives (0.5 + 1.5) / 2 =
  // 1.0, and column 4.0, which mixes a float and an integer, gives (1 + 2) / 2 = 1.5. With nothing
  // to average, the mean is an empty optional, not zero or NaN.
  const auto means = t.column_means();
  ASSERT_EQ(means.size(), 4u);
  EXPECT_EQ(means[0].mean, 3.0);
  EXPECT_EQ(means[1].mean, 1.0);
  EXPECT_FALSE(means[2].mean.has_value());
  EXPECT_EQ(means[3].mean, 1.5);

  const FeatureTable empty = table(0, {{1.0, {}}, {text("x"), {}}});
  for (const ColumnMean& m : empty.column_means()) EXPECT_FALSE(m.mean.has_value());

  // Text is an error, not a gap to skip, even beside a missing cell, and the message names the
  // column.
  const FeatureTable with_text = table(2, {{1.0, {1.0, 2.0}}, {2.0, {std::string("a"), missing}}});
  EXPECT_THAT([&] { with_text.column_means(); },
              testing::ThrowsMessage<Error>(HasSubstr("column 2.0: it holds text")));
}

TEST(FeatureTable, means_over_a_binned_block_use_only_the_given_rows) {
  const FeatureTable t = FeatureTable::from_matrix({1, 10, 2, 20, 4, 40}, 3, {1.0, 2.0});
  const std::vector<std::size_t> rows = {0, 2};
  // Only rows 0 and 2 count: (1 + 4) / 2 = 2.5 and (10 + 40) / 2 = 25. Row 1 would pull the means
  // to 7/3 and 70/3.
  const auto means = t.column_means(rows);
  EXPECT_EQ(means[0].mean, 2.5);
  EXPECT_EQ(means[1].mean, 25.0);
}

TEST(ConcatRows, union_of_labels_in_order_of_first_occurrence) {
  const FeatureTable a = table(1, {{text("Class"), {std::string("a")}}, {1.1, {1.0}}, {1.3, {2.0}}});
  const FeatureTable b = table(2, {{text("Class"), {std::string("b"), std::string("b")}},
                                   {1.3, {3.0, 4.0}},
                                   {1.5, {5.0, 6.0}}});
  const std::vector<FeatureTable> list = {a, b};
  const FeatureTable c = FeatureTable::concat_rows(list);
  // The result columns are Class, 1.1, 1.3, 1.5. Row 0 comes from a, which lacks 1.5, and rows 1
  // and 2 from b, which lacks 1.1; those places are filled with missing. Label 1.3 is column 2 in
  // a and column 1 in b, so cells have to follow the label, not the position.
  ASSERT_EQ(c.column_count(), 4u);
  ASSERT_EQ(c.row_count(), 3u);
  EXPECT_TRUE(labels_equal(c.labels()[3], 1.5));
  EXPECT_TRUE(is_missing(c.cell(0, 3)));
  EXPECT_TRUE(is_missing(c.cell(1, 1)));
  EXPECT_EQ(std::get<double>(c.cell(2, 2)), 4.0);
  EXPECT_EQ(std::get<std::string>(c.cell(2, 0)), "b");
}

TEST(ConcatRows, text_and_number_labels_stay_apart) {
  const std::vector<FeatureTable> list = {table(1, {{text("1.3"), {1.0}}}),
                                          table(1, {{1.3, {2.0}}})};
  const FeatureTable c = FeatureTable::concat_rows(list);
  EXPECT_EQ(c.column_count(), 2u);
}

TEST(ConcatRows, integer_rule) {
  const Cells ints = {std::int64_t{1}, std::int64_t{2}};
  struct Case { const char* name; FeatureTable second; int expect_index; };
  const Case cases[] = {
      {"integers_both_sides_stay", table(1, {{text("n"), {std::int64_t{3}}}}), 1},
      {"gained_missing_widens", table(1, {{text("other"), {std::int64_t{3}}}}), 3},
      {"received_real_widens", table(1, {{text("n"), {2.5}}}), 3},
  };
  // Rows 0 and 1 come from the integer column, so their variant index shows whether it stayed
  // integer (1) or was widened (3). In the gained_missing case the second table has no "n", so row
  // 2 of that column is a gap, and that alone widens the integers above it.
  for (const Case& c : cases) {
    const std::vector<FeatureTable> list = {table(2, {{text("n"), ints}}), c.second};
    const FeatureTable r = FeatureTable::concat_rows(list);
    EXPECT_EQ(r.cell(0, 0).index(), static_cast<std::size_t>(c.expect_index)) << c.name;
    EXPECT_EQ(r.cell(1, 0).index(), static_cast<std::size_t>(c.expect_index)) << c.name;
  }
  // A column that holds text keeps every cell, integers included, as it was.
  const std::vector<FeatureTable> mixed = {table(1, {{text("n"), {std::int64_t{1}}}}),
                                           table(1, {{text("n"), {std::string("x")}}}),
                                           table(1, {{text("m"), {1.0}}})};
  // Column "n" becomes 1, "x", missing. The gap in the last row would widen a purely numeric
  // column, but the text in row 1 prevents it, so the 1 is still an integer.
  const FeatureTable r = FeatureTable::concat_rows(mixed);
  EXPECT_EQ(std::get<std::int64_t>(r.cell(0, 0)), 1);
  EXPECT_EQ(std::get<std::string>(r.cell(1, 0)), "x");
  EXPECT_TRUE(is_missing(r.cell(2, 0)));
}

TEST(ConcatRows, keeps_float_precision_and_repeated_labels_line_up) {
  const FeatureTable a = FeatureTable::from_matrix({0.1f, 0.2f}, 1, {1.02, 1.02});
  const FeatureTable b = table(1, {{1.02, {0.5}}});
  const std::vector<FeatureTable> list = {a, b};
  const FeatureTable c = FeatureTable::concat_rows(list);
  ASSERT_EQ(c.column_count(), 2u);
  // The float stays a float although the cell below it in the same column is a double.
  EXPECT_EQ(std::get<float>(c.cell(0, 0)), 0.1f);
  EXPECT_EQ(std::get<double>(c.cell(1, 0)), 0.5);  // first 1.02 of b meets first 1.02 of a
  EXPECT_TRUE(is_missing(c.cell(1, 1)));
  EXPECT_THAT([] { FeatureTable::concat_rows({}); },
              testing::ThrowsMessage<Error>(HasSubstr("nothing to concatenate")));
}

TEST(FeatureTable, distinct_values_lists_missing_once_at_its_first_place) {
  const FeatureTable t = table(6, {{text("Class"), {std::string("a"), missing, std::string("b"),
                                                    missing, std::string("a"), std::string("c")}}});
  const Cells d = t.distinct_values(text("Class"));
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(std::get<std::string>(d[0]), "a");
  EXPECT_TRUE(is_missing(d[1]));
  EXPECT_EQ(std::get<std::string>(d[2]), "b");
  EXPECT_EQ(std::get<std::string>(d[3]), "c");
  // The same over a real column whose gaps are a mask.
  const FeatureTable r = table(4, {{1.0, {missing, 2.5, missing, 2.5}}});
  // The gap comes first here, so missing leads the list, and the second 2.5 adds nothing.
  const Cells e = r.distinct_values(1.0);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(is_missing(e[0]));
  EXPECT_EQ(std::get<double>(e[1]), 2.5);
}

// Each cell holds the number of its table and column, so where it lands shows which result
// column a source column joined.
FeatureTable labelled(std::size_t t, const std::vector<Label>& labels) {
  FeatureTable out = FeatureTable::from_matrix({}, 1, {});
  // The number is table * 1000 + column, so column 3 of table 2 holds 2003. It stays unique as
  // long as a table has fewer than 1000 columns.
  for (std::size_t j = 0; j < labels.size(); ++j)
    out.insert_column(j, labels[j], Cells{static_cast<std::int64_t>(t * 1000 + j)});
  return out;
}

// What stacking gives, by the rule as written: union of labels in order of first occurrence,
// the k-th column labelled L of a table in the k-th result column labelled L. Returns, for each
// result column, its label and the cell of each table (-1 when it has none).
std::vector<std::pair<Label, std::vector<std::int64_t>>> reference_concat(
    const std::vector<std::vector<Label>>& tables) {
  std::vector<std::pair<Label, std::vector<std::int64_t>>> out;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (std::size_t j = 0; j < tables[t].size(); ++j) {
      // Counts the equal labels to the left in the same table, which gives k for this column,
      // starting from 0.
      std::size_t occurrence = 0;
      for (std::size_t i = 0; i < j; ++i) occurrence += labels_equal(tables[t][i], tables[t][j]);
      // found starts as out.size(), meaning no match; seen goes up only at result columns with an
      // equal label. With x, y, x, x first and x, x, y, z, x second, the second table's x columns
      // join result columns 0, 2 and 3, and z opens column 4.
      std::size_t seen = 0, found = out.size();
      for (std::size_t r = 0; r < out.size(); ++r)
        if (labels_equal(out[r].first, tables[t][j]) && seen++ == occurrence) {
          found = r;
          break;
        }
      // A new column starts as -1 for every table, so those that lack it, earlier or later, are
      // already marked. Real cell numbers are never negative.
      if (found == out.size()) out.push_back({tables[t][j], std::vector<std::int64_t>(tables.size(), -1)});
      out[found].second[t] = static_cast<std::int64_t>(t * 1000 + j);
    }
  }
  return out;
}

TEST(ConcatRows, equal_labels_stack_in_the_same_order) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<Label>> tables;
  };
  const std::vector<Case> cases = {
      {"repeated_in_both", {{text("x"), text("y"), text("x"), text("x")},
                            {text("x"), text("x"), text("y"), text("z"), text("x")},
                            {text("x"), text("x"), text("x"), text("x")}}},
      {"zero_signs_and_nan", {{0.0, nan, 1.5, -0.0}, {-0.0, 0.0, nan, nan, 1.5}}},
      {"text_and_number_apart", {{text("1.5"), 1.5, text("1.5")}, {1.5, text("1.5"), 1.5}}},
  };
  for (const Case& c : cases) {
    std::vector<FeatureTable> list;
    for (std::size_t t = 0; t < c.tables.size(); ++t) list.push_back(labelled(t, c.tables[t]));
    const FeatureTable got = FeatureTable::concat_rows(list);
    const auto want = reference_concat(c.tables);
    // Fatal on purpose: the loop below indexes the labels and cells of the result by the columns
    // of the reference.
    ASSERT_EQ(got.column_count(), want.size()) << c.name;
    const std::vector<Label> labels = got.labels();
    for (std::size_t r = 0; r < want.size(); ++r) {
      const Label& l = labels[r];
      // Two NaN labels are accepted explicitly, so the check does not rely on labels_equal holding
      // for NaN.
      const bool both_nan = std::holds_alternative<double>(l) &&
                            std::holds_alternative<double>(want[r].first) &&
                            std::isnan(std::get<double>(l)) && std::isnan(std::get<double>(want[r].first));
      EXPECT_TRUE(labels_equal(l, want[r].first) || both_nan) << c.name << " column " << r;
      for (std::size_t t = 0; t < c.tables.size(); ++t) {
        // Each labelled table has one row, so result row t is table t. The comparison is by value
        // as a double, because integer columns that gain a gap are widened.
        const Cell cell = got.cell(t, r);
        if (want[r].second[t] < 0) EXPECT_TRUE(is_missing(cell)) << c.name << " " << r << " " << t;
        else EXPECT_TRUE(cells_equal(cell, static_cast<double>(want[r].second[t])))
                 << c.name << " column " << r << " table " << t;
      }
    }
  }
  // Random lists from a small pool of labels against the rule as written.
  std::mt19937 rng(5);
  // A small pool makes repeated labels frequent, and it holds close neighbours: both zeros, and
  // 1.0 as number and as text.
  const std::vector<Label> pool = {text("a"), text("b"), 1.0, 2.0, -0.0, 0.0, text("1.0")};
  for (int round = 0; round < 200; ++round) {
    // One to four tables with zero to seven labels each. A table without columns still has its
    // row, so it must show as a row of missing cells.
    std::vector<std::vector<Label>> tables(1 + rng() % 4);
    for (auto& labels : tables)
      for (std::size_t j = rng() % 8; j > 0; --j) labels.push_back(pool[rng() % pool.size()]);
    std::vector<FeatureTable> list;
    for (std::size_t t = 0; t < tables.size(); ++t) list.push_back(labelled(t, tables[t]));
    const FeatureTable got = FeatureTable::concat_rows(list);
    const auto want = reference_concat(tables);
    ASSERT_EQ(got.column_count(), want.size()) << "round " << round;
    for (std::size_t r = 0; r < want.size(); ++r)
      for (std::size_t t = 0; t < tables.size(); ++t) {
        const Cell cell = got.cell(t, r);
        if (want[r].second[t] < 0) ASSERT_TRUE(is_missing(cell)) << "round " << round;
        else ASSERT_TRUE(cells_equal(cell, static_cast<double>(want[r].second[t]))) << "round " << round;
      }
  }
}

TEST(ConcatRows, a_million_columns) {
  const std::size_t n = 1000000;
  std::vector<double> first(n), second(n);
  // Even j gives a whole label that the first table has too, odd j a label ending in .5 that it
  // lacks. So half the columns join existing ones in reverse order and n / 2 are added, 1,500,000
  // in all. Comparing every column with every other would take about 10^12 steps.
  for (std::size_t j = 0; j < n; ++j) {
    first[j] = static_cast<double>(j);
    second[j] = static_cast<double>(n - 1 - j) + (j % 2 ? 0.5 : 0.0);  // half shared, reversed
  }
  std::vector<float> cells(n);
  // Each cell holds its column number, which a float represents exactly up to 2^24, so the
  // comparisons below can be exact.
  for (std::size_t j = 0; j < n; ++j) cells[j] = static_cast<float>(j);
  const std::vector<FeatureTable> list = {FeatureTable::from_matrix(cells, 1, first),
                                          FeatureTable::from_matrix(cells, 1, second)};
  const FeatureTable c = FeatureTable::concat_rows(list);
  ASSERT_EQ(c.column_count(), n + n / 2);
  ASSERT_EQ(c.row_count(), 2u);
  // Second table's column 0 (label n - 1) joins the first table's last column.
  EXPECT_EQ(std::get<float>(c.cell(1, n - 1)), 0.0f);
  EXPECT_EQ(std::get<float>(c.cell(0, n - 1)), static_cast<float>(n - 1));
  // The first unshared label is at j = 1, n - 2 + 0.5, so it opens result column n, where the
  // first table has a gap.
  EXPECT_TRUE(labels_equal(c.labels()[n], static_cast<double>(n - 2) + 0.5));
  EXPECT_TRUE(is_missing(c.cell(0, n)));
}

}  // namespace
}  // namespace kestrova
