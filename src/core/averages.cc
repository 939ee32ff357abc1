// averages.cc: class means over row index lists, one pass per class over the shared columns.
#include "kestrova/core/averages.h"

#include <charconv>
#include <cmath>

#include "kestrova/core/number_text.h"
#include "kestrova/core/parse_number.h"

namespace kestrova {

// The text that names a class in the chart. A cell that holds none of the four value types is a
// missing one.
std::string class_value_text(const Cell& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* f = std::get_if<float>(&value)) return real_text(*f);
  if (const auto* d = std::get_if<double>(&value)) return real_text(*d);
  return "(missing)";
}

// Builds one trace per distinct class value. distinct_values throws unless exactly one column
// bears the class label.
ChartDescription average_spectra_chart(const FeatureTable& data, const Label& class_column) {
  const std::vector<Cell> classes = data.distinct_values(class_column);
  const FeatureTable values = data.without_column(class_column);

  ChartDescription chart;
  // Which columns have a place on the m/z axis.
  std::vector<bool> plotted(values.column_count());
  for (std::size_t j = 0; j < values.column_count(); ++j) {
    const Label& l = values.column(j).label;
    std::optional<double> x;
    if (const auto* d = std::get_if<double>(&l)) x = *d;
    else x = parse_decimal(std::get<std::string>(l));
    // A text label that parses to a finite number is plotted like a numeric one; other labels are
    // listed as skipped.
    plotted[j] = x && std::isfinite(*x);
    if (plotted[j]) chart.x.push_back(*x);
    else chart.skipped_labels.push_back(std::holds_alternative<std::string>(l)
                                            ? std::get<std::string>(l)
                                            : real_text(std::get<double>(l)));
  }

  // The text check comes first, so a failing table shows nothing at all.
  const std::vector<std::size_t> none;
  // With no rows given, column_means still looks through whole columns for text and throws if it
  // finds any. The result itself is not needed.
  values.column_means(none);

  for (const Cell& c : classes) {
    // A missing class value matches no row, so the trace for it has only empty means.
    const std::vector<std::size_t> rows = data.matching_rows(class_column, c);
    const std::vector<ColumnMean> mean_spectrum = values.column_means(rows);
    ChartTrace trace{"Class " + class_value_text(c), {}};
    trace.y.reserve(chart.x.size());
    // column_means returns one entry per column of `values`, in order, so plotted[j] applies to
    // entry j and trace.y lines up with chart.x.
    for (std::size_t j = 0; j < mean_spectrum.size(); ++j)
      if (plotted[j]) trace.y.push_back(mean_spectrum[j].mean);
    chart.traces.push_back(std::move(trace));
  }
  return chart;
}

void plot_average_spectra(const FeatureTable& data, ChartViewer& viewer, const Label& class_column) {
  viewer.show(average_spectra_chart(data, class_column));
}

}  // namespace kestrova
