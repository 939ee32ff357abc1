// table_files_test.cc: CSV and workbook layout, reading rules, failures and round trips.
#include "kestrova/files/table_files.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "temp_dir.h"
#include "workbook_fixture.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_workbook;

// KESTROVA_FIXTURES has to be defined by the build as a string literal, since it is joined to
// "/xlsx" at compile time.
const std::filesystem::path xlsx_fixtures = KESTROVA_FIXTURES "/xlsx";

#ifdef _WIN32
const std::string nl = "\r\n";
#else
const std::string nl = "\n";
#endif

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
// Every record gets the line ending, the last one included, as the writer is expected to do.
std::string lines(std::initializer_list<std::string> records) {
  std::string out;
  for (const auto& r : records) out += r + nl;
  return out;
}

// Bins of 0.25 from 1 to 2 have the centres 1.125, 1.375, 1.625 and 1.875. In the first spectrum
// 1.0 and 1.3 fill bins one and two; in the second 1.9 fills bin four. The other cells are 0.
FeatureTable tumor_table() {
  const std::vector<Spectrum> two = {
      {NumericArray(std::vector<double>{1.0, 1.3}), NumericArray(std::vector<float>{0.1f, 2.5f}), {}},
      {NumericArray(std::vector<double>{1.9}), NumericArray(std::vector<float>{3.0f}), {}}};
  return matrix_class_binned(two, "tumor", 0.25, 1, 2);
}

// std::get throws if a label is not text, so this suits tables whose labels were read from a file;
// a table built in memory may hold numbers as labels.
std::vector<std::string> label_texts(const FeatureTable& t) {
  std::vector<std::string> out;
  for (const Label& l : t.labels()) out.push_back(std::get<std::string>(l));
  return out;
}

TEST(CsvWrite, generated_table_layout) {
  TempDir dir;
  save_table_csv(tumor_table(), dir / "t.csv");
  // The centres are exact ties at two decimals and go to the even digit: 1.125 gives 1.12, 1.375
  // gives 1.38. The float 0.1f is written as 0.1, not with the digits of its double value.
  EXPECT_EQ(read_text(dir / "t.csv"), lines({"Class,1.12,1.38,1.62,1.88", "tumor,0.1,2.5,0.0,0.0",
                                             "tumor,0.0,0.0,0.0,3.0"}));
}

TEST(CsvWrite, field_rules) {
  TempDir dir;
  FeatureTable t = FeatureTable::from_matrix({}, 4, {});
  // A comma, a quote or a line break each forces quoting, and inner quotes are doubled. The
  // missing cell becomes an empty field.
  t.insert_column(0, std::string("Class"), {std::string("a,b"), std::string("say \"hi\""),
                                            std::string("line\nbreak"), MissingCell{}});
  // Reals: a small value takes exponent form, NaN is written as an empty field just like a missing
  // cell, infinity becomes inf, and negative zero keeps its sign.
  t.insert_column(1, 2.0, {1e-5, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -0.0});
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. It comes out intact only if integers
  // are written without passing through double.
  t.insert_column(2, std::string("n,1"), {std::int64_t{-7}, std::int64_t{0},
                                          std::int64_t{9007199254740993}, MissingCell{}});
  save_table_csv(t, dir / "f.csv");
  EXPECT_EQ(read_text(dir / "f.csv"),
            lines({"Class,2.0,\"n,1\"", "\"a,b\",1e-05,-7", "\"say \"\"hi\"\"\",,0",
                   "\"line\nbreak\",inf,9007199254740993", ",-0.0,"}));

  // A record of one empty field is "" so it is no blank line; zero rows give the header alone.
  FeatureTable lone = FeatureTable::from_matrix({}, 2, {});
  // With a single column, the empty label, the empty text and the missing cell all become "", so
  // in the file the two cells can no longer be told apart.
  lone.insert_column(0, std::string(""), {std::string(""), MissingCell{}});
  save_table_csv(lone, dir / "lone.csv");
  EXPECT_EQ(read_text(dir / "lone.csv"), lines({"\"\"", "\"\"", "\"\""}));
  // The bin columns come from the width and the range, not from the spectra, so a table without
  // spectra still has its full header.
  save_table_csv(matrix_class_binned({}, "x", 0.25, 1, 2), dir / "empty.csv");
  EXPECT_EQ(read_text(dir / "empty.csv"), lines({"Class,1.12,1.38,1.62,1.88"}));
  const FeatureTable back = load_table_csv(dir / "empty.csv");
  EXPECT_EQ(back.row_count(), 0u);
  EXPECT_EQ(label_texts(back), (std::vector<std::string>{"Class", "1.12", "1.38", "1.62", "1.88"}));
}

