// concat_test.cc: stacking table files in bounded memory gives the very file that loading them,
// stacking the tables and saving the result gives.
#include "kestrova/files/table_files.h"

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "kestrova/core/parallel.h"
#include "temp_dir.h"
#include "workbook_fixture.h"
#include "xlsx_read.h"
#include "xlsx_stream.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing_support::TempDir;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Every part of a workbook but its creation time.
std::map<std::string, std::string> workbook_parts(const std::filesystem::path& p) {
  int error = 0;
  zip_t* z = zip_open(p.string().c_str(), ZIP_RDONLY, &error);
  std::map<std::string, std::string> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name == "docProps/core.xml") continue;
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[name] = std::move(data);
  }
  zip_close(z);
  return out;
}

FeatureTable binned(const char* name, double min, double max, std::size_t spectra) {
  std::vector<Spectrum> s;
  for (std::size_t i = 0; i < spectra; ++i)
    s.push_back({NumericArray(std::vector<double>{min + 0.1, min + 0.37 * static_cast<double>(i % 3)}),
                 NumericArray(std::vector<float>{0.1f * static_cast<float>(i), 2.5f}), {}});
  return matrix_class_binned(s, name, 0.25, min, max);
}

// One input: a table saved in its format, the raw text of a CSV file, a workbook packed by hand
// from its sheet XML, or a workbook of another program copied from the fixtures.
struct InputFile {
  std::string name;
  std::string csv_text;  // used when the table is empty
  FeatureTable table;
  std::string sheet_xml, shared_xml, fixture;
};

InputFile table_file(std::string name, FeatureTable t) {
  InputFile f;
  f.name = std::move(name);
  f.table = std::move(t);
  return f;
}
InputFile text_file(std::string name, std::string text) {
  InputFile f;
  f.name = std::move(name);
  f.csv_text = std::move(text);
  return f;
}
InputFile packed_file(std::string name, std::string rows, std::string shared = {}) {
  InputFile f;
  f.name = std::move(name);
  f.sheet_xml = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<sheetData>" + rows + "</sheetData></worksheet>";
  f.shared_xml = std::move(shared);
  return f;
}
InputFile fixture_file(std::string fixture) {
  InputFile f;
  f.name = fixture;
  f.fixture = std::move(fixture);
  return f;
}

std::string shared_strings(const std::vector<std::string>& texts) {
  std::string s = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (const std::string& t : texts) s += "<si><t>" + t + "</t></si>";
  return s + "</sst>";
}

// A column of every kind the workbook reader makes: the Class texts, integers, reals, integers
// with a gap (reals once read), texts mixed with numbers, and a column with no cell.
FeatureTable every_kind(std::size_t rows) {
  FeatureTable t = FeatureTable::from_matrix({}, rows, {});
  std::vector<Cell> cls, whole, real, gap, mixed, none(rows, Cell{MissingCell{}});
  for (std::size_t i = 0; i < rows; ++i) {
    cls.push_back(Cell{std::string(i % 3 ? "tumor" : "healthy, left")});
    whole.push_back(Cell{static_cast<std::int64_t>(i * 1000003) - 7});
    real.push_back(Cell{static_cast<double>(i) * 0.1 + 1e-9});
    gap.push_back(i % 4 == 1 ? Cell{MissingCell{}} : Cell{static_cast<std::int64_t>(i)});
    mixed.push_back(i % 2 ? Cell{std::string("n") + std::to_string(i)} : Cell{0.5 * static_cast<double>(i)});
  }
  t.insert_column(0, std::string("Class"), cls);
  t.insert_column(1, std::string("count"), whole);
  t.insert_column(2, std::string("1.12"), real);
  t.insert_column(3, std::string("gap"), gap);
  t.insert_column(4, std::string("mixed"), mixed);
  t.insert_column(5, std::string("none"), none);
  return t;
}

// A sheet as other programs write it (one deflate stream, cut at its rows), of tens of MiB.
// Each row comes twice under one row number, the second time with a number in place of the
// first one's text, so the later cell must win wherever the cut falls, between chunks too.
InputFile long_packed_sheet() {
  std::string rows = "<row r=\"1\"><c t=\"inlineStr\"><is><t>Class</t></is></c><c t=\"inlineStr\">"
                     "<is><t>v</t></is></c><c t=\"inlineStr\"><is><t>n</t></is></c><c><v>2</v></c></row>";
  for (std::size_t r = 2; rows.size() < (24u << 20); ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 2) +
            "</v></c><c r=\"B" + n + "\" t=\"str\"><v>x</v></c><c r=\"C" + n + "\"><v>" + n +
            "</v></c><c r=\"D" + n + "\"><v>" + std::to_string(static_cast<double>(r) * 0.5) +
            "</v></c></row><row r=\"" + n + "\"><c r=\"B" + n + "\"><v>" + n + ".25</v></c></row>";
  }
  return packed_file("long.xlsx", rows, shared_strings({"tumor", "healthy"}));
}

