// concat_files.cc: table files stacked into one in bounded memory: a first pass learns each
// input's labels and column kinds, then the rows stream through a TableWriter in blocks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "column_typing.h"
#include "csv_stream.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/files/table_files.h"
#include "xlsx_stream.h"

namespace kestrova {

namespace {

// What the first pass learns of one input column.
struct SourceColumn {
  ColumnKind kind = ColumnKind::f64;  // i64, f64 or text
};

struct Input {
  std::filesystem::path path;
  TableFormat format = TableFormat::csv;
  std::vector<Label> labels;
  std::vector<SourceColumn> columns;
  std::size_t rows = 0;
  CsvSurvey survey;                 // CSV inputs
  XlsxSurvey workbook;              // workbook inputs
  std::vector<std::size_t> target;  // the result column of each column
};

// The form every block of a result column takes: the one concat_rows gives the stacked column.
struct ResultColumn {
  Label label;
  bool widen_integers = false;
  ColumnKind form = ColumnKind::f64;  // i64, f64, text or mixed
};

Input survey_input(const std::filesystem::path& path, const ProgressFn& progress) {
  Input in;
  in.path = path;
  const std::optional<TableFormat> kind = table_format_of(path);
  if (!kind) throw Error(path_to_utf8(path) + " does not end in .csv or .xlsx");
  in.format = *kind;
  auto take = [&](const auto& survey) {
    in.rows = survey.rows;
    in.labels.reserve(survey.labels.size());
    for (std::size_t j = 0; j < survey.labels.size(); ++j) {
      in.labels.emplace_back(survey.labels[j]);
      in.columns.push_back({survey.typing[j].kind()});
    }
  };
  if (in.format == TableFormat::csv) {
    in.survey = survey_table_csv(path, progress);
    take(in.survey);
  } else {
    in.workbook = survey_table_xlsx(path, progress);
    take(in.workbook);
  }
  return in;
}

// The result columns and where each input's columns land, by the rule of concat_rows: the
// k-th column labelled L of an input joins the k-th result column labelled L.
std::vector<ResultColumn> match_columns(std::vector<Input>& inputs) {
  std::vector<std::vector<Label>> labels;
  labels.reserve(inputs.size());
  for (const Input& in : inputs) labels.push_back(in.labels);
  ColumnStacking stacking = stack_labels(labels);
  std::vector<ResultColumn> result;
  result.reserve(stacking.origin.size());
  for (const auto& [i, j] : stacking.origin) result.push_back({inputs[i].labels[j]});
  for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i].target = std::move(stacking.target[i]);

  // Each result column's form, as concat_rows decides it: integers survive only where no cell
  // went missing and no real came in, a text anywhere keeps every cell as it was, and sources
  // whose cells end up of one kind stay in that kind's form.
  const std::size_t n = result.size();
  std::vector<const SourceColumn*> sources(n * inputs.size(), nullptr);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    for (std::size_t j = 0; j < inputs[i].target.size(); ++j)
      sources[inputs[i].target[j] * inputs.size() + i] = &inputs[i].columns[j];
  for (std::size_t r = 0; r < n; ++r) {
    bool gained_missing = false, any_text = false, any_real = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const SourceColumn* s = sources[r * inputs.size() + i];
      if (!s) gained_missing |= inputs[i].rows > 0;
      else if (s->kind == ColumnKind::text) any_text = true;
      else if (s->kind == ColumnKind::f64) any_real = true;
    }
    ResultColumn& c = result[r];
    c.widen_integers = !any_text && (gained_missing || any_real);
    std::optional<ColumnKind> form;
    bool one_form = true;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const SourceColumn* s = sources[r * inputs.size() + i];
      if (!s || inputs[i].rows == 0) continue;
      const ColumnKind k =
          s->kind == ColumnKind::i64 && c.widen_integers ? ColumnKind::f64 : s->kind;
      if (form && *form != k) one_form = false;
      form = k;
    }
    c.form = !one_form ? ColumnKind::mixed : form ? *form : ColumnKind::f64;
  }
  return result;
}

