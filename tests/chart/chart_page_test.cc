// chart_page_test.cc: the page's data, and the page drawn by a real headless Chromium.
#include "kestrova/chart/chart_page.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <regex>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kestrova {
namespace {

using testing_support::TempDir;

ChartDescription two_classes() {
  ChartDescription c;
  c.x = {600.05, 600.15, 600.25};
  c.traces = {{"Class a", {1.5, std::nullopt, 0.1}},
              {"Class </script><b>\"x\"", {2.0, 3.0, 4.0}}};
  return c;
}

TEST(ChartPage, data_and_escaping) {
  const std::string page = render_chart_page(two_classes());
  EXPECT_NE(page.find("plotly.js (basic - minified)"), std::string::npos) << "plotly is embedded";
  EXPECT_NE(page.find("const x = [600.05,600.15,600.25];"), std::string::npos);
  EXPECT_NE(page.find("\"y\":[1.5,null,0.1]"), std::string::npos);
  EXPECT_NE(page.find("\"name\":\"Class \\u003c/script\\u003e\\u003cb\\u003e\\\"x\\\"\""),
            std::string::npos);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("\"mode\":\"lines\""), std::string::npos);
  EXPECT_NE(page.find("{\"width\":1000,\"xaxis\":{\"title\":{\"text\":\"m/z\"}},"
                      "\"yaxis\":{\"title\":{\"text\":\"Intensity\"}}}"),
            std::string::npos);
  EXPECT_EQ(page.find("<script src"), std::string::npos) << "nothing is fetched";
}

std::string find_chromium() {
  if (const char* set = std::getenv("KESTROVA_CHROMIUM")) return set;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// The DOM after plotly has drawn the page, from headless Chromium.
// `net_log`, when given, receives Chromium's record of every network request.
std::string rendered_dom(const std::filesystem::path& page, const TempDir& dir,
                         const std::filesystem::path& net_log = {}) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) return {};
  std::string command = chromium +
                        " --headless --disable-gpu --no-first-run --disable-background-networking"
                        " --disable-component-update --disable-sync --virtual-time-budget=15000"
                        " --user-data-dir=" + (dir / "profile").string();
#ifndef _WIN32
  if (geteuid() == 0) command += " --no-sandbox";  // Chromium refuses to start as root otherwise
#endif
  if (!net_log.empty()) command += " --log-net-log=" + net_log.string();
  command += " --dump-dom file://" + page.string() + " 2>/dev/null";
  std::string dom;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) dom.append(buf, n);
  pclose(pipe);
  return dom;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Pages drawn by a real headless Chromium.
class ChartPageInBrowser : public testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "no browser runs in the Windows stage (Wine); the Linux stages draw the page";
#endif
  }
};

