// column_typing.h: the one rule that types a column read from a file by its present cells; no Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrova/core/feature_table.h"

namespace kestrova {

// What one present cell of a read column is, as far as the typing rule cares.
enum class CellClass : std::uint8_t { whole, real, text };

// The tally of one column's cells, kept while its rows are read (in any number of row ranges,
// joined by merge). A column whose present cells are all whole and that misses no cell holds
// integers; one whose present cells are all numbers (whole or not), or that has no present cell,
// holds double-precision reals; any other column holds texts exactly as written.
class ColumnTyping {
 public:
  void add_missing() { missing_ = true; }
  void add(CellClass c) {
    ++present_;
    all_whole_ &= c == CellClass::whole;
    all_numbers_ &= c != CellClass::text;
  }
  // `n` present cells of class `c` at once.
  void add(CellClass c, std::uint64_t n) {
    if (n == 0) return;
    present_ += n;
    all_whole_ &= c == CellClass::whole;
    all_numbers_ &= c != CellClass::text;
  }
  void merge(const ColumnTyping& other) {
    present_ += other.present_;
    missing_ |= other.missing_;
    all_whole_ &= other.all_whole_;
    all_numbers_ &= other.all_numbers_;
  }
  bool has_missing() const { return missing_; }
  // ColumnKind::i64, f64 or text.
  ColumnKind kind() const {
    if (present_ == 0) return ColumnKind::f64;
    if (all_whole_ && !missing_) return ColumnKind::i64;
    return all_numbers_ ? ColumnKind::f64 : ColumnKind::text;
  }

 private:
  std::uint64_t present_ = 0;
  bool missing_ = false;
  bool all_whole_ = true;
  bool all_numbers_ = true;
};

// The field grammar of CSV cells, white space around a number allowed. A whole number is an
// optional sign and digits within the 64-bit range; a real is what parse_decimal takes, or
// "inf", "+inf", "-inf". REQUIRES for classify_field: !text.empty() (an empty field is missing).
CellClass classify_field(std::string_view text);
std::optional<std::int64_t> whole_number(std::string_view text);
std::optional<double> real_number(std::string_view text);

// For readers that parse cells themselves (workbooks): types one column of cells, each missing,
// an integer, a real or a text, by the rule above and builds its data. In a text column the
// numbers become the texts the CSV writer writes for them, so a workbook and the CSV of one
// table read as the same columns.
std::shared_ptr<const ColumnData> typed_column(std::vector<Cell> cells);

// The two halves of typed_column, for readers that type a column in one pass and build it in
// blocks in another: the tally of `cells`, and the data of `cells` in the form `kind` gives
// (i64, f64 or text), or null when a cell does not fit that form (a missing or non-whole cell
// for i64, a text for f64).
ColumnTyping typing_of(const std::vector<Cell>& cells);
std::shared_ptr<const ColumnData> column_of_kind(std::vector<Cell> cells, ColumnKind kind);

}  // namespace kestrova
