// cli_test.cc: kestrova-cli end to end on real files: outputs, failures, usage.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imzml_fixture.h"
#include "kestrova/core/averages.h"
#include "kestrova/core/binning.h"
#include "kestrova/files/table_files.h"
#include "kestrova/imzml/imzml_reader.h"
#include "temp_dir.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing_support::FixtureRun;
using testing_support::grid_spectra;
using testing_support::TempDir;
using testing_support::write_run;

const std::string fixtures = KESTROVA_FIXTURES "/imzml/";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Result {
  int status;
  std::string out, err;
};

// Runs the real executable with `args` (each quoted for the shell).
Result cli(const TempDir& dir, const std::vector<std::string>& args) {
#ifdef _WIN32
  // Quoted as CommandLineToArgvW reads it (\" is a quote); cmd.exe /c strips one more pair of
  // quotes around the whole line. The console streams are text mode there: CR LF becomes \n.
  const auto quote = [](const std::string& a) {
    std::string q = "\"";
    for (char ch : a) q += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    return q + "\"";
  };
  std::string command = "\"" + quote(KESTROVA_CLI);
  for (const std::string& a : args) command += " " + quote(a);
  command += " >" + quote((dir / "stdout").string()) + " 2>" + quote((dir / "stderr").string()) + "\"";
  const int status = std::system(command.c_str());
  const auto lf = [](std::string t) {
    for (std::size_t at; (at = t.find("\r\n")) != std::string::npos;) t.erase(at, 1);
    return t;
  };
  return {status, lf(read_text(dir / "stdout")), lf(read_text(dir / "stderr"))};
#else
  std::string command = "'" KESTROVA_CLI "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >'" + (dir / "stdout").string() + "' 2>'" + (dir / "stderr").string() + "'";
  return {WEXITSTATUS(std::system(command.c_str())), read_text(dir / "stdout"),
          read_text(dir / "stderr")};
#endif
}

// The window's path: every spectrum in memory, one table, one save.
FeatureTable window_table(const std::string& run, const std::string& cls, double lo, double hi,
                          double width, bool normalize, bool log) {
  ImzmlReader reader = ImzmlReader::open(run);
  SpectrumList all;
  for (std::size_t i = 0; i < reader.size(); ++i) all.push_back(reader.spectrum(i));
  return matrix_class_binned(all, cls, width, lo, hi, normalize, log);
}

struct BinCase {
  const char* name;
  std::string run;  // empty: a fixture run of 300 spectra, binned in blocks of 7
  bool normalize, log;
  const char* out;
};
void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }
class BinMatchesWindow : public testing::TestWithParam<BinCase> {};

