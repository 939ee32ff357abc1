// fuzz_xlsx_write.cc: a table made from the fuzzer's bytes is written as a workbook and read
// back; every label and cell must come back as the reading rules say.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kestrova/core/error.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/text.h"
#include "kestrova/files/table_files.h"

namespace {

// Turns the fuzzer's bytes into column labels and cells, saves them as a workbook and compares
// what loads back with what went in. The input is consumed from front to back, and once it runs
// out it yields zeros and empty texts, so even an empty input describes a table. The labels and
// cells stay in local vectors, which serve as the reference for the comparison. A trap marks a
// broken expectation: valid text refused, invalid text accepted, or a value changed on the way.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return empty() ? 0 : *p_++; }
  template <class T>
  T value() {
    // A value cut short by the end of the input keeps zeros in the rest: with 3 bytes left, a
    // double gets those 3 and 5 zero bytes.
    T v{};
    const std::size_t n = std::min<std::size_t>(sizeof v, static_cast<std::size_t>(end_ - p_));
    std::memcpy(&v, p_, n);
    p_ += n;
    return v;
  }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(byte() % 24, static_cast<std::size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Expects an integer or a double. For any other kind std::get throws, and as nothing here catches
// that, it counts as a failure too.
double as_double(const kestrova::Cell& c) {
  if (const auto* i = std::get_if<std::int64_t>(&c)) return static_cast<double>(*i);
  return std::get<double>(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  Bytes in(data, size);
  const std::size_t columns = 1 + in.byte() % 6;
  const std::size_t rows = in.byte() % 40;
  std::vector<Label> labels;
  std::vector<std::vector<Cell>> cells(columns);
  for (std::size_t j = 0; j < columns; ++j) {
    if (in.byte() % 2) {
      double l = in.value<double>();
      // NaN and infinity become 1.0, so numeric labels are finite.
      labels.emplace_back(std::isfinite(l) ? l : 1.0);
    } else {
      labels.emplace_back(in.text());
    }
  }
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < columns; ++j) {
      switch (in.byte() % 5) {
        case 0: cells[j].emplace_back(MissingCell{}); break;
        case 1: cells[j].emplace_back(in.value<float>()); break;
        case 2: cells[j].emplace_back(in.value<double>()); break;
        // The right shift by 0 to 63 bits gives small integers as well as huge ones.
        case 3: cells[j].emplace_back(in.value<std::int64_t>() >> (in.byte() % 64)); break;
        default: cells[j].emplace_back(in.text()); break;
      }
    }
  FeatureTable table = FeatureTable::from_matrix({}, rows, {});
  bool all_utf8 = true;
  for (std::size_t j = 0; j < columns; ++j) {
    if (const auto* s = std::get_if<std::string>(&labels[j])) all_utf8 &= is_valid_utf8(*s);
    for (const Cell& c : cells[j])
      if (const auto* s = std::get_if<std::string>(&c)) all_utf8 &= is_valid_utf8(*s);
    table.insert_column(j, labels[j], cells[j]);
  }

  const auto path = fuzz::scratch() / "round.xlsx";
  try {
    save_table_xlsx(table, path);
  } catch (const Error&) {
    if (all_utf8) __builtin_trap();  // only texts that are not UTF-8 may be refused
    return 0;
  }
  if (!all_utf8) __builtin_trap();
  // This load stands outside the try: a workbook just saved has to load, so an Error here ends the
  // run.
  const FeatureTable back = load_table_xlsx(path);
  if (back.column_count() != columns || back.row_count() != rows) __builtin_trap();
  for (std::size_t j = 0; j < columns; ++j) {
    const std::string* text_label = std::get_if<std::string>(&labels[j]);
    // Labels come back as text, so a numeric one is compared by its spelling.
    const std::string want_label = text_label ? *text_label : real_text(std::get<double>(labels[j]));
    if (std::get<std::string>(back.column(j).label) != want_label) __builtin_trap();
    for (std::size_t i = 0; i < rows; ++i) {
      const Cell& was = cells[j][i];
      const Cell got = back.cell(i, j);
      // All number kinds are compared as doubles, so an integer above 2^53 may lose low digits:
      // 9007199254740993 matches 9007199254740992.
      double number = 0;
      bool is_number = true;
      if (const auto* f = std::get_if<float>(&was)) number = *f;
      else if (const auto* d = std::get_if<double>(&was)) number = *d;
      else if (const auto* n = std::get_if<std::int64_t>(&was)) number = static_cast<double>(*n);
      else is_number = false;
      // NaN and infinity are expected back as missing cells.
      if (is_missing(was) || (is_number && !std::isfinite(number))) {
        if (!is_missing(got)) __builtin_trap();
      } else if (const auto* s = std::get_if<std::string>(&was)) {
        if (!std::holds_alternative<std::string>(got) || std::get<std::string>(got) != *s)
          __builtin_trap();
      } else if (std::holds_alternative<std::string>(got)) {
        // A number in a column with texts comes back spelled as the CSV writer spells it.
        if (std::get<std::string>(got).empty()) __builtin_trap();
      } else if (as_double(got) != number) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
