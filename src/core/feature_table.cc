// feature_table.cc: the table type's storage and operations.
#include "kestrova/core/feature_table.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kestrova/core/error.h"
#include "kestrova/core/number_text.h"

namespace kestrova {

namespace {

// Texts are quoted so that a message tells the text label "100" from the number 100.
std::string label_text(const Label& label) {
  if (const auto* s = std::get_if<std::string>(&label)) return "\"" + *s + "\"";
  return real_text(std::get<double>(label));
}

// A number cell's value in double, or none for texts and missing cells.
std::optional<double> number_value(const Cell& c) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        // Integers beyond 2^53 may be rounded here, which is why cells_equal compares two integers
        // without this function.
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, float> ||
                      std::is_same_v<T, double>)
          return static_cast<double>(v);
        else
          return std::nullopt;
      },
      c);
}

// An empty mask means that no cell is missing. A mask that is present needs one entry per row,
// since missing() indexes it by row without a check.
void check_mask(const std::vector<std::uint8_t>& missing, std::size_t rows) {
  if (!missing.empty() && missing.size() != rows)
    throw Error("a column's missing-cell mask does not match its cell count");
}

}  // namespace

// Labels of different kinds are never equal, so the text "100" does not match the number 100.
// Numbers compare as doubles do: 0.0 equals -0.0, and NaN does not equal even itself.
bool labels_equal(const Label& a, const Label& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<double>(&a)) return *x == std::get<double>(b);
  return std::get<std::string>(a) == std::get<std::string>(b);
}

// A missing cell equals nothing, not even another missing cell, and a text equals only the same
// text. The integer 1 equals the real 1.0, in either float or double.
bool cells_equal(const Cell& a, const Cell& b) {
  if (is_missing(a) || is_missing(b)) return false;
  const auto* ta = std::get_if<std::string>(&a);
  const auto* tb = std::get_if<std::string>(&b);
  if (ta || tb) return ta && tb && *ta == *tb;
  // Integers against integers exactly; anything with a real by value in double.
  if (const auto* ia = std::get_if<std::int64_t>(&a))
    if (const auto* ib = std::get_if<std::int64_t>(&b)) return *ia == *ib;
  // Missing cells and texts have returned by now, so number_value gives a number for both sides
  // and the dereferences hold.
  return *number_value(a) == *number_value(b);
}

// ---- ColumnData ----

std::shared_ptr<const ColumnData> ColumnData::f32_block(
    std::shared_ptr<const std::vector<float>> block, std::size_t rows, std::size_t offset,
    std::size_t stride) {
  auto d = std::shared_ptr<ColumnData>(new ColumnData(ColumnKind::f32, rows));
  // The column is a view: row r lies at offset + r * stride in the block. With offset 1 and stride
  // 3, row 2 is element 7. Sharing the pointer keeps the block alive as long as some column still
  // uses it.
  d->block_ = std::move(block);
  d->offset_ = offset;
  d->stride_ = stride;
  return d;
}

std::shared_ptr<const ColumnData> ColumnData::f32(std::vector<float> values,
                                                  std::vector<std::uint8_t> missing) {
  // The size is read before the vector is moved from, since afterwards it would no longer be
  // reliable.
  const std::size_t rows = values.size();
  check_mask(missing, rows);
  auto d = std::shared_ptr<ColumnData>(new ColumnData(ColumnKind::f32, rows));
  d->block_ = std::make_shared<const std::vector<float>>(std::move(values));
  d->missing_ = std::move(missing);
  return d;
}

std::shared_ptr<const ColumnData> ColumnData::f64(std::vector<double> values,
                                                  std::vector<std::uint8_t> missing) {
  check_mask(missing, values.size());
  auto owner = std::make_shared<const std::vector<double>>(std::move(values));
  // The pointer and the size are taken before `owner` is moved into the call. Moving a shared_ptr
  // does not move the vector it points to, so `cells` stays valid.
  const double* cells = owner->data();
  const std::size_t rows = owner->size();
  return f64_view(std::move(owner), cells, rows, std::move(missing));
}