TEST_F(ChartPageInBrowser, draws_traces_names_width_and_titles) {
  ASSERT_FALSE(find_chromium().empty()) << "Chromium is needed (scripts/setup.sh installs it)";
  TempDir dir;
  const auto page = dir / "chart.html";
  write_chart_page(two_classes(), page);
  const std::string dom = rendered_dom(page, dir);
  ASSERT_FALSE(dom.empty());
  EXPECT_EQ(count(dom, "class=\"trace scatter"), 2u) << "one line per class";
  std::vector<std::string> legend;
  const std::regex legend_text("class=\"legendtext\"[^>]*>([^<]*)<");
  for (std::sregex_iterator it(dom.begin(), dom.end(), legend_text), end; it != end; ++it)
    legend.push_back((*it)[1]);
  // plotly reads <b> in names as its own bold markup; the rest arrives as written.
  ASSERT_EQ(legend.size(), 2u);
  EXPECT_EQ(legend[0], "Class a");
  EXPECT_EQ(legend[1].rfind("Class &lt;/script&gt;", 0), 0u);
  EXPECT_TRUE(std::regex_search(dom, std::regex("<svg class=\"main-svg\"[^>]* width=\"1000\"")));
  EXPECT_NE(dom.find(">m/z</text>"), std::string::npos);
  EXPECT_NE(dom.find(">Intensity</text>"), std::string::npos);
  EXPECT_EQ(count(dom, "class=\"point\""), 0u) << "lines only, no markers";
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The URLs of requests the page made. Chromium's own background requests (updates, accounts)
// have no origin as initiator; whatever a page asks for is initiated by the page's origin
// ("null" for a file).
std::vector<std::string> page_requests(const std::string& net_log) {
  std::vector<std::string> urls;
  const std::regex start("\"initiator\":\"([^\"]*)\"[^\\n]*?\"url\":\"([^\"]*)\"");
  for (std::sregex_iterator it(net_log.begin(), net_log.end(), start), end; it != end; ++it)
    if ((*it)[1] != "not an origin") urls.push_back((*it)[2]);
  return urls;
}

// Clicks every tool bar button and every link once the chart is drawn, then counts them.
const char* const click_everything =
    "<script>setTimeout(() => { const all = document.querySelectorAll('.modebar-btn, a');"
    " for (const b of all) b.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));"
    " document.body.setAttribute('data-clicked', all.length);"
    " }, 500);</script>\n</body>";

std::string with_clicks(std::string page) {
  const auto at = page.rfind("</body>");
  return page.replace(at, 7, click_everything);
}

TEST_F(ChartPageInBrowser, offers_only_png_zoom_and_pan_and_sends_nothing) {
  ASSERT_FALSE(find_chromium().empty()) << "Chromium is needed (scripts/setup.sh installs it)";
  TempDir dir;
  const auto page = dir / "chart.html";
  std::ofstream(page, std::ios::binary) << with_clicks(render_chart_page(two_classes()));
  const std::string whole = rendered_dom(page, dir, dir / "net.json");
  // What plotly drew, after the text of its script.
  const std::string dom = whole.substr(std::min(whole.size(), whole.find("<div id=\"chart\"")));
  ASSERT_FALSE(dom.empty());

  std::set<std::string> buttons;
  const std::regex button("class=\"modebar-btn[^\"]*\"[^>]*data-title=\"([^\"]*)\"");
  for (std::sregex_iterator it(dom.begin(), dom.end(), button), end; it != end; ++it)
    buttons.insert((*it)[1]);
  EXPECT_EQ(buttons, (std::set<std::string>{"Download plot as a PNG", "Zoom", "Pan", "Zoom in",
                                            "Zoom out", "Reset axes"}));
  const std::regex href("href=\"([^\"]*)\"");
  for (std::sregex_iterator it(dom.begin(), dom.end(), href), end; it != end; ++it) {
    const std::string target = (*it)[1];
    EXPECT_TRUE(target.rfind("data:", 0) == 0 || target.rfind("blob:", 0) == 0 || target == "#")
        << "a link leaves the page: " << target;
  }
  EXPECT_EQ(dom.find("<form"), std::string::npos);
  EXPECT_EQ(dom.find(" action="), std::string::npos);
  EXPECT_EQ(dom.find("plotlylogo"), std::string::npos);

  // Every button and link pressed, and not one request left the page.
  const std::smatch clicked = [&] {
    std::smatch m;
    std::regex_search(whole, m, std::regex("data-clicked=\"([0-9]+)\""));
    return m;
  }();
  ASSERT_FALSE(clicked.empty()) << "the clicks did not run";
  EXPECT_GE(std::stoi(clicked[1]), 6);
  const std::string net_log = read_text(dir / "net.json");
  ASSERT_NE(net_log.find("\"events\""), std::string::npos) << "Chromium wrote no network log";
  EXPECT_EQ(page_requests(net_log), std::vector<std::string>{});
}

// The check above can fail: a page that loads an image from elsewhere is caught.
TEST_F(ChartPageInBrowser, a_request_of_the_page_is_seen) {
  ASSERT_FALSE(find_chromium().empty()) << "Chromium is needed (scripts/setup.sh installs it)";
  TempDir dir;
  const auto page = dir / "leaky.html";
  std::ofstream(page) << "<html><body><img src=\"http://127.0.0.1:9/x.png\"></body></html>\n";
  rendered_dom(page, dir, dir / "net.json");
  const std::vector<std::string> urls = page_requests(read_text(dir / "net.json"));
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://127.0.0.1:9/x.png"), urls.end());
}

}  // namespace
}  // namespace kestrova
