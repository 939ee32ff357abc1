// xlsx_test.cc: workbooks written and read back cell for cell, escapes, progress, failing disks
// and workbooks that need more memory than there is.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/error.h"
#include "kestrova/core/parallel.h"
#include "kestrova/files/table_files.h"
#include "crc_join.h"
#include "temp_dir.h"
#include "workbook_fixture.h"
#include "xlsx_read.h"
#include "xlsx_write.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::TempDir;
using testing_support::write_workbook;

// Texts that need escaping, each with the reason in a comment.
const std::vector<std::string> awkward_texts = {
    "tumor\r",             // a CR: XML would turn it into an LF
    "a\r\nb",              // CR LF inside a text
    "_x000D_",             // looks like an escape: must stay literal
    "x_x005F_y",           // the escape of the underscore itself, literal
    "_x000D\x01",          // becomes an escape only once the next character is escaped
    "bell\x07 and \x1F",   // characters XML 1.0 cannot hold
    "tab\tand\nline",      // whitespace XML keeps as it is
    " padded ",            // leading and trailing spaces
    "<b>&amp;</b>",        // markup characters
    "\xEF\xBF\xBE",        // U+FFFE, not a character XML allows
    "caf\xC3\xA9 \xF0\x9F\x98\x80",  // two- and four-byte UTF-8
    "",                    // an empty text is still a text
};

FeatureTable sample_table() {
  FeatureTable t = FeatureTable::from_matrix({0.1f, 1e-30f, -3.25f, 16777216.0f, 0.0f, 7.0f}, 3,
                                             {1.12, 2.0});
  std::vector<Cell> classes;
  for (std::size_t i = 0; i < 3; ++i) classes.push_back(Cell{awkward_texts[i]});
  t.insert_column(0, std::string("Class"), classes);
  t.insert_column(3, std::string("real"),
                  std::vector<Cell>{Cell{1e-300}, Cell{std::numeric_limits<double>::quiet_NaN()},
                                    Cell{2.5e16}});
  t.insert_column(4, std::string("count"),
                  std::vector<Cell>{Cell{std::int64_t{-5}}, Cell{std::int64_t{1} << 52},
                                    Cell{std::int64_t{0}}});
  return t;
}

TEST(XlsxRoundTrip, every_cell_comes_back_exactly) {
  TempDir dir;
  save_table_xlsx(sample_table(), dir / "t.xlsx");
  const FeatureTable t = load_table_xlsx(dir / "t.xlsx");
  ASSERT_EQ(t.column_count(), 5u);
  ASSERT_EQ(t.row_count(), 3u);
  EXPECT_EQ(std::get<std::string>(t.column(0).label), "Class");
  EXPECT_EQ(std::get<std::string>(t.column(1).label), "1.12");
  EXPECT_EQ(std::get<std::string>(t.column(2).label), "2.0");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<std::string>(t.cell(i, 0)), awkward_texts[i]);
  // A float cell is the double of the float, to the last bit.
  EXPECT_EQ(std::get<double>(t.cell(0, 1)), static_cast<double>(0.1f));
  EXPECT_EQ(std::get<double>(t.cell(1, 1)), static_cast<double>(-3.25f));
  EXPECT_EQ(std::get<double>(t.cell(2, 1)), 0.0);
  EXPECT_EQ(std::get<double>(t.cell(0, 2)), static_cast<double>(1e-30f));
  EXPECT_EQ(std::get<double>(t.cell(1, 2)), 16777216.0);
  EXPECT_EQ(std::get<double>(t.cell(0, 3)), 1e-300);
  EXPECT_TRUE(is_missing(t.cell(1, 3)));  // NaN: an empty cell
  EXPECT_EQ(std::get<double>(t.cell(2, 3)), 2.5e16);
  EXPECT_EQ(std::get<std::int64_t>(t.cell(1, 4)), std::int64_t{1} << 52);
}

TEST(XlsxRoundTrip, awkward_texts_survive_as_labels_and_cells) {
  TempDir dir;
  FeatureTable t = FeatureTable::from_matrix({}, awkward_texts.size(), {});
  std::vector<Cell> cells;
  for (const std::string& s : awkward_texts) cells.push_back(Cell{s});
  for (std::size_t j = 0; j < awkward_texts.size(); ++j)
    t.insert_column(j, awkward_texts[j], cells);
  save_table_xlsx(t, dir / "t.xlsx");
  const FeatureTable back = load_table_xlsx(dir / "t.xlsx");
  ASSERT_EQ(back.column_count(), awkward_texts.size());
  for (std::size_t j = 0; j < awkward_texts.size(); ++j) {
    EXPECT_EQ(std::get<std::string>(back.column(j).label), awkward_texts[j]) << "label " << j;
    for (std::size_t i = 0; i < awkward_texts.size(); ++i)
      EXPECT_EQ(std::get<std::string>(back.cell(i, j)), awkward_texts[i]) << "cell " << i;
  }
}