TEST(CsvRead, grammar_and_typing) {
  TempDir dir;
  // One input combines a leading byte order mark, both kinds of line ending, a blank line, a
  // quoted comma, doubled quotes, a break inside quotes and a last record without a line end.
  write_text(dir / "g.csv",
             "\xEF\xBB\xBFname,ints,reals,mixed,gappy,quoted\r\n"
             "\"a,\"\"b\"\"\",1,1.5,1,3,\"x\ny\"\r\n"
             "\n"
             "c,-2,inf,two,,\"\"\n"
             "d,+3,1e-3, 7 ,4,z");
  const FeatureTable t = load_table_csv(dir / "g.csv");
  // Three rows: the blank line makes none, the break inside the quotes splits none, and the last
  // record counts although no line end follows it.
  ASSERT_EQ(t.row_count(), 3u);
  EXPECT_EQ(label_texts(t), (std::vector<std::string>{"name", "ints", "reals", "mixed", "gappy", "quoted"}));
  EXPECT_EQ(std::get<std::string>(t.cell(0, 0)), "a,\"b\"");
  EXPECT_EQ(std::get<std::int64_t>(t.cell(1, 1)), -2);
  EXPECT_EQ(std::get<std::int64_t>(t.cell(2, 1)), 3);
  EXPECT_EQ(std::get<double>(t.cell(1, 2)), std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(t.cell(2, 2)), 0.001);
  // One cell, "two", is not a number, so the entire column stays text and even " 7 " keeps its
  // spaces.
  EXPECT_EQ(std::get<std::string>(t.cell(0, 3)), "1");      // texts exactly as written
  EXPECT_EQ(std::get<std::string>(t.cell(2, 3)), " 7 ");
  EXPECT_EQ(std::get<double>(t.cell(0, 4)), 3.0);           // whole numbers with a gap: reals
  EXPECT_TRUE(is_missing(t.cell(1, 4)));
  EXPECT_EQ(std::get<std::string>(t.cell(0, 5)), "x\ny");
  // A quoted empty field also reads as missing, so an empty text written to CSV does not come back
  // as text.
  EXPECT_TRUE(is_missing(t.cell(1, 5)));
}

struct BadCsv {
  const char* name;
  const char* text;
  const char* message;
};
void PrintTo(const BadCsv& c, std::ostream* os) { *os << c.name; }
class CsvFailures : public testing::TestWithParam<BadCsv> {};

TEST_P(CsvFailures, name_the_line) {
  TempDir dir;
  write_text(dir / "bad.csv", GetParam().text);
  // Both parts are required: the file's name, and the message with the line or the cause.
  EXPECT_THAT([&] { load_table_csv(dir / "bad.csv"); },
              testing::ThrowsMessage<Error>(
                  testing::AllOf(HasSubstr("bad.csv"), HasSubstr(GetParam().message))));
}