TEST_P(BinMatchesWindow, byte_for_byte) {
  const BinCase& c = GetParam();
  TempDir dir;
  std::string run = c.run;
  std::vector<std::string> extra;
  if (run.empty()) {
    FixtureRun f;
    f.spectra = grid_spectra(300, 20, 50, 600, 7.3);
    run = write_run(dir.path(), "big", f).imzml.string();
    extra = {"--block-rows", "7"};
  }
  const auto out = dir / c.out;
  std::vector<std::string> args = {"bin", run, "-o", out.string(), "--class", "tissue, \"A\"",
                                   "--min", "100", "--max", "900", "--bin", "2.5"};
  if (c.normalize) args.push_back("--normalize");
  if (c.log) args.push_back("--log");
  args.insert(args.end(), extra.begin(), extra.end());
  const Result r = cli(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const FeatureTable expected = window_table(run, "tissue, \"A\"", 100, 900, 2.5, c.normalize, c.log);
  if (out.extension() == ".csv") {
    save_table_csv(expected, dir / "window.csv");
    EXPECT_TRUE(read_text(out) == read_text(dir / "window.csv"));
  } else {
    // Workbooks carry their creation time, so compare what they hold.
    save_table_xlsx(expected, dir / "window.xlsx");
    save_table_csv(load_table_xlsx(out), dir / "a.csv");
    save_table_csv(load_table_xlsx(dir / "window.xlsx"), dir / "b.csv");
    EXPECT_TRUE(read_text(dir / "a.csv") == read_text(dir / "b.csv"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    runs, BinMatchesWindow,
    testing::Values(BinCase{"continuous_plain", fixtures + "Example_Continuous.imzML", false, false, "t.csv"},
                    BinCase{"processed_normalized", fixtures + "Example_Processed.imzML", true, false, "t.csv"},
                    BinCase{"processed_both", fixtures + "Example_Processed.imzML", true, true, "t.csv"},
                    BinCase{"processed_workbook", fixtures + "Example_Processed.imzML", false, true, "t.xlsx"},
                    BinCase{"many_blocks", "", true, false, "t.csv"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, concat_plot_info_demo) {
  TempDir dir;
  const auto demo = dir / "demo";
  Result r = cli(dir, {"demo", demo.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (demo / "tissue_a.imzML").string() + "\n" + (demo / "tissue_b.imzML").string() + "\n");
  ImzmlReader a = ImzmlReader::open(demo / "tissue_a.imzML");
  EXPECT_EQ(a.size(), 300u);

  r = cli(dir, {"info", (demo / "tissue_b.imzML").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("spectra: 300\nstorage: processed\nm/z array: 64-bit float\n"
                               "intensity array: 32-bit float\n"));
  EXPECT_THAT(r.out, HasSubstr("pixels: x 1 to 20, y 1 to 15, z 1 to 1\n"));

  for (const char* cls : {"a", "b"}) {
    r = cli(dir, {"bin", (demo / (std::string("tissue_") + cls + ".imzML")).string(), "-o",
                  (dir / (std::string(cls) + (cls[0] == 'a' ? ".csv" : ".xlsx"))).string(),
                  "--class", cls, "--min", "600", "--max", "1000", "--bin", "1", "--normalize"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::ofstream(dir / "skipped.CSV", std::ios::binary) << "not,read\n";
  r = cli(dir, {"concat", (dir / "a.csv").string(), (dir / "skipped.CSV").string(),
                (dir / "b.xlsx").string(), "-o", (dir / "ab.csv").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<FeatureTable> both = {load_table_csv(dir / "a.csv"), load_table_xlsx(dir / "b.xlsx")};
  save_table_csv(FeatureTable::concat_rows(both), dir / "window.csv");
  EXPECT_TRUE(read_text(dir / "ab.csv") == read_text(dir / "window.csv"));

  r = cli(dir, {"plot", (dir / "ab.csv").string(), "-o", (dir / "ab.html").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_text(dir / "ab.html");
  EXPECT_THAT(page, HasSubstr("\"name\":\"Class a\""));
  EXPECT_THAT(page, HasSubstr("\"name\":\"Class b\""));
}

struct FailCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the temp folder
  int status;
  const char* message;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class CliFailures : public testing::TestWithParam<FailCase> {};

TEST_P(CliFailures, exit_status_message_and_untouched_output) {
  const FailCase& c = GetParam();
  TempDir dir;
  std::ofstream(dir / "out.csv", std::ios::binary) << "precious\n";
  std::ofstream(dir / "bad.csv", std::ios::binary) << "a,b\n1\n";
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (const auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir.path().string());
    args.push_back(a);
  }
  const Result r = cli(dir, args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestrova-cli: ", 0), 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.message));
  if (c.status == 1) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  } else {
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
  }
  EXPECT_EQ(read_text(dir / "out.csv"), "precious\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4)
      << "nothing but out.csv, bad.csv and the captured output";
}

const std::string run = fixtures + "Example_Processed.imzML";

INSTANTIATE_TEST_SUITE_P(
    all, CliFailures,
    testing::Values(
        FailCase{"missing_run", {"bin", "@/none.imzML", "-o", "@/out.csv", "--class", "a", "--min", "1", "--max", "2", "--bin", "1"}, 1, "none.imzML: the file cannot be opened"},
        FailCase{"zero_bin", {"bin", run, "-o", "@/out.csv", "--class", "a", "--min", "1", "--max", "2", "--bin", "0"}, 1, "Cannot build bins"},
        FailCase{"bad_table", {"concat", "@/bad.csv", "-o", "@/out.csv"}, 1, "line 2 has 1 fields"},
        FailCase{"nothing_to_concat", {"concat", "@/x.txt", "-o", "@/out.csv"}, 1, "none of the inputs"},
        FailCase{"no_command", {}, 2, "no command given"},
        FailCase{"unknown_command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        FailCase{"bad_ending", {"bin", run, "-o", "@/out.txt", "--class", "a", "--min", "1", "--max", "2", "--bin", "1"}, 2, "must end in .csv or .xlsx"},
        FailCase{"bad_number", {"bin", run, "-o", "@/out.csv", "--class", "a", "--min", "one", "--max", "2", "--bin", "1"}, 2, "--min 'one' is not a number"},
        FailCase{"missing_class", {"bin", run, "-o", "@/out.csv", "--min", "1", "--max", "2", "--bin", "1"}, 2, "missing --class"},
        FailCase{"unknown_option", {"info", run, "--fast"}, 2, "unknown option --fast"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, help_shows_an_example_for_each_command) {
  TempDir dir;
  const Result r = cli(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  const std::string examples = r.out.substr(r.out.find("Examples:"));
  for (const char* c : {"kestrova-cli bin ", "kestrova-cli concat ", "kestrova-cli plot ",
                        "kestrova-cli info ", "kestrova-cli demo "})
    EXPECT_THAT(examples, HasSubstr(c));
}

}  // namespace
}  // namespace kestrova
