// feature_table.h: the one table type: ordered, labelled columns of typed cells; no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova {

// A column label: a number (bin centre) or a text. Equal only when of the same kind and value.
using Label = std::variant<double, std::string>;
bool labels_equal(const Label& a, const Label& b);

struct MissingCell {
  friend bool operator==(MissingCell, MissingCell) = default;
};

// One cell. Precision is part of a real's value: a float stays a float.
using Cell = std::variant<MissingCell, std::int64_t, float, double, std::string>;

// Texts equal by characters, numbers of any kind by value, a text never equals a number and a
// missing cell equals nothing, itself included.
bool cells_equal(const Cell& a, const Cell& b);
inline bool is_missing(const Cell& c) { return std::holds_alternative<MissingCell>(c); }

enum class ColumnKind { f32, f64, i64, text, mixed };

// The cells of one column, immutable once built and shared between tables that hold the same
// column. Typed forms keep one array of their kind; `mixed` keeps one Cell per row and is only
// made where kinds really mix. f32 cells may live in a row-major block shared by many columns
// (cell i is block[offset + i * stride]), so a binned matrix becomes a table without a copy.
class ColumnData {
 public:
  static std::shared_ptr<const ColumnData> f32_block(std::shared_ptr<const std::vector<float>> block,
                                                     std::size_t rows, std::size_t offset,
                                                     std::size_t stride);
  static std::shared_ptr<const ColumnData> f32(std::vector<float> values,
                                               std::vector<std::uint8_t> missing = {});
  static std::shared_ptr<const ColumnData> f64(std::vector<double> values,
                                               std::vector<std::uint8_t> missing = {});
  // f64 cells that lie in memory kept alive by `owner`, so that many columns can share one
  // block: cell i has the object representation of the 8 bytes at cells + 8 * i.
  static std::shared_ptr<const ColumnData> f64_view(std::shared_ptr<const void> owner,
                                                    const void* cells, std::size_t rows,
                                                    std::vector<std::uint8_t> missing = {});
  static std::shared_ptr<const ColumnData> i64(std::vector<std::int64_t> values,
                                               std::vector<std::uint8_t> missing = {});
  static std::shared_ptr<const ColumnData> text(std::vector<std::string> values,
                                                std::vector<std::uint8_t> missing = {});
  static std::shared_ptr<const ColumnData> mixed(std::vector<Cell> cells);
  // Picks the tightest form that holds `cells` unchanged.
  static std::shared_ptr<const ColumnData> from_cells(std::vector<Cell> cells);

  ColumnKind kind() const { return kind_; }
  std::size_t size() const { return rows_; }
  bool missing(std::size_t row) const;
  bool has_missing() const;
  Cell cell(std::size_t row) const;

  // Typed access; REQUIRES: the matching kind and !missing(row).
  float f32_at(std::size_t row) const { return (*block_)[offset_ + row * stride_]; }
  double f64_at(std::size_t row) const {
    double v;
    std::memcpy(&v, f64_cells_ + row * sizeof(double), sizeof v);
    return v;
  }
  std::int64_t i64_at(std::size_t row) const { return i64_[row]; }
  const std::string& text_at(std::size_t row) const { return text_[row]; }
  const Cell& mixed_at(std::size_t row) const { return mixed_[row]; }

  // Where an f32 column's cells lie, for row-major passes over many columns: cell i is
  // cells[i * stride]. `block` tells which shared block they lie in: columns j and j + 1 of one
  // binned matrix have the same block, the same stride and cells one float apart. Valid while
  // this column lives. REQUIRES: kind() == ColumnKind::f32.
  struct F32Cells {
    const float* cells;
    std::size_t stride;
    const void* block;
  };
  F32Cells f32_cells() const { return {block_->data() + offset_, stride_, block_.get()}; }

 private:
  friend class FeatureTable;  // row-major passes over the shared block (column_means)
  ColumnData(ColumnKind kind, std::size_t rows) : kind_(kind), rows_(rows) {}

  ColumnKind kind_;
  std::size_t rows_;
  std::shared_ptr<const std::vector<float>> block_;
  std::size_t offset_ = 0;
  std::size_t stride_ = 1;
  std::shared_ptr<const void> f64_owner_;
  const unsigned char* f64_cells_ = nullptr;
  std::vector<std::int64_t> i64_;
  std::vector<std::string> text_;
  std::vector<Cell> mixed_;
  std::vector<std::uint8_t> missing_;  // empty when no cell is missing, else one flag per row
};

struct Column {
  Label label;
  std::shared_ptr<const ColumnData> data;
};

struct ColumnMean {
  Label label;
  std::optional<double> mean;  // none when the column has no present cell
};

// How the columns of stacked tables line up, by the rule of concat_rows: column j of table t
// joins result column target[t][j], and result column r is first met as column origin[r].second
// of table origin[r].first. The k-th column labelled L of a table joins the k-th result column
// labelled L. Linear in the number of columns.
struct ColumnStacking {
  std::vector<std::pair<std::size_t, std::size_t>> origin;
  std::vector<std::vector<std::size_t>> target;
};
ColumnStacking stack_labels(std::span<const std::vector<Label>> labels);

// A table is a value: every operation leaves its inputs unchanged except insert_column.
// Every operation that fails throws kestrova::Error with a short text.
class FeatureTable {
 public:
  FeatureTable() = default;

  // n x m row-major float32 cells; column j carries labels[j]. Takes the matrix without copying.
  // Throws Error when matrix.size() != rows * labels.size().
  static FeatureTable from_matrix(std::vector<float> matrix, std::size_t rows,
                                  const std::vector<double>& labels);

  // Places a column before the one at `position` (0 = front, column_count() = back).
  // Throws Error when the cell count differs from the row count or position is past the end.
  void insert_column(std::size_t position, Label label, std::vector<Cell> cells);
  void insert_column(std::size_t position, Label label, std::shared_ptr<const ColumnData> data);

  std::size_t row_count() const { return rows_; }
  std::size_t column_count() const { return columns_.size(); }
  std::vector<Label> labels() const;
  const Column& column(std::size_t index) const { return columns_[index]; }
  Cell cell(std::size_t row, std::size_t column) const { return columns_[column].data->cell(row); }

  // Throws Error unless exactly one column bears `label`.
  std::vector<Cell> distinct_values(const Label& label) const;
  FeatureTable rows_where(const Label& label, const Cell& value) const;
  // The rows whose cell under `label` equals `value`, in order. Throws as distinct_values.
  std::vector<std::size_t> matching_rows(const Label& label, const Cell& value) const;
  FeatureTable take_rows(std::span<const std::size_t> rows) const;

  FeatureTable without_column(const Label& label) const;

  // Mean of the present cells of every column, accumulated in double. Throws Error when any cell
  // is a text. The second form averages only the given rows.
  std::vector<ColumnMean> column_means() const;
  std::vector<ColumnMean> column_means(std::span<const std::size_t> rows) const;

  // Stacks the tables in order; columns are the union of labels in order of first occurrence.
  // The k-th column labelled L of a table lines up with the k-th column labelled L of the result.
  // Throws Error on an empty list.
  static FeatureTable concat_rows(std::span<const FeatureTable> tables);

 private:
  std::size_t unique_column(const Label& label) const;

  std::size_t rows_ = 0;
  std::vector<Column> columns_;
};

}  // namespace kestrova
