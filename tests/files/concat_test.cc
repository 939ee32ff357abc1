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
#include "temp_dir.h"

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

// One input: either a table saved in its format, or the raw text of a CSV file.
struct InputFile {
  std::string name;
  std::string csv_text;  // used when the table is empty
  FeatureTable table;
};

InputFile table_file(std::string name, FeatureTable t) { return {std::move(name), "", std::move(t)}; }
InputFile text_file(std::string name, std::string text) { return {std::move(name), std::move(text), {}}; }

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
  return out;
}

class ConcatFiles : public testing::TestWithParam<Case> {};

TEST_P(ConcatFiles, equal_loading_stacking_and_saving) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (const InputFile& in : GetParam().inputs) {
    const auto p = dir / in.name;
    if (!in.csv_text.empty()) write_text(p, in.csv_text);
    else if (table_format_of(p) == TableFormat::csv) save_table_csv(in.table, p);
    else save_table_xlsx(in.table, p);
    paths.push_back(p);
  }
  std::vector<FeatureTable> loaded;
  for (const auto& p : paths)
    loaded.push_back(table_format_of(p) == TableFormat::csv ? load_table_csv(p) : load_table_xlsx(p));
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
  struct Refusal {
    std::vector<std::filesystem::path> inputs;
    std::string message;
  };
  const Refusal refusals[] = {
      {{dir / "a.csv", dir / "notes.txt"}, "notes.txt does not end in .csv or .xlsx"},
      {{dir / "a.csv", dir / "bad.csv"}, "bad.csv: line 2 has 1 fields, the header 2"},
      {{dir / "a.csv", dir / "none.csv"}, "none.csv: the file cannot be opened"},
      {{}, "nothing to concatenate"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_THAT([&] { concat_table_files(r.inputs, dir / "out.csv", TableFormat::csv); },
                testing::ThrowsMessage<Error>(HasSubstr(r.message)));
    EXPECT_EQ(read_text(dir / "out.csv"), "old\n");
  }
}

}  // namespace
}  // namespace kestrova