// `rows` missing cells in the form of `c`.
std::shared_ptr<const ColumnData> missing_column(const ResultColumn& c, std::size_t rows) {
  std::vector<std::uint8_t> mask(rows, 1);
  switch (c.form) {
    case ColumnKind::text:
      return ColumnData::text(std::vector<std::string>(rows), std::move(mask));
    case ColumnKind::mixed: return ColumnData::mixed(std::vector<Cell>(rows, Cell{MissingCell{}}));
    default: return ColumnData::f64(std::vector<double>(rows, 0.0), std::move(mask));
  }
}

// One source column's block in the form of result column `c`.
std::shared_ptr<const ColumnData> result_block(const ResultColumn& c,
                                               const std::shared_ptr<const ColumnData>& d) {
  const std::size_t rows = d->size();
  if (c.form == ColumnKind::mixed) {
    std::vector<Cell> cells;
    cells.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      Cell cell = d->cell(i);
      if (c.widen_integers)
        if (const auto* v = std::get_if<std::int64_t>(&cell)) cell = static_cast<double>(*v);
      cells.push_back(std::move(cell));
    }
    return ColumnData::mixed(std::move(cells));
  }
  if (c.form == ColumnKind::f64 && d->kind() == ColumnKind::i64) {
    std::vector<double> values(rows);
    std::vector<std::uint8_t> mask;
    if (d->has_missing()) mask.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const bool gap = d->missing(i);
      values[i] = gap ? 0.0 : static_cast<double>(d->i64_at(i));
      if (!mask.empty()) mask[i] = gap;
    }
    return ColumnData::f64(std::move(values), std::move(mask));
  }
  return d;  // already in the result's form
}

// The block of result columns for `block`, rows of input `in`.
FeatureTable result_rows(const std::vector<ResultColumn>& result, const Input& in,
                         const FeatureTable& block) {
  std::vector<std::shared_ptr<const ColumnData>> data(result.size());
  for (std::size_t j = 0; j < in.target.size(); ++j)
    data[in.target[j]] = result_block(result[in.target[j]], block.column(j).data);
  FeatureTable out = FeatureTable::from_matrix({}, block.row_count(), {});
  for (std::size_t r = 0; r < result.size(); ++r)
    out.insert_column(r, result[r].label,
                      data[r] ? std::move(data[r]) : missing_column(result[r], block.row_count()));
  return out;
}

}  // namespace

void concat_table_files(const std::vector<std::filesystem::path>& inputs,
                        const std::filesystem::path& output, TableFormat format,
                        const ProgressFn& progress) {
  if (inputs.empty()) throw Error("nothing to concatenate: no table was given");
  // Progress: the first pass over every input is the first half, the second the other.
  const std::size_t steps = 2 * inputs.size();
  int last_percent = -1;
  auto step_progress = [&](std::size_t step) -> ProgressFn {
    if (!progress) return {};
    return [&, step](int percent) {
      const int overall = static_cast<int>((step * 100 + static_cast<std::size_t>(percent)) / steps);
      if (overall != last_percent && overall < 100) {
        last_percent = overall;
        progress(overall);
      }
    };
  };

  std::vector<Input> all;
  all.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    all.push_back(survey_input(inputs[i], step_progress(i)));
  const std::vector<ResultColumn> result = match_columns(all);

  std::size_t total_rows = 0;
  for (const Input& in : all) total_rows += in.rows;
  FeatureTable header = FeatureTable::from_matrix({}, 0, {});
  for (std::size_t r = 0; r < result.size(); ++r)
    header.insert_column(r, result[r].label, missing_column(result[r], 0));
  TableWriter writer(output, format, header, total_rows);

  for (std::size_t i = 0; i < all.size(); ++i) {
    const Input& in = all[i];
    const ProgressFn step = step_progress(inputs.size() + i);
    auto write = [&](const FeatureTable& block) { writer.write_rows(result_rows(result, in, block)); };
    if (in.format == TableFormat::csv) stream_table_csv(in.path, in.survey, write, step);
    else stream_table_xlsx(in.path, in.workbook, write, step);
  }
  writer.finish();
  if (progress) progress(100);
}

}  // namespace kestrova