std::shared_ptr<const ColumnData> ColumnData::f64_view(std::shared_ptr<const void> owner,
                                                       const void* cells, std::size_t rows,
                                                       std::vector<std::uint8_t> missing) {
  check_mask(missing, rows);
  auto d = std::shared_ptr<ColumnData>(new ColumnData(ColumnKind::f64, rows));
  // The owner is held only to keep the memory behind `cells` alive. As a shared_ptr to void it can
  // stand for any kind of owner and still destroys it correctly.
  d->f64_owner_ = std::move(owner);
  d->f64_cells_ = static_cast<const unsigned char*>(cells);
  d->missing_ = std::move(missing);
  return d;
}

std::shared_ptr<const ColumnData> ColumnData::i64(std::vector<std::int64_t> values,
                                                  std::vector<std::uint8_t> missing) {
  check_mask(missing, values.size());
  auto d = std::shared_ptr<ColumnData>(new ColumnData(ColumnKind::i64, values.size()));
  d->i64_ = std::move(values);
  d->missing_ = std::move(missing);
  return d;
}

std::shared_ptr<const ColumnData> ColumnData::text(std::vector<std::string> values,
                                                   std::vector<std::uint8_t> missing) {
  check_mask(missing, values.size());
  auto d = std::shared_ptr<ColumnData>(new ColumnData(ColumnKind::text, values.size()));
  d->text_ = std::move(values);
  d->missing_ = std::move(missing);
  return d;
}

std::shared_ptr<const ColumnData> ColumnData::mixed(std::vector<Cell> cells) {
  auto d = std::shared_ptr<ColumnData>(new ColumnData(ColumnKind::mixed, cells.size()));
  // A mixed column has no mask; its missing cells are stored as cells. Code that asks about
  // missing cells must therefore look at the kind first.
  d->mixed_ = std::move(cells);
  return d;
}

std::shared_ptr<const ColumnData> ColumnData::from_cells(std::vector<Cell> cells) {
  const std::size_t rows = cells.size();
  // Which kinds occur among the present cells (variant index 1..4).
  bool seen[5] = {};
  bool any_missing = false;
  for (const Cell& c : cells) {
    seen[c.index()] = true;
    any_missing |= is_missing(c);
  }
  // seen[0] stands for missing cells and is left out, so integers with gaps still count as a
  // single kind.
  const int kinds = seen[1] + seen[2] + seen[3] + seen[4];
  // Nothing is converted: an integer beside a real, or a float beside a double, makes the column
  // mixed and each cell keeps its type.
  if (kinds > 1) return mixed(std::move(cells));

  std::vector<std::uint8_t> missing;
  if (any_missing) {
    missing.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) missing[i] = is_missing(cells[i]);
  }
  // Unpacks the cells into a plain vector of T. Missing cells keep the default value, such as 0 or
  // an empty text, and only the mask tells them from real ones. The values are moved out, so
  // `cells` must not be read again afterwards.
  auto typed = [&]<class T>(std::in_place_type_t<T>) {
    std::vector<T> values(rows);
    for (std::size_t i = 0; i < rows; ++i)
      if (auto* v = std::get_if<T>(&cells[i])) values[i] = std::move(*v);
    return values;
  };
  if (seen[4]) return text(typed(std::in_place_type<std::string>), std::move(missing));
  if (seen[1]) return i64(typed(std::in_place_type<std::int64_t>), std::move(missing));
  if (seen[2]) return f32(typed(std::in_place_type<float>), std::move(missing));
  // Only doubles, or nothing present at all: a column of reals.
  return f64(typed(std::in_place_type<double>), std::move(missing));
}

bool ColumnData::missing(std::size_t row) const {
  if (kind_ == ColumnKind::mixed) return is_missing(mixed_[row]);
  return !missing_.empty() && missing_[row] != 0;
}

