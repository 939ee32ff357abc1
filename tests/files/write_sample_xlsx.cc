// write_sample_xlsx.cc: writes the workbook that check_xlsx_openpyxl.py reads with openpyxl.
#include <cstdio>
#include <exception>
#include <limits>

#include "kestrova/core/feature_table.h"
#include "kestrova/files/table_files.h"

int main(int argc, char** argv) {
  using namespace kestrova;
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_sample_xlsx OUT.xlsx\n");
    return 2;
  }
  try {
    // Labels Class, 1.12, 2.0, n, note; float cells, a missing and a NaN cell, integers, texts.
    FeatureTable t = FeatureTable::from_matrix(
        {0.1f, 2.5f, 1e-7f, std::numeric_limits<float>::quiet_NaN(), 16777217.0f, 0.3f}, 3,
        {1.12, 2.0});
    t.insert_column(0, std::string("Class"),
                    std::vector<Cell>{Cell{"tumor"}, Cell{"healthy, left"}, Cell{"a\rb & <c>"}});
    t.insert_column(3, std::string("n"),
                    std::vector<Cell>{Cell{std::int64_t{5}}, Cell{MissingCell{}},
                                      Cell{std::int64_t{-9007199254740993}}});
    t.insert_column(4, std::string("note"),
                    std::vector<Cell>{Cell{1e300}, Cell{"x"}, Cell{std::int64_t{7}}});
    save_table_xlsx(t, argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