// Records that fill more than one chunk of reading (tens of MiB), so the rows stream in blocks.
std::string long_csv() {
  std::string s = "Class,1.12,n\n";
  for (std::size_t i = 0; s.size() < (40u << 20); ++i)
    s += (i % 7 ? "tumor," : "\"healthy, left\",") + std::to_string(i * 0.125) + "," +
         std::to_string(i) + "\n";
  return s;
}

struct Case {
  std::string name;
  std::vector<InputFile> inputs;
  bool workbook_too = true;  // also written as a workbook
  std::size_t block_cells = 0;  // of the streamed workbook read, when not its default
  std::size_t threads = 0;      // when not the machine's
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"csv_and_csv", {table_file("a.csv", binned("tumor", 1, 2, 3)),
                                 table_file("b.csv", binned("healthy", 1, 2, 2))}});
  out.push_back({"csv_and_workbook", {table_file("a.csv", binned("tumor", 1, 2, 3)),
                                      table_file("b.xlsx", binned("healthy", 1, 2, 4))}});
  out.push_back({"differing_ranges", {table_file("a.csv", binned("tumor", 1, 2, 2)),
                                      table_file("b.xlsx", binned("b", 1.5, 3, 2)),
                                      table_file("c.csv", binned("c", 0.5, 1.25, 3))}});
  out.push_back({"integers_become_reals",
                 {text_file("a.csv", "Class,n,m,k\na,1,2,3\nb,4,5,6\n"),
                  text_file("b.csv", "Class,m,k\nc,7,8.5\n"),
                  text_file("c.csv", "Class,k,m\nd,9,10\n")}});
  out.push_back({"repeated_labels",
                 {text_file("a.csv", "x,x,y\n1,2,3\n"), text_file("b.csv", "y,x,x,x\n4,5,6,7\n8,9,10,11\n"),
                  text_file("c.csv", "x\n12\n")}});
  out.push_back({"texts_and_numbers_in_one_column",
                 {text_file("a.csv", "Class,v\n1,2\n3,4\n"), text_file("b.csv", "Class,v\nx, 7 \ny,\n"),
                  text_file("c.csv", "v,Class\n1.50,\"q\"\"\"\n")}});
  out.push_back({"empty_inputs",
                 {text_file("a.csv", "Class,1.5\n"), text_file("b.csv", "1.5,Class\nx,2\n"),
                  table_file("c.xlsx", binned("c", 1, 2, 0))}});
  out.push_back({"rows_streamed_in_blocks",
                 {text_file("a.csv", long_csv()), text_file("b.csv", "n,Class\n-3,x\n")},
                 false});
  out.push_back({"workbook_of_every_kind", {table_file("a.xlsx", every_kind(9)),
                                            text_file("b.csv", "Class,count,gap\nq,1,2\n"),
                                            table_file("c.xlsx", every_kind(4))}});
  // Shared and inline strings, a formula's text, a boolean, an error value, a row without its
  // number, a row left out, and a place given twice (the later cell wins: column b holds reals,
  // not texts).
  out.push_back({"workbook_packed_by_hand",
                 {packed_file("a.xlsx",
                              "<row r=\"1\"><c t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>n</t></is>"
                              "</c><c><v>2</v></c><c t=\"str\"><v>b</v></c></row>"
                              "<row r=\"2\"><c t=\"s\"><v>1</v></c><c><v>5</v></c><c><v>0.5</v></c>"
                              "<c t=\"str\"><v>x</v></c></row>"
                              "<row r=\"2\"><c r=\"D2\"><v>4</v></c></row>"
                              "<row><c t=\"s\"><v>1</v></c><c><v>7</v></c><c t=\"e\"><v>#N/A</v></c>"
                              "<c><v>2</v></c></row>"
                              "<row r=\"5\"><c t=\"inlineStr\"><is><t>y</t></is></c><c t=\"b\"><v>1</v>"
                              "</c><c><v>1</v></c><c><v>3</v></c></row>",
                              shared_strings({"Class", "tumor"})),
                  text_file("b.csv", "b,n\n1.5,2\n")}});
  for (const char* name : {"openpyxl_basic.xlsx", "xlsxwriter_constant_memory.xlsx",
                           "first_sheet_is_not_sheet1.xlsx", "libreoffice_gaps_and_kinds.xlsx",
                           "libreoffice_from_csv.xlsx"}) {
    std::string id = name;
    id.resize(id.size() - 5);
    out.push_back({"fixture_" + id, {fixture_file(name), text_file("b.csv", "Class,1.5\nq,2\n"),
                                     fixture_file(name)}});
  }
  // Sheets of many chunks and many blocks: one written here (its pieces deflated apart), in
  // blocks of one row, so that a block starts at the last row of each chunk; one as other
  // programs write it. Two threads, so that the chunks come in several batches.
  out.push_back({"workbook_rows_streamed_in_blocks",
                 {table_file("a.xlsx", every_kind(30000)), table_file("b.xlsx", every_kind(3))},
                 false, 1, 2});
  out.push_back({"long_packed_workbook_streamed_in_blocks", {long_packed_sheet()}, false, 10000, 2});
  return out;
}

