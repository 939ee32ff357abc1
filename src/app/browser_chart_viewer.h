// browser_chart_viewer.h: shows a chart by writing its page and opening it in the default browser.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "kestrova/core/averages.h"

namespace kestrova {

// A viewer whose slow part can run off the GUI thread.
class StagedChartViewer : public ChartViewer {
 public:
  // Any thread: makes what showing `chart` needs (its page) and returns the step that shows it,
  // which the caller runs on the GUI thread. Both may throw Error.
  virtual std::function<void()> prepare(const ChartDescription& chart) = 0;
  // GUI thread: both steps at once.
  void show(const ChartDescription& chart) override { prepare(chart)(); }
};

// Each chart becomes a new page in the program's chart folder under the system's temporary
// folder. At each chart, the folder's pages older than a day are removed; younger ones are kept,
// so an open tab does not lose its file while it is likely still in use.
std::unique_ptr<StagedChartViewer> make_browser_chart_viewer();

// Removes from `folder` the chart pages this program names ("average-spectra-*.html") last
// written before `now - max_age`; other files stay. Failures to remove are ignored.
void remove_old_chart_pages(const std::filesystem::path& folder,
                            std::filesystem::file_time_type now,
                            std::chrono::hours max_age = std::chrono::hours(24));

}  // namespace kestrova