bool ColumnData::has_missing() const {
  if (kind_ == ColumnKind::mixed)
    return std::any_of(mixed_.begin(), mixed_.end(), [](const Cell& c) { return is_missing(c); });
  return std::find(missing_.begin(), missing_.end(), std::uint8_t{1}) != missing_.end();
}

// The mask is asked before the value, because a typed column holds a mere placeholder where a cell
// is missing. Mixed cells already carry that state and are returned as they are.
Cell ColumnData::cell(std::size_t row) const {
  if (kind_ == ColumnKind::mixed) return mixed_[row];
  if (missing(row)) return MissingCell{};
  switch (kind_) {
    case ColumnKind::f32: return f32_at(row);
    case ColumnKind::f64: return f64_at(row);
    case ColumnKind::i64: return i64_[row];
    case ColumnKind::text: return text_[row];
    case ColumnKind::mixed: break;
  }
  return MissingCell{};
}

namespace {

// The same column restricted to `rows`, in that order, in the same form.
std::shared_ptr<const ColumnData> gather(const ColumnData& d, std::span<const std::size_t> rows) {
  // The mask is built only if the source has missing cells, and stays empty otherwise. Row indexes
  // may repeat or come in any order, but each must lie within the column, as nothing here checks
  // them.
  std::vector<std::uint8_t> missing;
  if (d.kind() != ColumnKind::mixed && d.has_missing()) {
    missing.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) missing[i] = d.missing(rows[i]);
  }
  // Collects the values that a getter returns for the chosen rows. decay_t drops any reference
  // from the getter's type, so the vector holds values of its own.
  auto pick = [&](auto get) {
    std::vector<std::decay_t<decltype(get(std::size_t{0}))>> out;
    out.reserve(rows.size());
    for (std::size_t r : rows) out.push_back(get(r));
    return out;
  };
  switch (d.kind()) {
    case ColumnKind::f32:
      // A column that was a view of a shared matrix comes out with its own floats, so the result
      // does not keep the whole matrix in memory.
      return ColumnData::f32(pick([&](std::size_t r) { return d.f32_at(r); }), std::move(missing));
    case ColumnKind::f64:
      return ColumnData::f64(pick([&](std::size_t r) { return d.f64_at(r); }), std::move(missing));
    case ColumnKind::i64:
      return ColumnData::i64(pick([&](std::size_t r) { return d.i64_at(r); }), std::move(missing));
    case ColumnKind::text:
      return ColumnData::text(pick([&](std::size_t r) { return d.text_at(r); }),
                              std::move(missing));
    case ColumnKind::mixed:
      return ColumnData::mixed(pick([&](std::size_t r) { return d.mixed_at(r); }));
  }
  return nullptr;
}

}  // namespace

// ---- FeatureTable ----

FeatureTable FeatureTable::from_matrix(std::vector<float> matrix, std::size_t rows,
                                       const std::vector<double>& labels) {
  const std::size_t cols = labels.size();
  // The views made below read the block by offset and stride, so a matrix of any other size would
  // send them to wrong cells or past the end. Two rows and three labels need exactly 6 cells.
  if (matrix.size() != rows * cols)
    throw Error("the matrix holds " + std::to_string(matrix.size()) + " cells, not " +
                std::to_string(rows) + " x " + std::to_string(cols));
  FeatureTable t;
  t.rows_ = rows;
  auto block = std::make_shared<const std::vector<float>>(std::move(matrix));
  t.columns_.reserve(cols);
  // Column j starts at element j and steps by the number of columns, since the matrix is stored
  // row after row.
  for (std::size_t j = 0; j < cols; ++j)
    t.columns_.push_back({labels[j], ColumnData::f32_block(block, rows, j, cols)});
  return t;
}

void FeatureTable::insert_column(std::size_t position, Label label, std::vector<Cell> cells) {
  insert_column(position, std::move(label), ColumnData::from_cells(std::move(cells)));
}