class ConcatFiles : public testing::TestWithParam<Case> {};

// Sets the streamed workbook read's block size and the worker count for one test.
class StreamSettings {
 public:
  StreamSettings(std::size_t block_cells, std::size_t threads) {
    set_xlsx_stream_block_cells(block_cells);
    set_worker_count(threads);
  }
  ~StreamSettings() {
    set_xlsx_stream_block_cells(0);
    set_worker_count(0);
  }
};

TEST_P(ConcatFiles, equal_loading_stacking_and_saving) {
  TempDir dir;
  const StreamSettings settings(GetParam().block_cells, GetParam().threads);
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < GetParam().inputs.size(); ++i) {
    const InputFile& in = GetParam().inputs[i];
    const auto p = dir / (std::to_string(i) + in.name);
    if (!in.fixture.empty())
      std::filesystem::copy_file(std::filesystem::path(KESTROVA_FIXTURES) / "xlsx" / in.fixture, p);
    else if (!in.sheet_xml.empty()) testing_support::write_workbook(p, in.sheet_xml, in.shared_xml);
    else if (!in.csv_text.empty()) write_text(p, in.csv_text);
    else if (table_format_of(p) == TableFormat::csv) save_table_csv(in.table, p);
    else save_table_xlsx(in.table, p);
    paths.push_back(p);
  }
  std::vector<FeatureTable> loaded;
  for (const auto& p : paths)
    loaded.push_back(table_format_of(p) == TableFormat::csv ? load_table_csv(p) : load_table_xlsx(p));
  // The survey of a workbook decides what loading it decides.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (table_format_of(paths[i]) != TableFormat::xlsx) continue;
    const XlsxSurvey survey = survey_table_xlsx(paths[i]);
    ASSERT_EQ(survey.labels.size(), loaded[i].column_count()) << paths[i];
    EXPECT_EQ(survey.rows, loaded[i].row_count()) << paths[i];
    for (std::size_t j = 0; j < survey.labels.size(); ++j) {
      EXPECT_TRUE(labels_equal(Label(survey.labels[j]), loaded[i].column(j).label)) << paths[i] << " " << j;
      EXPECT_EQ(survey.typing[j].kind(), loaded[i].column(j).data->kind()) << paths[i] << " column " << j;
    }
  }
  const FeatureTable stacked = FeatureTable::concat_rows(loaded);

  save_table_csv(stacked, dir / "want.csv");
  std::vector<int> seen;
  concat_table_files(paths, dir / "got.csv", TableFormat::csv, [&](int p) { seen.push_back(p); });
  EXPECT_TRUE(read_text(dir / "got.csv") == read_text(dir / "want.csv"))
      << read_text(dir / "got.csv").substr(0, 400) << "\n-- want --\n"
      << read_text(dir / "want.csv").substr(0, 400);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);

  if (!GetParam().workbook_too) return;
  save_table_xlsx(stacked, dir / "want.xlsx");
  concat_table_files(paths, dir / "got.xlsx", TableFormat::xlsx);
  const auto got = workbook_parts(dir / "got.xlsx");
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(got == workbook_parts(dir / "want.xlsx"));
}

