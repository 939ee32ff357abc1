// column_typing.cc: the typing rule of read columns and the number grammar of CSV fields.
#include "column_typing.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "kestrova/core/number_text.h"
#include "kestrova/core/parse_number.h"
#include "kestrova/core/text.h"

namespace kestrova {

namespace {

// Classifies text fields as whole, real or text, and turns parsed cells into the data of one
// column. Fields are tried as whole numbers before reals, so the narrowest class wins. For cells,
// typing_of tallies the column and column_of_kind builds it in the resulting kind; since callers
// may run the two separately, the builder checks that cells fit and returns null if one does not.
// Missing cells are marked in a separate mask, with zero or an empty string holding their place in
// the values.
bool is_infinity(std::string_view t) { return t == "inf" || t == "+inf" || t == "-inf"; }

// Floats are written in their own precision: 0.1f gives "0.1", where widening it first would give
// "0.10000000149011612". The cell must hold a number, or the last get throws.
std::string number_text(const Cell& c) {
  if (const auto* i = std::get_if<std::int64_t>(&c)) return std::to_string(*i);
  if (const auto* f = std::get_if<float>(&c)) return real_text(*f);
  return real_text(std::get<double>(c));
}

}  // namespace

std::optional<std::int64_t> whole_number(std::string_view s) {
  s = trim_space(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  // Subtracting in unsigned arithmetic avoids the signed overflow that negating the smallest value
  // would cause.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<double> real_number(std::string_view s) {
  const std::string_view t = trim_space(s);
  if (t == "inf" || t == "+inf") return std::numeric_limits<double>::infinity();
  if (t == "-inf") return -std::numeric_limits<double>::infinity();
  return parse_decimal(t);
}

CellClass classify_field(std::string_view s) {
  // Digits beyond the 64-bit range fail here and are classed as real below.
  if (whole_number(s)) return CellClass::whole;
  const std::string_view t = trim_space(s);
  return is_infinity(t) || is_decimal(t) ? CellClass::real : CellClass::text;
}

ColumnTyping typing_of(const std::vector<Cell>& cells) {
  ColumnTyping typing;
  for (const Cell& c : cells) {
    if (is_missing(c)) typing.add_missing();
    else if (std::holds_alternative<std::string>(c)) typing.add(CellClass::text);
    else typing.add(std::holds_alternative<std::int64_t>(c) ? CellClass::whole : CellClass::real);
  }
  return typing;
}

std::shared_ptr<const ColumnData> column_of_kind(std::vector<Cell> cells, ColumnKind kind) {
  const std::size_t rows = cells.size();
  std::vector<std::uint8_t> missing;
  // The mask stays empty when no cell is missing.
  if (std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return is_missing(c); })) {
    missing.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) missing[i] = is_missing(cells[i]);
  }
  switch (kind) {
    case ColumnKind::i64: {
      std::vector<std::int64_t> values(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const auto* v = std::get_if<std::int64_t>(&cells[i]);
        // A missing cell also ends here, as the integer form is built without a mask.
        if (!v) return nullptr;
        values[i] = *v;
      }
      return ColumnData::i64(std::move(values));
    }
    case ColumnKind::f64: {
      std::vector<double> values(rows, 0.0);
      for (std::size_t i = 0; i < rows; ++i) {
        const Cell& c = cells[i];
        if (const auto* v = std::get_if<std::int64_t>(&c)) values[i] = static_cast<double>(*v);
        else if (const auto* d = std::get_if<double>(&c)) values[i] = *d;
        else if (const auto* f = std::get_if<float>(&c)) values[i] = *f;
        else if (!is_missing(c)) return nullptr;
      }
      return ColumnData::f64(std::move(values), std::move(missing));
    }
    default: {
      std::vector<std::string> values(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        Cell& c = cells[i];
        if (auto* t = std::get_if<std::string>(&c)) values[i] = std::move(*t);
        else if (!is_missing(c)) values[i] = number_text(c);
      }
      return ColumnData::text(std::move(values), std::move(missing));
    }
  }
}

std::shared_ptr<const ColumnData> typed_column(std::vector<Cell> cells) {
  // The kind must be worked out before the cells are moved away.
  const ColumnKind kind = typing_of(cells).kind();
  return column_of_kind(std::move(cells), kind);
}

}  // namespace kestrova