void FeatureTable::insert_column(std::size_t position, Label label,
                                 std::shared_ptr<const ColumnData> data) {
  // Every column must have rows_ cells, because the other methods index all columns with the same
  // row numbers. A table that starts out empty has zero rows and so accepts only empty columns.
  if (data->size() != rows_)
    throw Error("cannot insert column " + label_text(label) + ": it has " +
                std::to_string(data->size()) + " cells but the table has " +
                std::to_string(rows_) + " rows");
  // A position equal to the number of columns is allowed and appends.
  if (position > columns_.size())
    throw Error("cannot insert column " + label_text(label) + " at position " +
                std::to_string(position) + ": the table has " + std::to_string(columns_.size()) +
                " columns");
  // Labels are not checked for duplicates here; a table may hold several columns with one label.
  columns_.insert(columns_.begin() + static_cast<std::ptrdiff_t>(position),
                  Column{std::move(label), std::move(data)});
}

std::vector<Label> FeatureTable::labels() const {
  std::vector<Label> out;
  out.reserve(columns_.size());
  for (const Column& c : columns_) out.push_back(c.label);
  return out;
}

// Finds the column only if the label is unambiguous. It scans to the end even after a match, so
// that the error can give the number of duplicates.
std::size_t FeatureTable::unique_column(const Label& label) const {
  std::size_t found = columns_.size();
  int count = 0;
  for (std::size_t j = 0; j < columns_.size(); ++j)
    if (labels_equal(columns_[j].label, label)) {
      found = j;
      ++count;
    }
  if (count == 0) throw Error("no column is labelled " + label_text(label));
  if (count > 1)
    throw Error(std::to_string(count) + " columns are labelled " + label_text(label) +
                "; expected exactly one");
  return found;
}