INSTANTIATE_TEST_SUITE_P(all, ConcatFiles, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ConcatFiles, refusals_leave_the_output_as_it_was) {
  TempDir dir;
  save_table_csv(binned("a", 1, 2, 2), dir / "a.csv");
  write_text(dir / "out.csv", "old\n");
  write_text(dir / "notes.txt", "x\n");
  write_text(dir / "bad.csv", "a,b\n1\n");
  const std::string sheet_head =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  testing_support::write_workbook(dir / "sparse.xlsx", sheet_head + "<row r=\"1\"><c><v>1</v></c></row>"
                                  "<row r=\"200000\"><c r=\"Z200000\"><v>2</v></c></row></sheetData></worksheet>");
  testing_support::write_workbook(dir / "empty.xlsx", sheet_head + "</sheetData></worksheet>");
  struct Refusal {
    std::vector<std::filesystem::path> inputs;
    std::string message;
  };
  const Refusal refusals[] = {
      {{dir / "a.csv", dir / "notes.txt"}, "notes.txt does not end in .csv or .xlsx"},
      {{dir / "a.csv", dir / "bad.csv"}, "bad.csv: line 2 has 1 fields, the header 2"},
      {{dir / "a.csv", dir / "none.csv"}, "none.csv: the file cannot be opened"},
      {{dir / "a.csv", dir / "sparse.xlsx"},
       "sparse.xlsx: the worksheet spreads 2 cells over 200000 rows and 26 columns, too sparse"},
      {{dir / "empty.xlsx", dir / "a.csv"}, "empty.xlsx: the first worksheet is empty"},
      {{}, "nothing to concatenate"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_THAT([&] { concat_table_files(r.inputs, dir / "out.csv", TableFormat::csv); },
                testing::ThrowsMessage<Error>(HasSubstr(r.message)));
    EXPECT_EQ(read_text(dir / "out.csv"), "old\n");
  }
}

// A workbook replaced between the survey and the second read, in each way that changes what the
// survey learned, gives the one error and no block past the change.
TEST(ConcatFiles, a_workbook_changed_between_the_passes_is_refused) {
  TempDir dir;
  const FeatureTable base = every_kind(5);
  // `base` with column j under `label` holding `cells`, or left out when `cells` is empty.
  auto edited = [&](std::size_t j, Label label, std::vector<Cell> cells) {
    FeatureTable t = FeatureTable::from_matrix({}, base.row_count(), {});
    for (std::size_t k = 0, at = 0; k < base.column_count(); ++k) {
      if (k != j) t.insert_column(at++, base.column(k).label, base.column(k).data);
      else if (!cells.empty()) t.insert_column(at++, label, cells);
    }
    return t;
  };
  auto with_cell = [&](std::size_t j, std::size_t row, Cell c) {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < base.row_count(); ++i) cells.push_back(i == row ? c : base.cell(i, j));
    return edited(j, base.column(j).label, cells);
  };
  std::vector<Cell> numbers;
  for (std::size_t i = 0; i < base.row_count(); ++i) numbers.push_back(Cell{std::int64_t{3}});
  FeatureTable wider = base;
  wider.insert_column(6, std::string("x"), std::vector<Cell>(5, Cell{1.5}));
  struct Change {
    const char* name;
    FeatureTable table;
  };
  const Change changes[] = {
      {"a_row_more", every_kind(6)},
      {"a_row_fewer", every_kind(4)},
      {"no_row", every_kind(0)},
      {"a_label", edited(2, std::string("1.13"), {base.cell(0, 2), base.cell(1, 2), base.cell(2, 2),
                                                  base.cell(3, 2), base.cell(4, 2)})},
      {"a_column_more", wider},
      {"a_column_fewer", edited(5, {}, {})},
      {"a_real_among_integers", with_cell(1, 2, Cell{2.5})},
      {"a_gap_among_integers", with_cell(1, 4, Cell{MissingCell{}})},
      {"a_text_among_reals", with_cell(2, 0, Cell{std::string("x")})},
      {"texts_become_numbers", edited(4, std::string("mixed"), numbers)},
  };
  save_table_xlsx(base, dir / "w.xlsx");
  const XlsxSurvey survey = survey_table_xlsx(dir / "w.xlsx");
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    save_table_xlsx(c.table, dir / "w.xlsx");
    std::size_t rows = 0;
    EXPECT_THAT([&] {
      stream_table_xlsx(dir / "w.xlsx", survey, [&](const FeatureTable& b) { rows += b.row_count(); });
    }, testing::ThrowsMessage<Error>(HasSubstr("w.xlsx: the file changed while it was read")));
    EXPECT_LE(rows, base.row_count());
  }

  // The same through concat, the file replaced while the other input is surveyed (when no
  // reader holds it open: Windows refuses to replace an open file); and a workbook replaced by a
  // file that is not one.
  write_text(dir / "other.csv", "Class,count\nx,1\n");
  for (const bool workbook : {true, false}) {
    SCOPED_TRACE(workbook ? "replaced by a larger workbook" : "replaced by a CSV text");
    save_table_xlsx(base, dir / "w.xlsx");
    write_text(dir / "out.csv", "old\n");
    bool replaced = false;
    auto replace = [&](int percent) {
      if (replaced || percent < 50) return;
      replaced = true;
      if (workbook) save_table_xlsx(every_kind(40), dir / "w.xlsx");
      else write_text(dir / "w.xlsx", "Class,1\nx,2\n");
    };
    EXPECT_THAT([&] {
      concat_table_files({dir / "w.xlsx", dir / "other.csv"}, dir / "out.csv", TableFormat::csv,
                         replace);
    }, testing::ThrowsMessage<Error>(HasSubstr(workbook ? "w.xlsx: the file changed while it was read"
                                                        : "w.xlsx is not an .xlsx workbook")));
    EXPECT_TRUE(replaced);
    EXPECT_EQ(read_text(dir / "out.csv"), "old\n");
  }
}

}  // namespace
}  // namespace kestrova
