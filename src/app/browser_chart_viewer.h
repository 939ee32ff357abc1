// browser_chart_viewer.h: shows a chart by writing its page and opening it in the default browser.
#pragma once

#include <memory>

#include "kestrova/core/averages.h"

namespace kestrova {

// Each chart becomes a new page in the program's chart folder under the system's temporary
// folder; pages are kept while the program runs, so an open tab never loses its file.
std::unique_ptr<ChartViewer> make_browser_chart_viewer();

}  // namespace kestrova
