// averages.h: the mean spectrum of every class in a table, as a chart description; no Qt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/core/feature_table.h"

namespace kestrova {

struct ChartTrace {
  std::string name;                   // "Class " + the class value as text
  std::vector<std::optional<double>> y;  // one mean per x; none where no cell is present
};

// What a line chart of average spectra shows; a viewer draws it. All traces share `x`.
struct ChartDescription {
  std::vector<double> x;  // m/z of each plotted column, in table order
  std::vector<ChartTrace> traces;
  int width = 1000;
  std::string x_title = "m/z";
  std::string y_title = "Intensity";
  // Columns left off the chart because their labels spell no m/z value.
  std::vector<std::string> skipped_labels;
};

// Shows a chart outside the main window (in the user's web browser, in the program).
class ChartViewer {
 public:
  virtual ~ChartViewer() = default;
  virtual void show(const ChartDescription& chart) = 0;
};

// One trace per class, in order of first occurrence: the means of the present cells of every
// other column over that class's rows. Number labels are the x values; text labels that spell a
// number are placed at it; other columns are left off (named in skipped_labels). Throws Error,
// before anything is made, when `class_column` labels no column or several, or when another
// column holds a text cell.
ChartDescription average_spectra_chart(const FeatureTable& data,
                                       const Label& class_column = std::string("Class"));

// average_spectra_chart, handed to `viewer`.
void plot_average_spectra(const FeatureTable& data, ChartViewer& viewer,
                          const Label& class_column = std::string("Class"));

// The class value as the trace name shows it: texts unchanged, integers in decimal, reals in
// shortest form with a whole real keeping ".0".
std::string class_value_text(const Cell& value);

}  // namespace kestrova