TEST(XlsxRoundTrip, blocks_of_rows_make_one_sheet_with_gaps_in_place) {
  // Many rows in uneven blocks, so the sheet is made of many deflated pieces and waves.
  TempDir dir;
  const std::size_t rows = 30000, block = 7777;
  const std::vector<double> labels = {0.5, 1.5, 2.5};
  std::vector<float> all(rows * 3);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = i % 11 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i) / 7.0f;
  const FeatureTable whole = FeatureTable::from_matrix(all, rows, labels);
  {
    TableWriter w(dir / "blocks.xlsx", TableFormat::xlsx, whole, rows);
    for (std::size_t first = 0; first < rows; first += block) {
      const std::size_t n = std::min(block, rows - first);
      w.write_rows(FeatureTable::from_matrix(
          std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(first * 3),
                             all.begin() + static_cast<std::ptrdiff_t>((first + n) * 3)),
          n, labels));
    }
    w.finish();
  }
  const FeatureTable back = load_table_xlsx(dir / "blocks.xlsx");
  ASSERT_EQ(back.row_count(), rows);
  ASSERT_EQ(back.column_count(), 3u);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      const float v = all[i * 3 + j];
      if (std::isnan(v)) ASSERT_TRUE(is_missing(back.cell(i, j))) << i << "," << j;
      else ASSERT_EQ(std::get<double>(back.cell(i, j)), static_cast<double>(v)) << i << "," << j;
    }
}

TEST(XlsxProgress, writing_by_rows_and_reading_by_bytes_end_at_100) {
  TempDir dir;
  const std::size_t rows = 200000;
  const FeatureTable t = FeatureTable::from_matrix(std::vector<float>(rows * 2, 0.25f), rows, {1, 2});
  set_worker_count(2);  // several waves of blocks, each reported
  for (const bool writing : {true, false}) {
    std::vector<int> seen;
    const ProgressFn record = [&](int p) { seen.push_back(p); };
    if (writing) save_table_xlsx(t, dir / "p.xlsx", record);
    else load_table_xlsx(dir / "p.xlsx", record);
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.size(), 2u) << (writing ? "writing" : "reading") << " reports only its end";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a percent repeated";
    EXPECT_EQ(seen.back(), 100);
  }
  set_worker_count(0);
}

// ---- Workbooks of other shapes, packed here ----

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sheet_xml(const std::string& rows) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" + rows + "</sheetData></worksheet>";
}

TEST(XlsxRead, escapes_are_decoded_in_shared_and_inline_strings) {
  TempDir dir;
  const std::string texts[] = {"_x000D_", "a_x000d_b", "_x005F_x000D_", "_xD83D__xDE00_",
                               "_x00E9__x0009_", "_xZZZZ_", "_x000D", "_xDC00_"};
  const std::string expected[] = {"\r", "a\rb", "_x000D_", "\xF0\x9F\x98\x80", "\xC3\xA9\t",
                                  "_xZZZZ_", "_x000D", "_xDC00_"};
  std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  std::string header, row;
  for (std::size_t j = 0; j < std::size(texts); ++j) {
    shared += "<si><t>" + texts[j] + "</t></si>";
    header += "<c t=\"s\"><v>" + std::to_string(j) + "</v></c>";
    row += "<c t=\"inlineStr\"><is><t>" + texts[j] + "</t></is></c>";
  }
  write_workbook(dir / "e.xlsx", sheet_xml("<row>" + header + "</row><row>" + row + "</row>"),
                 shared + "</sst>");
  const FeatureTable t = load_table_xlsx(dir / "e.xlsx");
  ASSERT_EQ(t.column_count(), std::size(texts));
  for (std::size_t j = 0; j < std::size(texts); ++j) {
    EXPECT_EQ(std::get<std::string>(t.column(j).label), expected[j]) << texts[j];
    EXPECT_EQ(std::get<std::string>(t.cell(0, j)), expected[j]) << texts[j];
  }
}

