// browser_chart_viewer.cc: chart pages in the temporary folder, opened through the desktop.
#include "browser_chart_viewer.h"

#include <atomic>

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include "kestrova/chart/chart_page.h"
#include "kestrova/core/error.h"

namespace kestrova {

namespace {

class BrowserChartViewer final : public ChartViewer {
 public:
  void show(const ChartDescription& chart) override {
    const QString folder = QDir::temp().filePath("kestrova-charts");
    if (!QDir().mkpath(folder))
      throw Error("cannot create the chart folder " + folder.toStdString());
    static std::atomic<int> counter{0};
    const QString name = "average-spectra-" +
                         QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss-zzz") + "-" +
                         QString::number(++counter) + ".html";
    const QString path = QDir(folder).filePath(name);
    write_chart_page(chart, std::filesystem::path(path.toStdU16String()));
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
      throw Error("cannot open the chart in the web browser; the page is saved as " +
                  path.toStdString());
  }
};

}  // namespace

std::unique_ptr<ChartViewer> make_browser_chart_viewer() {
  return std::make_unique<BrowserChartViewer>();
}

}  // namespace kestrova
