// cli_test.cc: kestrova-cli end to end on real files: outputs, failures, usage.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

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

// KESTROVA_FIXTURES has to be a string literal for this pasting to compile. The trailing slash
// lets the cases below append a bare file name.
const std::string fixtures = KESTROVA_FIXTURES "/imzml/";

// Binary mode hands back the bytes as they lie on disk, so line endings stay visible to the
// comparisons. A file that cannot be opened reads as an empty string rather than failing here.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What one call of cli() leaves behind: the exit code already decoded for the platform, and both
// streams as text. On Windows the streams have had CR LF turned into \n, so the expectations can
// be written with \n alone.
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
    // The class name tissue, "A" comes out as "tissue, \"A\"", which the program's argument parser
    // turns back into one argument.
    std::string q = "\"";
    for (char ch : a) q += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    return q + "\"";
  };
  std::string command = "\"" + quote(KESTROVA_CLI);
  for (const std::string& a : args) command += " " + quote(a);
  command += " >" + quote((dir / "stdout").string()) + " 2>" + quote((dir / "stderr").string()) + "\"";
  const int status = std::system(command.c_str());
  const auto lf = [](std::string t) {
    // Erasing one character at the match drops the CR and keeps the \n. The search then starts
    // again from the front, until no CR LF is left; a CR without a following \n stays.
    for (std::size_t at; (at = t.find("\r\n")) != std::string::npos;) t.erase(at, 1);
    return t;
  };
  // No decoding of status is needed here: system() on Windows already returns the exit code of the
  // command.
  return {status, lf(read_text(dir / "stdout")), lf(read_text(dir / "stderr"))};
#else
  // Between single quotes the shell takes characters literally, so spaces, commas, double quotes
  // and the non-UTF-8 byte of one case need no escaping. An argument must not hold a single quote
  // itself, since that would end the quoting.
  std::string command = "'" KESTROVA_CLI "'";
  for (const std::string& a : args) command += " '" + a + "'";
  // Both captures land inside the caller's folder and are overwritten by the next call with the
  // same folder. Tests that count the entries of the folder must include these two files.
  command += " >'" + (dir / "stdout").string() + "' 2>'" + (dir / "stderr").string() + "'";
  // Elements of a braced list are evaluated from left to right, so the command has finished before
  // either capture is read; a plain function call would not promise that order. system() returns a
  // wait status here, from which WEXITSTATUS takes the exit code.
  return {WEXITSTATUS(std::system(command.c_str())), read_text(dir / "stdout"),
          read_text(dir / "stderr")};
#endif
}

// The window's path: every spectrum in memory, one table, one save.
FeatureTable window_table(const std::string& run, const std::string& cls, double lo, double hi,
                          double width, bool normalize, bool log) {
  // Builds the reference table without going through the executable. Mind the argument order: this
  // helper takes lo, hi, width, while matrix_class_binned wants the width ahead of the two ends.
  // All are doubles, so a swap would compile.
  ImzmlReader reader = ImzmlReader::open(run);
  SpectrumList all;
  for (std::size_t i = 0; i < reader.size(); ++i) all.push_back(reader.spectrum(i));
  return matrix_class_binned(all, cls, width, lo, hi, normalize, log);
}

// One run of the bin command and its two switches. The ending of out picks the file format and
// with it the way the test compares; name becomes part of the test name, so it must be unique and
// made of letters, digits and underscores.
struct BinCase {
  const char* name;
  std::string run;  // empty: a fixture run of 300 spectra, binned in blocks of 7
  bool normalize, log;
  const char* out;
};
// GoogleTest finds this overload by argument lookup when it prints a parameter. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }
class BinMatchesWindow : public testing::TestWithParam<BinCase> {};

