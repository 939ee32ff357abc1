// csv_read.cc: a streamed CSV scanner and the two passes that type and then fill the columns.
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/parse_number.h"
#include "kestrova/core/text.h"
#include "kestrova/files/table_files.h"

namespace kestrova {

namespace {

// Streams the file and hands each field and each record's end to `sink`:
//   sink.field(std::string_view text, bool quoted, std::size_t line)
//   sink.record(std::size_t line)      // line: where the record began
template <bool validate_utf8, class Sink>
void scan_csv(const std::filesystem::path& path, Sink& sink) {
  const std::string name = path_text(path);
  std::ifstream in = open_for_reading(path);
  if (!in) throw Error(name + ": the file cannot be opened");

  enum class State { field_start, unquoted, quoted, quote_in_quoted };
  State state = State::field_start;
  std::string field;
  bool quoted = false;
  std::size_t line = 1, record_line = 1, quote_line = 1, fields_in_record = 0;
  bool first_chunk = true;

  auto emit_field = [&] {
    if (validate_utf8 && !is_valid_utf8(field))
      throw Error(name + ": line " + std::to_string(line) + " is not valid UTF-8 text");
    sink.field(std::string_view(field), quoted, record_line);
    ++fields_in_record;
    field.clear();
    quoted = false;
  };
  auto end_record = [&] {
    // An unquoted lone empty field is a blank line: skipped.
    if (!(fields_in_record == 0 && field.empty() && !quoted)) {
      emit_field();
      sink.record(record_line);
    }
    fields_in_record = 0;
    record_line = line + 1;
  };

  std::vector<char> chunk(1 << 20);
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw Error(name + ": the file cannot be read");
    if (n == 0) break;
    std::size_t i = 0;
    if (first_chunk && n >= 3 && static_cast<unsigned char>(chunk[0]) == 0xEF &&
        static_cast<unsigned char>(chunk[1]) == 0xBB && static_cast<unsigned char>(chunk[2]) == 0xBF)
      i = 3;
    first_chunk = false;
    for (; i < n; ++i) {
      const char c = chunk[i];
      switch (state) {
        case State::field_start:
          if (c == '"') {
            state = State::quoted;
            quoted = true;
            quote_line = line;
            break;
          }
          state = State::unquoted;
          [[fallthrough]];
        case State::unquoted:
          if (c == ',') {
            emit_field();
            state = State::field_start;
          } else if (c == '\n') {
            if (!field.empty() && field.back() == '\r') field.pop_back();
            end_record();
            ++line;
            state = State::field_start;
          } else {
            // Runs of plain bytes are copied at once.
            std::size_t j = i;
            while (j < n && chunk[j] != ',' && chunk[j] != '\n') ++j;
            field.append(chunk.data() + i, j - i);
            i = j - 1;
          }
          break;
        case State::quoted:
          if (c == '"') {
            state = State::quote_in_quoted;
          } else {
            if (c == '\n') ++line;
            field += c;
          }
          break;
        case State::quote_in_quoted:
          if (c == '"') {
            field += '"';
            state = State::quoted;
          } else if (c == ',') {
            emit_field();
            state = State::field_start;
          } else if (c == '\n') {
            end_record();
            ++line;
            state = State::field_start;
          } else if (c != '\r') {
            throw Error(name + ": line " + std::to_string(line) +
                        ": unexpected text after a closing quote");
          }
          break;
      }
    }
  }
  if (state == State::quoted)
    throw Error(name + ": the quote opened on line " + std::to_string(quote_line) +
                " is never closed");
  if (state == State::unquoted && !field.empty() && field.back() == '\r') field.pop_back();
  if (state != State::field_start || fields_in_record > 0) end_record();
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> whole_number(std::string_view s) {
  s = trimmed(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields' number grammar, plus the infinities the writer writes.
std::optional<double> real_number(std::string_view s) {
  const std::string_view t = trimmed(s);
  if (t == "inf" || t == "+inf") return std::numeric_limits<double>::infinity();
  if (t == "-inf") return -std::numeric_limits<double>::infinity();
  return parse_decimal(t);
}

// Classifying needs no conversion: the grammar says it all, but for the 64-bit range of long
// whole numbers.
bool is_whole_number(std::string_view s) {
  s = trimmed(s);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return s.size() - i < 19 || whole_number(s).has_value();
}

bool is_real_number(std::string_view s) {
  const std::string_view t = trimmed(s);
  return t == "inf" || t == "+inf" || t == "-inf" || is_decimal(t);
}

struct ColumnClass {
  std::size_t present = 0;
  bool missing = false;
  bool all_whole = true;
  bool all_numbers = true;
  ColumnKind kind() const {
    if (present == 0) return ColumnKind::f64;
    if (all_whole && !missing) return ColumnKind::i64;
    if (all_numbers) return ColumnKind::f64;
    return ColumnKind::text;
  }
};

// Pass 1: the header, the shape, and what each column holds.
struct Survey {
  std::string file;
  std::vector<std::string> labels;
  std::vector<ColumnClass> classes;
  std::size_t rows = 0;
  std::size_t field_index = 0;
  bool in_header = true;

  void field(std::string_view text, bool, std::size_t line) {
    if (in_header) {
      labels.emplace_back(text);
      return;
    }
    if (field_index >= labels.size())
      throw Error(file + ": line " + std::to_string(line) + " has more than the header's " +
                  std::to_string(labels.size()) + " fields");
    ColumnClass& c = classes[field_index++];
    if (text.empty()) {
      c.missing = true;
      return;
    }
    ++c.present;
    if (c.all_whole && !is_whole_number(text)) c.all_whole = false;
    if (!c.all_whole && c.all_numbers && !is_real_number(text)) c.all_numbers = false;
  }
  void record(std::size_t line) {
    if (in_header) {
      in_header = false;
      classes.resize(labels.size());
      return;
    }
    if (field_index != labels.size())
      throw Error(file + ": line " + std::to_string(line) + " has " + std::to_string(field_index) +
                  " fields, the header " + std::to_string(labels.size()));
    field_index = 0;
    ++rows;
  }
};

// Pass 2: the typed columns.
struct Fill {
  const Survey& survey;
  std::vector<std::vector<std::int64_t>> ints;
  std::vector<std::vector<double>> reals;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<std::uint8_t>> missing;
  std::size_t field_index = 0;
  bool in_header = true;

  explicit Fill(const Survey& s) : survey(s) {
    const std::size_t n = s.labels.size();
    ints.resize(n);
    reals.resize(n);
    texts.resize(n);
    missing.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      switch (s.classes[j].kind()) {
        case ColumnKind::i64: ints[j].reserve(s.rows); break;
        case ColumnKind::f64: reals[j].reserve(s.rows); break;
        default: texts[j].reserve(s.rows); break;
      }
      if (s.classes[j].missing) missing[j].reserve(s.rows);
    }
  }
  void field(std::string_view text, bool, std::size_t) {
    if (in_header) return;
    const std::size_t j = field_index++;
    const ColumnClass& c = survey.classes[j];
    if (c.missing) missing[j].push_back(text.empty());
    switch (c.kind()) {
      case ColumnKind::i64: ints[j].push_back(*whole_number(text)); break;
      case ColumnKind::f64:
        reals[j].push_back(text.empty() ? 0.0 : *real_number(text));
        break;
      default: texts[j].emplace_back(text.empty() ? std::string_view() : text); break;
    }
  }
  void record(std::size_t) {
    in_header = false;
    field_index = 0;
  }
};

}  // namespace

FeatureTable load_table_csv(const std::filesystem::path& path, const ProgressFn& progress) {
  Survey survey;
  survey.file = path_text(path);
  scan_csv<true>(path, survey);
  if (survey.in_header) throw Error(survey.file + ": the file is empty; a header is needed");
  Fill fill(survey);
  scan_csv<false>(path, fill);  // the first pass checked the text

  FeatureTable table = FeatureTable::from_matrix({}, survey.rows, {});
  for (std::size_t j = 0; j < survey.labels.size(); ++j) {
    std::shared_ptr<const ColumnData> data;
    switch (survey.classes[j].kind()) {
      case ColumnKind::i64: data = ColumnData::i64(std::move(fill.ints[j])); break;
      case ColumnKind::f64:
        data = ColumnData::f64(std::move(fill.reals[j]), std::move(fill.missing[j]));
        break;
      default: data = ColumnData::text(std::move(fill.texts[j]), std::move(fill.missing[j])); break;
    }
    table.insert_column(j, survey.labels[j], std::move(data));
  }
  if (progress) progress(100);
  return table;
}

}  // namespace kestrova
