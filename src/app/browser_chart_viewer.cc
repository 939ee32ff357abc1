// browser_chart_viewer.cc: chart pages in the temporary folder, opened through the desktop.
#include "browser_chart_viewer.h"

#include <atomic>
#include <system_error>

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include "kestrova/chart/chart_page.h"
#include "kestrova/core/error.h"
#include "paths.h"

namespace kestrova {

namespace {

// Shows a chart by writing it as an HTML page under the system's temporary folder and handing that
// page to the default browser. Preparing a chart first clears out old pages, then writes the new
// one and returns a closure that opens it, so the slow file work and the opening can run on
// different threads. The prefix below ties naming and cleanup together: only files that carry it
// are ever deleted.
constexpr std::string_view page_prefix = "average-spectra-";

class BrowserChartViewer final : public StagedChartViewer {
 public:
  std::function<void()> prepare(const ChartDescription& chart) override {
    const QString folder = QDir::temp().filePath("kestrova-charts");
    if (!QDir().mkpath(folder))
      throw Error("cannot create the chart folder " + folder.toStdString());
    remove_old_chart_pages(to_path(folder), std::filesystem::file_time_type::clock::now());
    // Atomic because charts may be prepared on several threads; it keeps names distinct within the
    // same millisecond.
    static std::atomic<int> counter{0};
    const QString name = QString::fromUtf8(page_prefix.data(), page_prefix.size()) +
                         QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss-zzz") + "-" +
                         QString::number(++counter) + ".html";
    const QString path = QDir(folder).filePath(name);
    write_chart_page(chart, to_path(path));
    return [path] {
      if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        throw Error("cannot open the chart in the web browser; the page is saved as " +
                    path.toStdString());
    };
  }
};

}  // namespace

void remove_old_chart_pages(const std::filesystem::path& folder,
                            std::filesystem::file_time_type now, std::chrono::hours max_age) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    const std::u8string_view prefix(reinterpret_cast<const char8_t*>(page_prefix.data()),
                                    page_prefix.size());
    if (!name.starts_with(prefix) || !name.ends_with(u8".html")) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const auto written = it->last_write_time(file_ec);
    // With a max_age of 24 hours, a page 23 hours old stays and one 25 hours old goes. A file
    // whose time cannot be read stays.
    if (file_ec || written >= now - max_age) continue;
    std::filesystem::remove(it->path(), file_ec);
  }
}

std::unique_ptr<StagedChartViewer> make_browser_chart_viewer() {
  return std::make_unique<BrowserChartViewer>();
}

}  // namespace kestrova