// Bins a run with the real executable, builds the same table in memory with window_table, and
// compares the two as CSV bytes. Both tables get the same class name, range, width and switches,
// so a difference points to the command's own way of reading, binning or writing.
TEST_P(BinMatchesWindow, byte_for_byte) {
  const BinCase& c = GetParam();
  TempDir dir;
  std::string run = c.run;
  std::vector<std::string> extra;
  // The 300 spectra do not divide evenly into blocks of 7: there are 42 full blocks (294 rows) and
  // a last one of 6. That covers the joins between blocks as well as a short final block, with
  // three threads at work.
  if (run.empty()) {
    FixtureRun f;
    f.spectra = grid_spectra(300, 20, 50, 600, 7.3);
    run = write_run(dir.path(), "big", f).imzml.string();
    extra = {"--block-rows", "7", "--threads", "3"};
  }
  const auto out = dir / c.out;
  // The comma and quotes in the class name must survive the shell's quoting and then the CSV's.
  // The numbers given as text here have to agree with those passed to window_table below; 100 to
  // 900 in steps of 2.5 is 320 bins.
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
    // A mismatch reports just a false condition; EXPECT_EQ on the strings would print both tables
    // in full.
    EXPECT_TRUE(read_text(out) == read_text(dir / "window.csv"));
  } else {
    // Workbooks carry their creation time, so compare what they hold.
    save_table_xlsx(expected, dir / "window.xlsx");
    // Both workbooks take the same route, loaded and saved again as CSV, so what the conversion
    // itself does to a value affects both sides alike.
    save_table_csv(load_table_xlsx(out), dir / "a.csv");
    save_table_csv(load_table_xlsx(dir / "window.xlsx"), dir / "b.csv");
    EXPECT_TRUE(read_text(dir / "a.csv") == read_text(dir / "b.csv"));
  }
}

// Cases with a path read a fixture run as it is. The empty path in many_blocks makes the test
// write its own run and add the block and thread options, so those two options are exercised by
// that case alone.
INSTANTIATE_TEST_SUITE_P(
    runs, BinMatchesWindow,
    testing::Values(BinCase{"continuous_plain", fixtures + "Example_Continuous.imzML", false, false, "t.csv"},
                    BinCase{"processed_normalized", fixtures + "Example_Processed.imzML", true, false, "t.csv"},
                    BinCase{"processed_both", fixtures + "Example_Processed.imzML", true, true, "t.csv"},
                    BinCase{"processed_workbook", fixtures + "Example_Processed.imzML", false, true, "t.xlsx"},
                    BinCase{"many_blocks", "", true, false, "t.csv"}),
    [](const auto& info) { return std::string(info.param.name); });

