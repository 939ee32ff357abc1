// chart_page.h: a chart description as one self-contained HTML page with plotly.js inside; no Qt.
#pragma once

#include <filesystem>
#include <string>

#include "kestrova/core/averages.h"

namespace kestrova {

// The whole page: plotly.js embedded, one line trace per class (no markers), missing means as
// gaps, the width and the two axis titles; nothing fetched when it opens, and no button or link
// that sends the chart anywhere (the tool bar has the PNG download, zoom and pan). Texts from
// the table are escaped, so no class name can end the script.
std::string render_chart_page(const ChartDescription& chart);

// Writes the page to `path` through a temporary sibling. Throws Error when it cannot.
void write_chart_page(const ChartDescription& chart, const std::filesystem::path& path);

}  // namespace kestrova