INSTANTIATE_TEST_SUITE_P(
    all, CsvFailures,
    testing::Values(BadCsv{"short_record", "a,b,c\n1,2,3\n4,5\n", "line 3 has 2 fields, the header 3"},
                    BadCsv{"long_record", "a,b\n1,2,3\n", "line 2 has more than the header's 2 fields"},
                    BadCsv{"unterminated_quote", "a,b\n1,\"2\n3,4\n", "the quote opened on line 2 is never closed"},
                    BadCsv{"invalid_utf8", "a,b\n1,\xff\xfe\n", "line 2 is not valid UTF-8"},
                    BadCsv{"text_after_quote", "a\n\"x\"y\n", "line 2: unexpected text after a closing quote"},
                    BadCsv{"empty", "", "the file is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsvRead, missing_file) {
  TempDir dir;
  EXPECT_THAT([&] { load_table_csv(dir / "none.csv"); },
              testing::ThrowsMessage<Error>(HasSubstr("none.csv: the file cannot be opened")));
}

// The texts are compared, not the tables, because reading turns the labels into text and the
// floats into doubles. The second file matches only if those doubles print as the floats did, with
// 0.0 remaining 0.0.
TEST(RoundTrip, csv_text_survives_a_read_and_a_write) {
  TempDir dir;
  save_table_csv(tumor_table(), dir / "a.csv");
  save_table_csv(load_table_csv(dir / "a.csv"), dir / "b.csv");
  EXPECT_EQ(read_text(dir / "a.csv"), read_text(dir / "b.csv"));
}

TEST(RoundTrip, workbook_values_survive_and_line_up_with_csv) {
  TempDir dir;
  const FeatureTable original = tumor_table();
  save_table_xlsx(original, dir / "a.xlsx");
  const FeatureTable once = load_table_xlsx(dir / "a.xlsx");
  save_table_xlsx(once, dir / "b.xlsx");
  const FeatureTable twice = load_table_xlsx(dir / "b.xlsx");
  // The two generations read from workbooks are compared with each other, not with the original:
  // the first pass widens floats to doubles, so 0.1f would no longer print as 0.1. Going through
  // CSV compares labels and cells in one string.
  save_table_csv(once, dir / "once.csv");
  save_table_csv(twice, dir / "twice.csv");
  EXPECT_EQ(read_text(dir / "once.csv"), read_text(dir / "twice.csv"));
  // A float cell is stored as the double of the same value, to the 16 digits the workbook
  // library writes: it reads back as the same float.
  EXPECT_EQ(static_cast<float>(std::get<double>(once.cell(0, 1))), 0.1f);
  EXPECT_NEAR(std::get<double>(once.cell(0, 1)), static_cast<double>(0.1f), 1e-16);
  EXPECT_EQ(std::get<std::string>(once.cell(1, 0)), "tumor");

  // Imported together, the CSV's and the workbook's bin columns are the same columns.
  save_table_csv(original, dir / "a.csv");
  const std::vector<FeatureTable> both = {load_table_csv(dir / "a.csv"), once};
  const FeatureTable stacked = FeatureTable::concat_rows(both);
  // Class plus four bins. If the bin labels of the two sources differed, they could not share
  // columns and the stacked table would be wider than five.
  EXPECT_EQ(stacked.column_count(), 5u);
  EXPECT_EQ(stacked.row_count(), 4u);
}

TEST(Xlsx, too_wide_or_long_fails_before_writing) {
  TempDir dir;
  // (1000 - 600) / 0.01 gives 40,000 bins, and Class makes 40,001 columns. Without rows the table
  // stays small, and the width alone triggers the error.
  const FeatureTable wide = matrix_class_binned({}, "a", 0.01, 600, 1000);
  ASSERT_EQ(wide.column_count(), 40001u);
  EXPECT_THAT([&] { save_table_xlsx(wide, dir / "w.xlsx"); },
              testing::ThrowsMessage<Error>(HasSubstr(
                  "A workbook sheet holds at most 16,384 columns; this table has 40,001. Export it as CSV instead.")));
  EXPECT_FALSE(std::filesystem::exists(dir / "w.xlsx"));
  // An empty folder also rules out a temporary file under another name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AtomicReplace, failed_writes_leave_the_old_file) {
  TempDir dir;
  const std::string old = "Class\nold\n";
  // The target's place is taken by a folder: rename fails at the very end.
  std::filesystem::create_directory(dir / "taken.csv");
  // The file inside lets the test check that the folder and its contents outlive both failed
  // saves.
  write_text(dir / "taken.csv" / "inside", old);
  EXPECT_THROW(save_table_csv(tumor_table(), dir / "taken.csv"), Error);
  EXPECT_THROW(save_table_xlsx(tumor_table(), dir / "taken.csv"), Error);
  EXPECT_TRUE(read_text(dir / "taken.csv" / "inside") == old);
#ifndef _WIN32
  // The disk fills half-way: a file size limit stops the write.
  write_text(dir / "old.csv", old);
  const FeatureTable big = matrix_class_binned(std::vector<Spectrum>(2000), "a", 0.1, 100, 200);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. While it is
  // ignored, the write returns an error instead, so this must come before the limit is lowered.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Starting from the saved values keeps the hard limit, and only the soft one drops to 4096
  // bytes. An unprivileged process may raise the soft limit again, but not the hard one.
  rlimit small = saved;
  small.rlim_cur = 4 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  // EXPECT, not ASSERT: an ASSERT that failed here would return from the test with the limit and
  // the signal setting still changed.
  EXPECT_THROW(save_table_csv(big, dir / "old.csv"), Error);
  EXPECT_THROW(save_table_xlsx(big, dir / "old.csv"), Error);
  // The limit applies to the whole process, so it is restored before anything else in this run
  // writes a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(read_text(dir / "old.csv") == old);
#endif
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // At most the folder taken.csv and, outside Windows, old.csv. The iterator does not descend, so
  // the file inside the folder is not counted.
  EXPECT_LE(entries, 2u) << "no temporary file is left behind";
}

// ---- Workbooks written by other programs ----

TEST(XlsxFixtures, openpyxl_basic) {
  const FeatureTable t = load_table_xlsx(xlsx_fixtures / "openpyxl_basic.xlsx");
  EXPECT_EQ(label_texts(t), (std::vector<std::string>{"Class", "1.12", "1.38", "2.0", "n"}));
  ASSERT_EQ(t.row_count(), 3u);
  EXPECT_EQ(std::get<std::string>(t.cell(2, 0)), "healthy");
  EXPECT_EQ(std::get<double>(t.cell(1, 1)), 0.125);
  EXPECT_TRUE(is_missing(t.cell(1, 2)));
  EXPECT_EQ(std::get<double>(t.cell(2, 2)), 2.5e16);
  EXPECT_EQ(std::get<double>(t.cell(0, 3)), 0.0);  // whole and real cells in one column: reals
  // This column comes back as 64-bit integers, unlike the one above; asking for a double here
  // would throw.
  EXPECT_EQ(std::get<std::int64_t>(t.cell(2, 4)), 5);
}

TEST(XlsxFixtures, inline_strings_of_xlsxwriter) {
  const FeatureTable t = load_table_xlsx(xlsx_fixtures / "xlsxwriter_constant_memory.xlsx");
  EXPECT_EQ(label_texts(t), (std::vector<std::string>{"Class", "600.05", "600.15", "600.25"}));
  ASSERT_EQ(t.row_count(), 5u);
  EXPECT_EQ(std::get<std::string>(t.cell(4, 0)), "b");
  EXPECT_DOUBLE_EQ(std::get<double>(t.cell(4, 3)), 1.5);
}

TEST(XlsxFixtures, first_sheet_in_workbook_order) {
  const FeatureTable t = load_table_xlsx(xlsx_fixtures / "first_sheet_is_not_sheet1.xlsx");
  EXPECT_EQ(label_texts(t), (std::vector<std::string>{"Class", "1.1", "1.3"}));
  ASSERT_EQ(t.row_count(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(t.cell(1, 2)), 4);
}

TEST(XlsxFixtures, gaps_and_kinds_of_libreoffice) {
  const FeatureTable t = load_table_xlsx(xlsx_fixtures / "libreoffice_gaps_and_kinds.xlsx");
  // An empty header cell gives an empty text label.
  EXPECT_EQ(label_texts(t), (std::vector<std::string>{"Class", "1.5", "", "note"}));
  ASSERT_EQ(t.row_count(), 4u);
  // The header is sheet row 1, so cell row 1 is sheet row 3. Cells absent from that row are filled
  // in as missing, which keeps the later rows in place.
  EXPECT_TRUE(is_missing(t.cell(1, 0)));                     // row 3 holds only C3
  EXPECT_EQ(std::get<double>(t.cell(2, 1)), 6.0);            // a formula's cached value
  EXPECT_EQ(std::get<double>(t.cell(1, 2)), 45322.0);        // a date as its serial number
  EXPECT_EQ(std::get<double>(t.cell(2, 2)), 0.5);
  EXPECT_EQ(std::get<std::string>(t.cell(0, 3)), "TRUE");    // a boolean as its text
  EXPECT_TRUE(is_missing(t.cell(3, 3)));                     // #N/A
}

TEST(XlsxFixtures, shared_strings_with_commas_of_libreoffice) {
  TempDir dir;
  const FeatureTable t = load_table_xlsx(xlsx_fixtures / "libreoffice_from_csv.xlsx");
  // The comma is part of the cell's text, so the CSV export below has to quote this field while
  // "healthy" stays bare.
  EXPECT_EQ(std::get<std::string>(t.cell(0, 0)), "tumor, left");
  save_table_csv(t, dir / "t.csv");
  EXPECT_EQ(read_text(dir / "t.csv"),
            lines({"Class,100.05,100.15,100.25", "\"tumor, left\",0.1,0.2,0.3", "healthy,1.0,2.0,3.0"}));
}

TEST(Xlsx, far_apart_cells_are_refused_not_expanded) {
  TempDir dir;
  // Two cells only, but the second is the last one a sheet can have. Filling the rectangle between
  // them would take 1,048,576 x 16,384 cells, about 17 billion, so the reader must refuse from the
  // positions alone.
  write_workbook(dir / "sparse.xlsx",
                 "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                 "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Class</t></is></c></row>"
                 "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData></worksheet>");
  EXPECT_THAT([&] { load_table_xlsx(dir / "sparse.xlsx"); },
              testing::ThrowsMessage<Error>(HasSubstr("too sparse to read as a table")));
  // Ordinary gaps are kept as missing cells.
  write_workbook(dir / "gaps.xlsx",
                 "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                 "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Class</t></is></c>"
                 "<c r=\"C1\"><v>2</v></c></row><row r=\"4\"><c r=\"C4\"><v>0.5</v></c></row>"
                 "</sheetData></worksheet>");
  const FeatureTable t = load_table_xlsx(dir / "gaps.xlsx");
  // B1 does not exist, yet column B is kept with an empty label so that C stays third. The number
  // 2 in the header becomes the text "2.0".
  EXPECT_EQ(label_texts(t), (std::vector<std::string>{"Class", "", "2.0"}));
  // Sheet rows 2 to 4. Rows 2 and 3 are absent from the XML and come back as rows of missing
  // cells, so C4 is found at row 2, column 2.
  ASSERT_EQ(t.row_count(), 3u);
  EXPECT_TRUE(is_missing(t.cell(0, 2)));
  EXPECT_EQ(std::get<double>(t.cell(2, 2)), 0.5);
}

struct BadBook {
  const char* file;
  const char* message;
};
void PrintTo(const BadBook& c, std::ostream* os) { *os << c.file; }
class XlsxFailures : public testing::TestWithParam<BadBook> {};

TEST_P(XlsxFailures, say_what_is_wrong) {
  // The message must name the file as well as the cause, so that a user who opens several
  // workbooks can tell which one failed.
  EXPECT_THAT([&] { load_table_xlsx(xlsx_fixtures / GetParam().file); },
              testing::ThrowsMessage<Error>(
                  testing::AllOf(HasSubstr(GetParam().file), HasSubstr(GetParam().message))));
}

// The three cases go one layer deeper each time: no zip archive at all, an archive without a
// workbook, and a workbook with a damaged part.
INSTANTIATE_TEST_SUITE_P(
    all, XlsxFailures,
    testing::Values(BadBook{"not_a_zip.xlsx", "is not an .xlsx workbook (it is not a zip archive)"},
                    BadBook{"zip_without_workbook.xlsx", "the archive holds no workbook"},
                    BadBook{"damaged_sheet.xlsx", "is damaged"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so the extension
      // is cut at the first dot: "not_a_zip.xlsx" gives "not_a_zip".
      std::string n = info.param.file;
      return n.substr(0, n.find('.'));
    });

}  // namespace
}  // namespace kestrova