TEST(XlsxRead, a_class_with_a_cr_is_the_same_class_as_in_the_csv) {
  TempDir dir;
  FeatureTable t = FeatureTable::from_matrix({1.0f, 2.0f}, 2, {1.5});
  t.insert_column(0, std::string("Class"), std::vector<Cell>{Cell{"tumor\r"}, Cell{"a\r\nb"}});
  save_table_xlsx(t, dir / "t.xlsx");
  save_table_csv(t, dir / "t.csv");
  const FeatureTable from_book = load_table_xlsx(dir / "t.xlsx");
  const FeatureTable from_csv = load_table_csv(dir / "t.csv");
  EXPECT_EQ(from_book.distinct_values(std::string("Class")).size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(std::get<std::string>(from_book.cell(i, 0)), std::get<std::string>(from_csv.cell(i, 0)));
}

TEST(XlsxRead, element_prefixes_and_rows_without_numbers) {
  TempDir dir;
  write_workbook(dir / "x.xlsx",
                 "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                 "<x:sheetData><x:row><x:c t=\"inlineStr\"><x:is><x:t>Class</x:t></x:is></x:c>"
                 "<x:c><x:v>2</x:v></x:c></x:row><x:row><x:c t=\"inlineStr\"><x:is><x:t>a</x:t>"
                 "</x:is></x:c><x:c><x:v>0.5</x:v></x:c></x:row></x:sheetData></x:worksheet>");
  const FeatureTable t = load_table_xlsx(dir / "x.xlsx");
  ASSERT_EQ(t.row_count(), 1u);
  EXPECT_EQ(std::get<std::string>(t.column(1).label), "2.0");
  EXPECT_EQ(std::get<double>(t.cell(0, 1)), 0.5);
}

// ---- Workbooks that need more memory than there is ----

class XlsxMemory : public testing::Test {
 protected:
  // A machine with 64 MiB to spare.
  void SetUp() override { set_xlsx_read_memory_limit(64u << 20); }
  void TearDown() override { set_xlsx_read_memory_limit(0); }
  TempDir dir;
};

TEST_F(XlsxMemory, one_huge_shared_string_is_refused_with_its_size) {
  const std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                             "<si><t>" + std::string(150u << 20, 'a') + "</t></si></sst>";
  write_workbook(dir / "s.xlsx", sheet_xml("<row><c t=\"s\"><v>0</v></c></row>"), shared);
  EXPECT_THAT([&] { load_table_xlsx(dir / "s.xlsx"); },
              testing::ThrowsMessage<Error>(testing::AllOf(
                  HasSubstr("s.xlsx: reading the shared strings of the workbook needs"),
                  HasSubstr("of memory, more than the 64.0 MiB available"))));
}

TEST_F(XlsxMemory, a_sheet_of_ten_to_the_eight_cells_is_refused_before_it_is_built) {
  // 10,000 rows of 160 cells and one cell in column 10,000: dense enough to be read as a table,
  // 100,000,000 cells in all.
  std::string rows, cells;
  for (int j = 0; j < 160; ++j) cells += "<c><v>1</v></c>";
  for (int i = 1; i <= 10000; ++i) rows += "<row>" + cells + "</row>";
  rows += "<row><c r=\"NTP10001\"><v>1</v></c></row>";
  write_workbook(dir / "wide.xlsx", sheet_xml(rows));
  EXPECT_THAT([&] { load_table_xlsx(dir / "wide.xlsx"); },
              testing::ThrowsMessage<Error>(testing::AllOf(
                  HasSubstr("wide.xlsx: reading the table of 10,001 rows and 10,000 columns "
                            "(100,010,000 cells) needs"),
                  HasSubstr("more than the 64.0 MiB available"))));
}

TEST_F(XlsxMemory, one_row_larger_than_memory_is_refused) {
  write_workbook(dir / "row.xlsx",
                 sheet_xml("<row><c t=\"inlineStr\"><is><t>" + std::string(100u << 20, 'b') +
                           "</t></is></c></row>"));
  EXPECT_THAT([&] { load_table_xlsx(dir / "row.xlsx"); },
              testing::ThrowsMessage<Error>(HasSubstr("row.xlsx: reading the rows of the worksheet")));
}

// Overwrites the 32-bit field at `offset` of the central record of `entry`.
void patch_central(const std::filesystem::path& path, const std::string& entry, std::size_t offset,
                   std::uint32_t value) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t record = bytes.rfind(entry);
  while (record != std::string::npos && bytes.compare(record - 46, 4, "PK\x01\x02") != 0)
    record = bytes.rfind(entry, record - 1);
  ASSERT_NE(record, std::string::npos);
  for (int i = 0; i < 4; ++i) bytes[record - 46 + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(XlsxMemory, sizes_that_lie_are_an_error_or_harmless) {
  save_table_xlsx(sample_table(), dir / "a.xlsx");
  save_table_csv(load_table_xlsx(dir / "a.xlsx"), dir / "a.csv");
  struct Lie {
    const char* entry;
    std::size_t field;  // offset in the central record: 20 compressed size, 24 size
    std::uint32_t value;
  };
  for (const Lie& lie : {Lie{"xl/workbook.xml", 24, 0xFFFFFF00u}, Lie{"xl/workbook.xml", 24, 3},
                         Lie{"xl/workbook.xml", 20, 2}, Lie{"_rels/.rels", 20, 0x7FFFFFFF},
                         Lie{"xl/worksheets/sheet1.xml", 24, 7}}) {
    // Removed first: mingw-w64's copy_file refuses overwrite_existing on an existing file.
    std::filesystem::remove(dir / "lie.xlsx");
    std::filesystem::copy_file(dir / "a.xlsx", dir / "lie.xlsx");
    patch_central(dir / "lie.xlsx", lie.entry, lie.field, lie.value);
    // Nothing is sized by what the archive declares: the read gives the table or says why not.
    try {
      save_table_csv(load_table_xlsx(dir / "lie.xlsx"), dir / "lie.csv");
      EXPECT_EQ(read_text(dir / "lie.csv"), read_text(dir / "a.csv")) << lie.entry;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("lie.xlsx")) << lie.entry << " field " << lie.field;
    }
  }
}

// ---- Writes that fail ----

TEST(XlsxWriteFailure, a_full_disk_says_so_in_one_line) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const FeatureTable t = FeatureTable::from_matrix(std::vector<float>(100000, 1.5f), 10000, std::vector<double>(10, 1.0));
  testing::internal::CaptureStderr();
  try {
    XlsxPackage p("/dev/full", "full.xlsx", t, t.row_count());
    p.write_rows(t);
    p.finish();
    ADD_FAILURE() << "writing to a full disk succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write full.xlsx: No space left on device");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

#ifndef _WIN32
TEST(XlsxWriteFailure, a_file_size_limit_gives_the_systems_reason_and_no_library_lines) {
  TempDir dir;
  const FeatureTable t = FeatureTable::from_matrix(std::vector<float>(200000, 0.3f), 20000, std::vector<double>(10, 1.0));
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  testing::internal::CaptureStderr();
  std::string message;
  try {
    save_table_xlsx(t, dir / "big.xlsx");
  } catch (const Error& e) {
    message = e.what();
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_THAT(message, HasSubstr("big.xlsx: File too large"));
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the temporary file is removed";
}
#endif

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// The sheet's pieces are inflated on all cores through the index its central record holds; a
// changed byte anywhere in them must still be found, and an index that disagrees with the entry
// must only send the read down the one-thread path.
// The CRC of two pieces joined equals the CRC of their bytes run together, and lengths past
// 2^31 (zlib's length type on Windows) join as zlib's 64-bit lengths do.
TEST(XlsxPieces, crcs_join_for_any_length) {
  const std::string a = "Class,1.12\n", b = "tumor,0.5\n";
  const auto crc = [](const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  EXPECT_EQ(crc32_join(crc(a), crc(b), b.size()), crc(a + b));
  EXPECT_EQ(crc32_join(0, crc(b), b.size()), crc(b));
  if constexpr (sizeof(z_off_t) >= 8) {
    for (const std::uint64_t n : {std::uint64_t{1} << 30, (std::uint64_t{3} << 30) + 5,
                                  std::uint64_t{1} << 40})
      EXPECT_EQ(crc32_join(crc(a), crc(b), n),
                static_cast<std::uint32_t>(crc32_combine(crc(a), crc(b), static_cast<z_off_t>(n))))
          << n;
  }
}

TEST(XlsxPieces, damage_is_found_and_a_wrong_index_is_ignored) {
  TempDir dir;
  const std::size_t rows = 40000;
  std::vector<float> cells(rows * 3);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>(i % 1000) / 3.0f;
  save_table_xlsx(FeatureTable::from_matrix(cells, rows, {1, 2, 3}), dir / "a.xlsx");
  const std::string good = read_text(dir / "a.xlsx");
  const std::size_t sheet_end = good.find("PK\x03\x04", 100);  // the next entry after the sheet
  ASSERT_NE(sheet_end, std::string::npos);
  for (const double where : {0.3, 0.5, 0.9}) {
    std::string bad = good;
    bad[static_cast<std::size_t>(static_cast<double>(sheet_end) * where)] ^= 0x10;
    std::ofstream(dir / "bad.xlsx", std::ios::binary | std::ios::trunc) << bad;
    EXPECT_THAT([&] { load_table_xlsx(dir / "bad.xlsx"); },
                testing::ThrowsMessage<Error>(HasSubstr("bad.xlsx"))) << where;
  }
  // The index's first group said one byte longer: its sizes no longer add up to the entry's.
  std::string wrong = good;
  const std::string name = "xl/worksheets/sheet1.xml";
  const std::size_t record_name = good.rfind(name);  // in the central record, the last one
  const std::size_t index = good.find("\x4B\x6B", record_name + name.size());
  ASSERT_NE(index, std::string::npos);
  // A checksum that does not match the pieces' text.
  std::string bad_crc = good;
  bad_crc[record_name - 46 + 16] ^= 0x01;
  std::ofstream(dir / "crc.xlsx", std::ios::binary | std::ios::trunc) << bad_crc;
  EXPECT_THAT([&] { load_table_xlsx(dir / "crc.xlsx"); },
              testing::ThrowsMessage<Error>(HasSubstr("crc.xlsx: the worksheet xl/worksheets/sheet1.xml is "
                                                      "damaged (its checksum does not match)")));
  ++wrong[index + 8];
  std::ofstream(dir / "wrong.xlsx", std::ios::binary | std::ios::trunc) << wrong;
  const FeatureTable t = load_table_xlsx(dir / "wrong.xlsx");
  ASSERT_EQ(t.row_count(), rows);
  EXPECT_EQ(std::get<double>(t.cell(rows - 1, 2)), static_cast<double>(cells.back()));
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// Rows in the plain form are scanned without expat; every other form goes to expat. Both must
// read the same cell.
TEST(XlsxRead, every_form_of_a_cell_reads_the_same) {
  struct Form {
    const char* cell;  // the second cell of row 2
    const char* text;  // what it reads as; empty: the sheet is damaged
  };
  const Form forms[] = {
      {"<c t=\"inlineStr\"><is><t>a&amp;b&#233;&#x41;&lt;&gt;&quot;&apos;</t></is></c>", "a&b\xC3\xA9" "A<>\"'"},
      {"<c t='inlineStr' ><is ><t xml:space=\"preserve\"> v </t></is></c >", " v "},
      {"<c t=\"inlineStr\"><!-- a comment --><is><t>v</t></is></c>", "v"},
      {"<c t=\"inlineStr\"><is><t><![CDATA[<v>]]></t></is></c>", "<v>"},
      {"<c t=\"inlineStr\"><is><t>a\r\nb\rc</t></is></c>", "a\nb\nc"},
      {"<c t=\"inlineStr\"><is><t>a&#13;b</t></is></c>", "a\rb"},
      {"<c t=\"inlineStr\"><is><r><t>x</t></r><rPh><t>no</t></rPh><r><t>y</t></r></is></c>", "xy"},
      {"<c t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>", "ab"},
      {"<c t=\"b\"><v>1</v></c>", "TRUE"},
      {"<c t=\"inlineStr\"><is><t>caf\xC3\xA9</t></is></c>", "caf\xC3\xA9"},
      {"<c t=\"inlineStr\"><is><t>v</t></is></v></c>", ""},
      {"<c t=\"inlineStr\"><is><t>caf\xC3</t></is></c>", ""},
      {"<c t=\"inlineStr\" t=\"n\"><is><t>v</t></is></c>", ""},
      {"<c t=\"inlineStr\"><is><t>a&nbsp;b</t></is></c>", ""},
  };
  TempDir dir;
  for (const Form& f : forms) {
    write_workbook(dir / "f.xlsx",
                   sheet_xml(std::string("<row><c t=\"inlineStr\"><is><t>Class</t></is></c><c><v>1</v></c>"
                                         "</row><row><c t=\"inlineStr\"><is><t>a</t></is></c>") +
                             f.cell + "</row>"));
    if (*f.text == '\0') {
      EXPECT_THAT([&] { load_table_xlsx(dir / "f.xlsx"); },
                  testing::ThrowsMessage<Error>(HasSubstr("is damaged"))) << f.cell;
      continue;
    }
    const FeatureTable t = load_table_xlsx(dir / "f.xlsx");
    ASSERT_EQ(t.row_count(), 1u) << f.cell;
    EXPECT_EQ(std::get<std::string>(t.cell(0, 1)), f.text) << f.cell;
  }
}

}  // namespace
}  // namespace kestrova