// Lists the values in order of first appearance, with missing at most once: A, B, missing, A gives
// A, B, missing. A NaN cell equals nothing and is therefore listed each time it occurs.
std::vector<Cell> FeatureTable::distinct_values(const Label& label) const {
  const ColumnData& d = *columns_[unique_column(label)].data;
  std::vector<Cell> out;
  bool missing_listed = false;
  for (std::size_t i = 0; i < rows_; ++i) {
    Cell c = d.cell(i);
    if (is_missing(c)) {
      if (!missing_listed) out.push_back(c);
      missing_listed = true;
      continue;
    }
    // Classes are few, so a linear look-up over the distinct cells is enough.
    if (std::none_of(out.begin(), out.end(), [&](const Cell& o) { return cells_equal(o, c); }))
      out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::size_t> FeatureTable::matching_rows(const Label& label, const Cell& value) const {
  const ColumnData& d = *columns_[unique_column(label)].data;
  std::vector<std::size_t> out;
  // Follows cells_equal, where missing matches nothing. rows_where thus gives a table without rows
  // for a missing value, although distinct_values lists it.
  if (is_missing(value)) return out;
  if (d.kind() == ColumnKind::text) {
    // The usual class column: compare the texts in place, without making a cell per row.
    const auto* text = std::get_if<std::string>(&value);
    // A number never equals a text, so no row of this column can match.
    if (!text) return out;
    for (std::size_t i = 0; i < rows_; ++i)
      if (!d.missing(i) && d.text_at(i) == *text) out.push_back(i);
    return out;
  }
  for (std::size_t i = 0; i < rows_; ++i)
    if (cells_equal(d.cell(i), value)) out.push_back(i);
  return out;
}

// The result has its rows in the order given, and a row index listed twice appears twice. The
// values are copied by gather.
FeatureTable FeatureTable::take_rows(std::span<const std::size_t> rows) const {
  FeatureTable t;
  t.rows_ = rows.size();
  t.columns_.reserve(columns_.size());
  for (const Column& c : columns_) t.columns_.push_back({c.label, gather(*c.data, rows)});
  return t;
}

FeatureTable FeatureTable::rows_where(const Label& label, const Cell& value) const {
  const std::vector<std::size_t> rows = matching_rows(label, value);
  return take_rows(rows);
}

// Drops every column with this label and, unlike the look-ups through unique_column, does not
// throw if there is none or more than one. The kept columns share their data with this table
// rather than copying it.
FeatureTable FeatureTable::without_column(const Label& label) const {
  FeatureTable t;
  t.rows_ = rows_;
  for (const Column& c : columns_)
    if (!labels_equal(c.label, label)) t.columns_.push_back(c);
  return t;
}

std::vector<ColumnMean> FeatureTable::column_means() const {
  std::vector<std::size_t> all(rows_);
  for (std::size_t i = 0; i < rows_; ++i) all[i] = i;
  return column_means(all);
}

// Means over the given rows, one per column in table order. Text anywhere in a column throws, even
// in a row that is not listed, so the check does not depend on the selection.
std::vector<ColumnMean> FeatureTable::column_means(std::span<const std::size_t> rows) const {
  const std::size_t n = columns_.size();
  std::vector<double> sum(n, 0.0);
  std::vector<std::size_t> count(n, 0);

  // Columns that are views of one row-major block are summed row by row, so a binned matrix is
  // read once in memory order; every other column on its own.
  struct BlockGroup {
    const std::vector<float>* block;
    std::size_t stride;
    std::vector<std::size_t> columns;
  };
  std::vector<BlockGroup> groups;
  for (std::size_t j = 0; j < n; ++j) {
    const ColumnData& d = *columns_[j].data;
    if (d.kind() == ColumnKind::text) {
      // A text column whose cells are all missing passes this test. Its count stays 0 and it gets
      // an empty mean.
      for (std::size_t r = 0; r < rows_; ++r)
        if (!d.missing(r))
          throw Error("cannot average column " + label_text(columns_[j].label) + ": it holds text");
      continue;
    }
    if (d.kind() == ColumnKind::mixed) {
      for (std::size_t r = 0; r < rows_; ++r)
        if (std::holds_alternative<std::string>(d.mixed_at(r)))
          throw Error("cannot average column " + label_text(columns_[j].label) +
                      ": it holds text");
      // Missing cells give no number here and count neither in the sum nor in the divisor.
      for (std::size_t r : rows)
        if (auto v = number_value(d.mixed_at(r))) {
          sum[j] += *v;
          ++count[j];
        }
      continue;
    }
    // Only columns without missing cells join a group, because the grouped loop reads every listed
    // row and tests no mask. A stride above 1 means that the cells of one column lie apart in the
    // block.
    if (d.kind() == ColumnKind::f32 && !d.has_missing() && d.stride_ > 1) {
      // Columns belong together if they point to the same block with the same stride. The columns
      // hold on to their blocks, so comparing plain addresses is enough during this call.
      auto g = std::find_if(groups.begin(), groups.end(), [&](const BlockGroup& g) {
        return g.block == d.block_.get() && g.stride == d.stride_;
      });
      if (g == groups.end()) {
        groups.push_back({d.block_.get(), d.stride_, {}});
        g = groups.end() - 1;
      }
      g->columns.push_back(j);
      continue;
    }
    for (std::size_t r : rows) {
      if (d.missing(r)) continue;
      switch (d.kind()) {
        case ColumnKind::f32: sum[j] += d.f32_at(r); break;
        case ColumnKind::f64: sum[j] += d.f64_at(r); break;
        case ColumnKind::i64: sum[j] += static_cast<double>(d.i64_at(r)); break;
        default: break;
      }
      ++count[j];
    }
  }
  for (const BlockGroup& g : groups) {
    // The offsets are gathered once, so the inner loop below only walks along a row and need not
    // go through the column objects for each cell.
    std::vector<std::size_t> offsets;
    offsets.reserve(g.columns.size());
    for (std::size_t j : g.columns) offsets.push_back(columns_[j].data->offset_);
    std::vector<double> acc(g.columns.size(), 0.0);
    const float* base = g.block->data();
    for (std::size_t r : rows) {
      const float* row = base + r * g.stride;
      for (std::size_t k = 0; k < offsets.size(); ++k) acc[k] += row[offsets[k]];
    }
    for (std::size_t k = 0; k < g.columns.size(); ++k) {
      // Assigned rather than added, since grouped columns skipped the loops above and their sums
      // are still 0. Without missing cells, the count is simply the number of rows listed.
      sum[g.columns[k]] = acc[k];
      count[g.columns[k]] = rows.size();
    }
  }

  std::vector<ColumnMean> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    ColumnMean m{columns_[j].label, std::nullopt};
    // Without a counted cell the mean stays empty instead of becoming 0 / 0.
    if (count[j] > 0) m.mean = sum[j] / static_cast<double>(count[j]);
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Stacks one result column without going through per-cell variants when every table that has it
// stores it in the same typed form. Returns null when the sources mix forms.
std::shared_ptr<const ColumnData> concat_typed(const std::vector<const ColumnData*>& sources,
                                               std::span<const FeatureTable> tables,
                                               std::size_t total_rows, bool widen_integers) {
  std::optional<ColumnKind> kind;
  bool any_missing = false;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const ColumnData* d = sources[t];
    if (!d) {
      // A table that lacks the column leaves gaps only if it has rows; an empty one adds no cells
      // and needs no mask.
      any_missing |= tables[t].row_count() > 0;
      continue;
    }
    // Float beside double also counts as mixed forms. The caller then falls back to stacking cell
    // by cell.
    if (d->kind() == ColumnKind::mixed || (kind && *kind != d->kind())) return nullptr;
    kind = d->kind();
    any_missing |= d->has_missing();
  }
  if (!kind) kind = ColumnKind::f64;  // no table holds a cell of this column
  std::vector<std::uint8_t> missing;
  if (any_missing) missing.reserve(total_rows);
  auto stack = [&](auto get) {
    // The call inside decltype is never run; it only yields the element type. That is why
    // sources[0] may be null here.
    std::vector<std::decay_t<decltype(get(*sources[0], 0))>> values;
    values.reserve(total_rows);
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const ColumnData* d = sources[t];
      for (std::size_t i = 0; i < tables[t].row_count(); ++i) {
        const bool gap = !d || d->missing(i);
        // The mask grows in step with the values, so both end at the same length, as the column
        // factories require. It stays empty when nothing is missing.
        if (any_missing) missing.push_back(gap);
        // A gap gets the default value of the type, which the mask hides. Calling get there would
        // dereference a null column if the table lacks it.
        values.push_back(gap ? decltype(get(*d, i)){} : get(*d, i));
      }
    }
    return values;
  };
  // Each column's values are stacked before the mask is handed over: stack() fills the mask.
  switch (*kind) {
    case ColumnKind::f32: {
      auto values = stack([](const ColumnData& d, std::size_t i) { return d.f32_at(i); });
      return ColumnData::f32(std::move(values), std::move(missing));
    }
    case ColumnKind::f64: {
      auto values = stack([](const ColumnData& d, std::size_t i) { return d.f64_at(i); });
      return ColumnData::f64(std::move(values), std::move(missing));
    }
    case ColumnKind::i64: {
      // Integers 1 and 2 stacked with a one-row table that lacks the column become the reals 1.0
      // and 2.0 and one missing cell.
      if (widen_integers) {
        auto values = stack(
            [](const ColumnData& d, std::size_t i) { return static_cast<double>(d.i64_at(i)); });
        return ColumnData::f64(std::move(values), std::move(missing));
      }
      auto values = stack([](const ColumnData& d, std::size_t i) { return d.i64_at(i); });
      return ColumnData::i64(std::move(values), std::move(missing));
    }
    case ColumnKind::text: {
      auto values = stack([](const ColumnData& d, std::size_t i) { return d.text_at(i); });
      return ColumnData::text(std::move(values), std::move(missing));
    }
    case ColumnKind::mixed: break;
  }
  return nullptr;
}

}  // namespace

