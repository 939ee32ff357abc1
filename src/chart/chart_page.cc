// chart_page.cc: the page template, JSON-escaped texts and shortest numbers.
#include "kestrova/chart/chart_page.h"

#include <cmath>
#include <cstdio>
#include <fstream>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/text.h"

namespace kestrova {

// Renders a chart as one HTML page with the Plotly script embedded, and saves it. The page is
// built whole in memory: the library first, then the data as script constants, then the call that
// draws them. That order matters, since the last script uses names defined before it. Saving goes
// through a temporary file that is committed only after a complete write.
extern const unsigned char plotly_js[];
extern const std::size_t plotly_js_size;

namespace {


// Missing, NaN and infinite values all become null, which Plotly treats as a gap in the line; a
// bare "nan" or "inf" would be an undefined name that stops the script.
void append_number(std::string& out, std::optional<double> v) {
  if (!v || !std::isfinite(*v)) {
    out += "null";
    return;
  }
  char buf[48];
  out.append(buf, static_cast<std::size_t>(format_real(*v, buf)));
}

}  // namespace

std::string render_chart_page(const ChartDescription& chart) {
  std::string page;
  // An estimate of 24 characters per number, for x and for each trace: 1000 points and 2 traces
  // reserve 72000 bytes beyond the library. A low guess costs only a reallocation.
  page.reserve(plotly_js_size + 64 + chart.x.size() * 24 * (chart.traces.size() + 1));
  page +=
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Average spectra</title>\n<script>\n";
  page.append(reinterpret_cast<const char*>(plotly_js), plotly_js_size);
  page += "\n</script>\n</head>\n<body>\n<div id=\"chart\"></div>\n<script>\nconst x = [";
  for (std::size_t i = 0; i < chart.x.size(); ++i) {
    if (i) page += ',';
    append_number(page, chart.x[i]);
  }
  page += "];\nconst traces = [";
  for (std::size_t t = 0; t < chart.traces.size(); ++t) {
    const ChartTrace& trace = chart.traces[t];
    if (t) page += ",\n";
    page += "{\"type\":\"scatter\",\"mode\":\"lines\",\"name\":";
    page += json_string(trace.name);
    // Each trace refers to the one x constant, so the shared axis is written once and y values
    // pair with it by index.
    page += ",\"x\":x,\"y\":[";
    for (std::size_t i = 0; i < trace.y.size(); ++i) {
      if (i) page += ',';
      append_number(page, trace.y[i]);
    }
    page += "]}";
  }
  page += "];\nconst layout = {\"width\":" + std::to_string(chart.width) +
          ",\"xaxis\":{\"title\":{\"text\":";
  page += json_string(chart.x_title);
  page += "}},\"yaxis\":{\"title\":{\"text\":";
  page += json_string(chart.y_title);
  page += "}}};\n";
  // Lab data stays on the machine: no share, cloud or edit-online button, no logo link to the
  // maker's site, no server URL. The tool bar keeps the PNG download, zoom and pan.
  page +=
      "const config = {\"displaylogo\":false,\"showLink\":false,\"showSendToCloud\":false,"
      "\"showEditInChartStudio\":false,\"plotlyServerURL\":\"\",\"topojsonURL\":\"\","
      "\"modeBarButtons\":[[\"toImage\"],[\"zoom2d\",\"pan2d\",\"zoomIn2d\",\"zoomOut2d\","
      "\"resetScale2d\"]],\"toImageButtonOptions\":{\"format\":\"png\","
      "\"filename\":\"average_spectra\"}};\n"
      "Plotly.newPlot(\"chart\", traces, layout, config);\n</script>\n</body>\n</html>\n";
  return page;
}

void write_chart_page(const ChartDescription& chart, const std::filesystem::path& path) {
  // Rendering comes before the temporary file is set up, so a failure here leaves the disk
  // untouched.
  const std::string page = render_chart_page(chart);
  AtomicFile file(path);
  std::ofstream out = open_for_writing(file.temporary_path());
  if (!out) throw Error("cannot create " + path_to_utf8(path) + " (is the folder writable?)");
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  // Closing flushes the buffer, so a full disk may show up only now; fail() must be checked after
  // it and before commit.
  out.close();
  if (out.fail()) throw Error("cannot write " + path_to_utf8(path));
  file.commit();
}

}  // namespace kestrova