// Chains the commands: demo writes two runs, bin turns them into tables, concat joins these and
// plot draws the result. Each step needs the files of the one before, which is why the status
// checks are ASSERTs that stop the test.
TEST(Cli, concat_plot_info_demo) {
  TempDir dir;
  const auto demo = dir / "demo";
  Result r = cli(dir, {"demo", demo.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output of demo is exactly the two paths, one per line, with tissue_a first.
  EXPECT_EQ(r.out, (demo / "tissue_a.imzML").string() + "\n" + (demo / "tissue_b.imzML").string() + "\n");
  ImzmlReader a = ImzmlReader::open(demo / "tissue_a.imzML");
  EXPECT_EQ(a.size(), 300u);

  r = cli(dir, {"info", (demo / "tissue_b.imzML").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // One substring over several lines also fixes their order and that nothing comes between them.
  EXPECT_THAT(r.out, HasSubstr("spectra: 300\nstorage: processed\nm/z array: 64-bit float\n"
                               "intensity array: 32-bit float\n"));
  // The pixel ranges agree with the count above: 20 x 15 x 1 = 300 spectra.
  EXPECT_THAT(r.out, HasSubstr("pixels: x 1 to 20, y 1 to 15, z 1 to 1\n"));
  // Facts the run does not state are left out of the text altogether, not printed as unknown.
  for (const char* absent : {"spectrum type", "polarity", "pixel size"})
    EXPECT_THAT(r.out, testing::Not(HasSubstr(absent))) << "the demo run does not say";

  for (const char* cls : {"a", "b"}) {
    // Class a goes to a .csv and class b to a .xlsx, so the concat step has to read both formats.
    // The range and width are the same for both, which gives the tables the same bin labels to
    // line up.
    r = cli(dir, {"bin", (demo / (std::string("tissue_") + cls + ".imzML")).string(), "-o",
                  (dir / (std::string(cls) + (cls[0] == 'a' ? ".csv" : ".xlsx"))).string(),
                  "--class", cls, "--min", "600", "--max", "1000", "--bin", "1", "--normalize"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  r = cli(dir, {"concat", (dir / "a.csv").string(), (dir / "b.xlsx").string(), "-o",
                (dir / "ab.csv").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = cli(dir, {"plot", (dir / "ab.csv").string(), "-o", (dir / "ab.html").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_text(dir / "ab.html");
  // The chart page holds a trace per class value, so finding both names shows that the rows of
  // both inputs came through concat.
  EXPECT_THAT(page, HasSubstr("\"name\":\"Class a\""));
  EXPECT_THAT(page, HasSubstr("\"name\":\"Class b\""));
}

// A command line that must fail. The status selects further checks: 1 stands for a single line of
// message, 2 for a message accompanied by the usage text. message need only be a substring of
// standard error.
struct FailCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the temp folder
  int status;
  const char* message;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class CliFailures : public testing::TestWithParam<FailCase> {};

// Sets up a folder with an existing output file and a malformed table, runs the command, then
// checks the message and that the folder is as it was. Cases aimed at out.csv thereby show that a
// failed command does not truncate or replace an earlier result.
TEST_P(CliFailures, exit_status_message_and_untouched_output) {
  const FailCase& c = GetParam();
#ifdef _WIN32
  // The skip hangs on the case's name, so renaming that case in the list below means changing it
  // here too.
  if (std::string_view(c.name) == "class_not_utf8")
    GTEST_SKIP() << "a Windows command line is UTF-16 text: it cannot carry bytes that are not UTF-8";
#endif
  TempDir dir;
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the command starts.
  std::ofstream(dir / "out.csv", std::ios::binary) << "precious\n";
  std::ofstream(dir / "bad.csv", std::ios::binary) << "a,b\n1\n";
  std::vector<std::string> args;
  // The loop variable is a copy, so filling in the folder leaves the shared parameter alone. One
  // '@' per argument is replaced, the first.
  for (std::string a : c.args) {
    if (const auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir.path().string());
    args.push_back(a);
  }
  const Result r = cli(dir, args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match at the very start alone, so a result of 0 means that the text
  // begins with the prefix.
  EXPECT_EQ(r.err.rfind("kestrova-cli: ", 0), 0u) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.message));
  if (c.status == 1) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  } else {
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
  }
  EXPECT_EQ(read_text(dir / "out.csv"), "precious\n");
  // The four entries are out.csv, bad.csv, stdout and stderr. A temporary or partial output left
  // behind would make it five.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4)
      << "nothing but out.csv, bad.csv and the captured output";
}

// Built from fixtures, which must stay defined above it: within one source file such globals are
// initialised in order of definition.
const std::string run = fixtures + "Example_Processed.imzML";

// Some cases pin down which complaint wins. threads_zero names a malformed table yet must report
// the option, and plot_not_a_table names a file that does not exist yet must report its ending.
// block_rows_negative expects "-1" to be taken as the option's value although it starts with a
// dash. In class_not_utf8 the byte E9 announces a three-byte UTF-8 sequence, and no bytes follow
// it. zero_bin is an error because 1 / 0 is not finite; ranges with a finite quotient but no bins
// are warnings in CliWarnings.
INSTANTIATE_TEST_SUITE_P(
    all, CliFailures,
    testing::Values(
        FailCase{"missing_run", {"bin", "@/none.imzML", "-o", "@/out.csv", "--class", "a", "--min", "1", "--max", "2", "--bin", "1"}, 1, "none.imzML: the file cannot be opened"},
        FailCase{"zero_bin", {"bin", run, "-o", "@/out.csv", "--class", "a", "--min", "1", "--max", "2", "--bin", "0"}, 2, "--min 1, --max 2 and --bin 0 give no finite number of bins"},
        FailCase{"bad_table", {"concat", "@/bad.csv", "-o", "@/out.csv"}, 1, "line 2 has 1 fields"},
        FailCase{"nothing_to_concat", {"concat", "@/x.txt", "-o", "@/out.csv"}, 1, "none of the inputs"},
        FailCase{"no_command", {}, 2, "no command given"},
        FailCase{"unknown_command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        FailCase{"bad_ending", {"bin", run, "-o", "@/out.txt", "--class", "a", "--min", "1", "--max", "2", "--bin", "1"}, 2, "must end in .csv or .xlsx"},
        FailCase{"bad_number", {"bin", run, "-o", "@/out.csv", "--class", "a", "--min", "one", "--max", "2", "--bin", "1"}, 2, "--min 'one' is not a number"},
        FailCase{"missing_class", {"bin", run, "-o", "@/out.csv", "--min", "1", "--max", "2", "--bin", "1"}, 2, "missing --class"},
        FailCase{"unknown_option", {"info", run, "--fast"}, 2, "unknown option --fast for info"},
        FailCase{"block_rows_text", {"bin", run, "-o", "@/out.csv", "--class", "a", "--min", "1", "--max", "2", "--bin", "1", "--block-rows", "abc"}, 2, "--block-rows 'abc' is not a whole number from 1"},
        FailCase{"block_rows_negative", {"bin", run, "-o", "@/out.csv", "--class", "a", "--min", "1", "--max", "2", "--bin", "1", "--block-rows", "-1"}, 2, "--block-rows '-1' is not a whole number from 1"},
        FailCase{"threads_zero", {"concat", "@/bad.csv", "-o", "@/out.csv", "--threads", "0"}, 2, "--threads '0' is not a whole number from 1"},
        FailCase{"value_missing", {"bin", run, "--class"}, 2, "--class needs a value: NAME, the class"},
        FailCase{"bin_number_missing", {"bin", run, "-o", "@/out.csv", "--class", "a", "--min", "1", "--bin", "1"}, 2, "missing --max MZ: the nominal upper end"},
        FailCase{"class_not_utf8", {"bin", run, "-o", "@/out.csv", "--class", "caf\xe9", "--min", "1", "--max", "2", "--bin", "1"}, 2, "--class is not valid UTF-8"},
        FailCase{"plot_not_html", {"plot", "@/bad.csv", "-o", "@/out.png"}, 2, "out.png' must end in .html or .htm"},
        FailCase{"plot_not_a_table", {"plot", "@/bad.txt", "-o", "@/out.html"}, 2, "bad.txt' must end in .csv or .xlsx"},
        FailCase{"help_of_nothing", {"help", "frobnicate"}, 2, "help takes one command"},
        FailCase{"two_runs", {"info", run, run}, 2, "info takes one run (RUN.imzML), not 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Concat against a table written out by hand: columns lined up by label, a missing column
// empty, and the kind of each input taken from its ending in any letter case.
TEST(Cli, concat_stacks_tables_by_label) {
  TempDir dir;
  std::ofstream(dir / "a.csv") << "Class,600.05,600.15\na,1.5,2.0\na,0.25,0.0\n";
  // Shares 600.15 with a.csv and adds 600.25, so the result needs the union of the columns in
  // order of first appearance.
  std::ofstream(dir / "B.CSV") << "Class,600.15,600.25\nb,4.0,5.0\n";
  std::ofstream(dir / "notes.txt") << "not,a,table\n";
  // The text file sits between the two tables, so skipping it must not stop the inputs after it
  // from being read.
  const Result r = cli(dir, {"concat", (dir / "a.csv").string(), (dir / "notes.txt").string(),
                             (dir / "B.CSV").string(), "-o", (dir / "ALL.CSV").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing all of standard error shows that the warning is the sole output there, and that the
  // file's contents were not parsed as a table.
  EXPECT_EQ(r.err, "kestrova-cli: warning: skipped " + (dir / "notes.txt").string() +
                       ": it does not end in .csv or .xlsx\n");
  // Records end with the platform's line ending.
#ifdef _WIN32
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif
  // Rows of a.csv end in a comma because they have no 600.25, while the row of B.CSV has an empty
  // field where 600.05 would be. An absent value stays empty and is not written as 0.0.
  EXPECT_EQ(read_text(dir / "ALL.CSV"), "Class,600.05,600.15,600.25" + eol + "a,1.5,2.0," + eol +
                                            "a,0.25,0.0," + eol + "b,,4.0,5.0" + eol);
}

// A command line that succeeds but may have something to say. An empty lines means that standard
// error must be empty too.
struct WarningCase {
  const char* name;
  std::vector<std::string> options;  // after "bin RUN -o OUT --class a"
  std::vector<const char*> lines;    // each a substring of one line of standard error
  std::size_t bins;                  // bin columns of the table written
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }
class CliWarnings : public testing::TestWithParam<WarningCase> {};

// Warnings do not change the exit status: even a grid without bins ends with 0 and leaves a table
// that can be loaded.
TEST_P(CliWarnings, one_line_each_and_the_table_still_written) {
  const WarningCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"bin", run, "-o", (dir / "t.csv").string(), "--class", "a"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const Result r = cli(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Counting line ends first rules out extra warnings, which the loop below would not notice. The
  // cast matches the signed type that std::count returns.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(c.lines.size())) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  // Lines are matched in the order listed, one for one, so a case with several warnings must list
  // them as they are printed.
  for (const char* expected : c.lines) {
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("kestrova-cli: warning: ", 0), 0u) << line;
    EXPECT_THAT(line, HasSubstr(expected));
  }
  // The extra column is "Class", which is there even when the grid has no bins.
  EXPECT_EQ(load_table_csv(dir / "t.csv").column_count(), c.bins + 1);
}

// good_grid has (800 - 100) / 1 = 700 bins. min_above_max gives (600 - 1000) / 0.1 = -4000, finite
// but negative, hence zero bins and a warning instead of the usage error of zero_bin. The two
// label cases hold one bin more than the plain quotient suggests, 101 for 100 and 11 for 10; the
// second is the repeated_labels grid of binning_test.cc.
INSTANTIATE_TEST_SUITE_P(
    bin, CliWarnings,
    testing::Values(
        WarningCase{"good_grid", {"--min", "100", "--max", "800", "--bin", "1"}, {}, 700},
        WarningCase{"min_above_max", {"--min", "1000", "--max", "600", "--bin", "0.1"},
                    {"--min 1000, --max 600 and --bin 0.1 give no bins"}, 0},
        WarningCase{"negative_width", {"--min", "600", "--max", "1000", "--bin", "-1"},
                    {"--min 600, --max 1000 and --bin -1 give no bins"}, 0},
        // 100, 100.0001, ...: the first two centres both round to 100.0.
        WarningCase{"labels_repeat", {"--min", "100", "--max", "100.01", "--bin", "0.0001"},
                    {"bins 1 and 2 have the same label 100.0, and so may others: labels are bin"
                     " centres rounded to two decimals"},
                    101},
        // 1, 1.1, 0.01: the second and third centres (1.015, 1.025) both round to 1.02.
        WarningCase{"labels_repeat_later", {"--min", "1", "--max", "1.1", "--bin", "0.01"},
                    {"bins 2 and 3 have the same label 1.02"}, 11}),
    [](const auto& info) { return std::string(info.param.name); });

// The Example_Processed fixture says profile, negative and 100 x 100 micrometres; a variant
// says centroid and positive through a param group of its first spectrum, and only an x size.
TEST(Cli, info_gives_spectrum_type_polarity_and_pixel_size) {
  TempDir dir;
  Result r = cli(dir, {"info", run});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("spectrum type: profile\npolarity: negative\n"
                               "pixel size x: 100.0 micrometres\npixel size y: 100.0 micrometres\n"));
  r = cli(dir, {"info", "--json", run});
  ASSERT_EQ(r.status, 0) << r.err;
  // The full text is compared, so key order and number format are part of the contract. The m/z
  // limits have so many digits because they are 32-bit values written out as doubles. Nine spectra
  // fit the 3 x 3 pixels.
  EXPECT_EQ(r.out,
            "{\"spectra\":9,\"storage\":\"processed\",\"mz_array\":\"32-bit float\","
            "\"intensity_array\":\"32-bit float\",\"compression\":\"none\","
            "\"mz_min\":100.08333587646484,\"mz_max\":799.9166870117188,"
            "\"pixels\":{\"x\":[1,3],\"y\":[1,3],\"z\":[1,1]},"
            "\"uuid\":\"9d501bdc53444916b7e97e795b02c856\",\"spectrum_type\":\"profile\","
            "\"polarity\":\"negative\",\"pixel_size_um\":{\"x\":100.0,\"y\":100.0}}\n");

  FixtureRun f;
  f.spectra = grid_spectra(2, 2, 3);
  // The edit must be in place before write_run is called, which produces the file that the command
  // reads.
  f.edit_xml = [](std::string& xml) {
    testing_support::replace_once(
        xml, "</referenceableParamGroupList>",
        "<referenceableParamGroup id=\"kind\"><cvParam cvRef=\"MS\" accession=\"MS:1000130\" "
        "name=\"positive scan\"/><cvParam cvRef=\"MS\" accession=\"MS:1000127\" "
        "name=\"centroid spectrum\"/></referenceableParamGroup></referenceableParamGroupList>\n"
        "<scanSettingsList count=\"1\"><scanSettings id=\"ss\"><cvParam cvRef=\"IMS\" "
        "accession=\"IMS:1000046\" name=\"pixel size (x)\" value=\"25\"/></scanSettings>"
        "</scanSettingsList>");
    // Only the spectrum with index 0 gets the reference, so the type and polarity expected below
    // have to come from the first spectrum and through the group.
    testing_support::replace_once(xml, "index=\"0\">\n",
                                  "index=\"0\">\n<referenceableParamGroupRef ref=\"kind\"/>\n");
  };
  const auto variant = write_run(dir.path(), "variant", f).imzml.string();
  r = cli(dir, {"info", variant});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("spectrum type: centroid\npolarity: positive\n"
                               "pixel size x: 25.0 micrometres\n"));
  // Text output drops the line of the absent y size, whereas the JSON checked next keeps the key
  // with null, so that readers of the JSON find the same keys either way.
  EXPECT_THAT(r.out, testing::Not(HasSubstr("pixel size y")));
  // Here the option follows the run, while the earlier call put it first; both orders must work.
  r = cli(dir, {"info", variant, "--json"});
  EXPECT_THAT(r.out, HasSubstr(",\"spectrum_type\":\"centroid\",\"polarity\":\"positive\","
                               "\"pixel_size_um\":{\"x\":25.0,\"y\":null}}\n"));
}

// A run whose writer refers to a param group it never defines is binned, with one warning line.
TEST(Cli, undefined_group_warns_once_and_bins) {
  TempDir dir;
  FixtureRun f;
  f.spectra = grid_spectra(3, 2, 3);
  // Changes the fixture's description, so it has to come before write_run.
  testing_support::refer_to_undefined_group(f, "spectrum");
  const auto r_path = write_run(dir.path(), "r", f).imzml.string();
  const Result r = cli(dir, {"bin", r_path, "-o", (dir / "r.csv").string(), "--class", "a",
                             "--min", "100", "--max", "105", "--bin", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, testing::StartsWith("kestrova-cli: warning: "));
  EXPECT_THAT(r.err, HasSubstr("'spectrum'"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // All three spectra still give a row: the unknown reference costs a warning and no data.
  EXPECT_EQ(load_table_csv(dir / "r.csv").row_count(), 3u);
}

// Each command's help, asked either way, names every option and says what the numbers mean.
struct HelpCase {
  // Serves as the argument, as part of the expected usage line and as the test's name.
  const char* command;
  std::vector<const char*> says;
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.command; }
class CliHelp : public testing::TestWithParam<HelpCase> {};

TEST_P(CliHelp, help_command_and_dash_dash_help_agree) {
  const HelpCase& c = GetParam();
  TempDir dir;
  const Result a = cli(dir, {"help", c.command});
  const Result b = cli(dir, {c.command, "--help"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
  // Joining the two streams checks in one go that both are empty; help that was asked for goes to
  // standard output.
  EXPECT_EQ(a.err + b.err, "");
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out.rfind(std::string("Usage: kestrova-cli ") + c.command + " ", 0), 0u) << a.out;
  // Each line fits a terminal of 100 columns.
  std::istringstream lines(a.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
  // Help words may wrap: compare with runs of spaces and line breaks as one space.
  std::string flat;
  // A space or line break is dropped when flat is empty or already ends in a space, otherwise a
  // single space is added. "sum of\n    its row" thus becomes "sum of its row", which the phrases
  // below can match wherever the help text wraps.
  for (char ch : a.out)
    if (!(ch == ' ' || ch == '\n') || (!flat.empty() && flat.back() != ' ')) flat += ch == '\n' ? ' ' : ch;
  for (const char* s : c.says) EXPECT_THAT(flat, HasSubstr(s));
}

// The space at the end of entries such as "--min MZ " makes the placeholder end there, so a longer
// word in its place would not match.
INSTANTIATE_TEST_SUITE_P(
    commands, CliHelp,
    testing::Values(
        HelpCase{"bin", {"-o OUT ", "--class NAME ", "--min MZ ", "--max MZ ", "--bin WIDTH ",
                         "--normalize ", "--log ", "--threads N ", "--block-rows N ", "--timings ",
                         "divide each cell by the sum of its row",
                         "replace every cell v by ln(1 + v)",
                         "labelled with the bin's centre rounded to two decimals",
                         "single precision (float32)"}},
        HelpCase{"concat", {"-o OUT ", "--threads N ", "any letter case", "skipped, with a warning"}},
        HelpCase{"plot", {"-o CHART.html ", "--threads N ", "must end in .html or .htm",
                          "loads nothing from the network"}},
        HelpCase{"info", {"--json ", "spectrum type (centroid or profile)", "polarity", "pixel size"}},
        HelpCase{"demo", {"Usage: kestrova-cli demo DIR"}}),
    [](const auto& info) { return std::string(info.param.command); });

TEST(Cli, version) {
  TempDir dir;
  const Result r = cli(dir, {"--version"});
  EXPECT_EQ(r.status, 0);
  // The version is pasted in as a string literal, so the test and the executable must be built
  // with the same value.
  EXPECT_EQ(r.out, "kestrova-cli " KESTROVA_VERSION "\n");
}

TEST(Cli, help_shows_an_example_for_each_command) {
  TempDir dir;
  const Result r = cli(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  // Searching from the heading onward keeps the usage lines above it from satisfying the checks.
  // If the heading is absent, find returns npos and substr throws, which fails the test.
  const std::string examples = r.out.substr(r.out.find("Examples:"));
  for (const char* c : {"kestrova-cli bin ", "kestrova-cli concat ", "kestrova-cli plot ",
                        "kestrova-cli info ", "kestrova-cli demo "})
    EXPECT_THAT(examples, HasSubstr(c));
}

}  // namespace
}  // namespace kestrova