// The k-th column with a label in one table joins the k-th result column with that label. Tables
// labelled A, B, A and A, A, C give the result A, B, A, C; the targets are 0, 1, 2 for the first
// and 0, 2, 3 for the second. `origin` records the table and column where each result column first
// appeared.
ColumnStacking stack_labels(std::span<const std::vector<Label>> labels) {
  // Every label keeps the list of result columns it names, found by a hash of the label, so the
  // matching is linear in the number of columns.
  struct Key {
    // Points into the caller's labels instead of copying them, so these must stay in place while
    // the map is in use.
    const Label* label;
    std::size_t hash;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.hash; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const {
      // Comparing the stored hashes first spares most comparisons of long texts.
      return a.hash == b.hash && labels_equal(*a.label, *b.label);
    }
  };
  auto hash_of = [](const Label& l) -> std::size_t {
    // Labels that are equal must hash alike, or the map would miss them. The reverse is not
    // needed, because KeyEqual still compares the labels themselves.
    if (const auto* d = std::get_if<double>(&l))
      return std::hash<double>{}(*d == 0 ? 0.0 : *d) * 31 + 1;  // -0.0 equals 0.0
    return std::hash<std::string>{}(std::get<std::string>(l));
  };
  // The largest std::size_t value marks an entry that names no result column yet, as a new entry
  // in the map does.
  struct Named {
    // The result columns bearing the label, in order: the first, then any more (most labels
    // occur once, and need no list).
    std::size_t first = static_cast<std::size_t>(-1);
    std::vector<std::size_t> more;
    std::size_t count() const { return first == static_cast<std::size_t>(-1) ? 0 : 1 + more.size(); }
    std::size_t at(std::size_t k) const { return k == 0 ? first : more[k - 1]; }
    void push(std::size_t r) {
      if (first == static_cast<std::size_t>(-1)) first = r;
      else more.push_back(r);
    }
    std::size_t table = static_cast<std::size_t>(-1);  // the table `seen` counts in
    std::size_t seen = 0;
  };
  std::unordered_map<Key, Named, KeyHash, KeyEqual> named;
  if (!labels.empty()) named.reserve(labels.front().size());
  ColumnStacking out;
  out.target.resize(labels.size());
  for (std::size_t t = 0; t < labels.size(); ++t) {
    out.target[t].resize(labels[t].size());
    for (std::size_t j = 0; j < labels[t].size(); ++j) {
      const Label& label = labels[t][j];
      const auto* real = std::get_if<double>(&label);
      if (real && *real != *real) {  // NaN equals no label, itself included
        // Each such column gets a result column of its own: two tables with one NaN label each
        // give two columns, and each has gaps in the rows of the other table.
        out.target[t][j] = out.origin.size();
        out.origin.emplace_back(t, j);
        continue;
      }
      Named& n = named[Key{&label, hash_of(label)}];
      // Occurrences are counted per table. Restarting the count when a label is first met in a new
      // table avoids a pass over the whole map between tables.
      if (n.table != t) {
        n.table = t;
        n.seen = 0;
      }
      const std::size_t occurrence = n.seen++;
      // `occurrence` rises one at a time and a result column is added as soon as one is lacking,
      // so it never exceeds count() and at() below finds an entry.
      if (occurrence == n.count()) {
        n.push(out.origin.size());
        out.origin.emplace_back(t, j);
      }
      out.target[t][j] = n.at(occurrence);
    }
  }
  return out;
}

// Stacks the rows of the tables in the order given. Columns are matched by label, not by position,
// and appear in the order in which they were first met.
FeatureTable FeatureTable::concat_rows(std::span<const FeatureTable> tables) {
  if (tables.empty()) throw Error("nothing to concatenate: no table was given");

  // This copy of the labels must outlive the stacking, since result_labels points into it until
  // the columns are built.
  std::vector<std::vector<Label>> labels;
  labels.reserve(tables.size());
  for (const FeatureTable& t : tables) labels.push_back(t.labels());
  const ColumnStacking stacking = stack_labels(labels);
  const std::vector<std::vector<std::size_t>>& target = stacking.target;
  std::vector<const Label*> result_labels;
  result_labels.reserve(stacking.origin.size());
  for (const auto& [t, j] : stacking.origin) result_labels.push_back(&labels[t][j]);

  const std::size_t n = result_labels.size();
  // source[r * tables + t]: the column of table t that feeds result column r, or none.
  const std::size_t table_count = tables.size();
  // One flat array instead of a list per result column. With 3 tables, result column 2 takes its
  // cells for table 1 from entry 2 * 3 + 1 = 7. Entries left null mark tables without that column.
  std::vector<const ColumnData*> source(n * table_count, nullptr);
  for (std::size_t t = 0; t < table_count; ++t)
    for (std::size_t j = 0; j < target[t].size(); ++j)
      source[target[t][j] * table_count + t] = tables[t].columns_[j].data.get();

  std::size_t total_rows = 0;
  for (const FeatureTable& t : tables) total_rows += t.rows_;

  FeatureTable out;
  out.rows_ = total_rows;
  out.columns_.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    bool gained_missing = false, any_text = false, any_real = false;
    const std::vector<const ColumnData*> sources(source.begin() + static_cast<std::ptrdiff_t>(r * table_count),
                                                 source.begin() + static_cast<std::ptrdiff_t>((r + 1) * table_count));
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const ColumnData* d = sources[t];
      if (!d) {
        gained_missing |= tables[t].rows_ > 0;
        continue;
      }
      switch (d->kind()) {
        case ColumnKind::text: any_text = true; break;
        case ColumnKind::f32:
        case ColumnKind::f64: any_real = true; break;
        case ColumnKind::mixed:
          // The kind alone does not tell what a mixed column holds, so its cells are looked at one
          // by one; it can set both flags.
          for (std::size_t i = 0; i < d->size(); ++i) {
            any_text |= std::holds_alternative<std::string>(d->mixed_at(i));
            any_real |= std::holds_alternative<float>(d->mixed_at(i)) ||
                        std::holds_alternative<double>(d->mixed_at(i));
          }
          break;
        case ColumnKind::i64: break;
      }
    }
    // Integers survive only in a column that gained no missing cell and received no real; a
    // column holding any text keeps every cell as it was.
    const bool widen_integers = !any_text && (gained_missing || any_real);
    // The fast path. It returns null if the sources differ in form, for instance integers in one
    // table and doubles in another, and the cells are then stacked one by one below.
    if (auto typed = concat_typed(sources, tables, total_rows, widen_integers)) {
      out.columns_.push_back({*result_labels[r], std::move(typed)});
      continue;
    }
    std::vector<Cell> cells;
    cells.reserve(total_rows);
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const ColumnData* d = sources[t];
      for (std::size_t i = 0; i < tables[t].rows_; ++i) {
        Cell c = d ? d->cell(i) : Cell{MissingCell{}};
        // Converting here lets integers and doubles end up as one column of doubles. If the column
        // holds text, the integers are left alone and the result is mixed.
        if (widen_integers)
          if (const auto* v = std::get_if<std::int64_t>(&c)) c = static_cast<double>(*v);
        cells.push_back(std::move(c));
      }
    }
    // from_cells chooses the storage form anew from the stacked cells, so the result may be typed
    // although concat_typed gave up.
    out.columns_.push_back({*result_labels[r], ColumnData::from_cells(std::move(cells))});
  }
  return out;
}

}  // namespace kestrova
