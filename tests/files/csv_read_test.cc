// csv_read_test.cc: the CSV reader's record ends, pipes, faults far into a file, typing across
// chunks and refusals of inputs too large for memory.
#include "kestrova/files/table_files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "column_typing.h"
#include "kestrova/core/error.h"
#include "temp_dir.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing_support::TempDir;

void write_text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Every cell as text: missing "<>", integers "i:", reals "r:", texts "t:".
std::vector<std::vector<std::string>> cells_of(const FeatureTable& t) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> head;
  for (const Label& l : t.labels()) head.push_back(std::get<std::string>(l));
  out.push_back(head);
  for (std::size_t r = 0; r < t.row_count(); ++r) {
    std::vector<std::string> row;
    for (std::size_t c = 0; c < t.column_count(); ++c) {
      const Cell cell = t.cell(r, c);
      if (is_missing(cell)) row.push_back("<>");
      else if (const auto* i = std::get_if<std::int64_t>(&cell)) row.push_back("i:" + std::to_string(*i));
      else if (const auto* d = std::get_if<double>(&cell)) row.push_back("r:" + std::to_string(*d));
      else row.push_back("t:" + std::get<std::string>(cell));
    }
    out.push_back(row);
  }
  return out;
}

// ---- Record ends ----

struct Endings {
  const char* name;
  const char* end;  // the line end the file uses
};
void PrintTo(const Endings& c, std::ostream* os) { *os << c.name; }
class CsvLineEnds : public testing::TestWithParam<Endings> {};

// The same records with any of the three line ends give the same table; blank lines and a line
// end inside quotes (kept as written) included, the last record with or without its end.
TEST_P(CsvLineEnds, give_the_same_table) {
  const std::string n = GetParam().end;
  TempDir dir;
  for (const bool last_end : {true, false}) {
    const std::string text = "\xEF\xBB\xBF" "name,n,x" + n + "a,1,0.5" + n + n + "\"b" + n +
                             "c\",2,1.5" + n + "d,3," + (last_end ? n : "");
    write_text(dir / "t.csv", text);
    const FeatureTable t = load_table_csv(dir / "t.csv");
    const std::vector<std::vector<std::string>> expected = {
        {"name", "n", "x"},
        {"t:a", "i:1", "r:0.500000"},
        {"t:b" + n + "c", "i:2", "r:1.500000"},
        {"t:d", "i:3", "<>"}};
    EXPECT_EQ(cells_of(t), expected) << "last record ended: " << last_end;
  }
}

INSTANTIATE_TEST_SUITE_P(all, CsvLineEnds,
                         testing::Values(Endings{"lf", "\n"}, Endings{"crlf", "\r\n"},
                                         Endings{"cr", "\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CsvRead, carriage_returns_in_texts_survive_a_round_trip) {
  TempDir dir;
  FeatureTable t = FeatureTable::from_matrix({}, 4, {});
  t.insert_column(0, std::string("Class"),
                  {std::string("a\rb"), std::string("c\r\nd"), std::string("\r"),
                   std::string("e\n\rf")});
  t.insert_column(1, std::string("v"), {1.5, 2.5, 3.5, 4.5});
  save_table_csv(t, dir / "cr.csv");
  const FeatureTable back = load_table_csv(dir / "cr.csv");
  EXPECT_EQ(cells_of(back), cells_of(t));
}

// Quoted texts full of line ends, quotes and commas, their records from a tenth of a parsing
// range to two ranges long, over more than one chunk: a record end inside quotes must never
// be taken for one, wherever the ranges and chunks are cut.
TEST(CsvRead, long_quoted_records_across_ranges_and_chunks) {
  TempDir dir;
  const std::size_t rows = 86;
  std::vector<std::string> texts;
  std::vector<double> values;
  for (std::size_t r = 0; r < rows; ++r) {
    std::string s;
    const std::size_t size = (60u << 10) + r * (12u << 10);
    while (s.size() < size) s += (s.size() / 997) % 3 == 0 ? "ab\n\"c,\"\r\n" : "xyz,\nq";
    texts.push_back(std::move(s));
    values.push_back(static_cast<double>(r) + 0.5);
  }
  FeatureTable t = FeatureTable::from_matrix({}, rows, {});
  t.insert_column(0, std::string("Class"), ColumnData::text(texts));
  t.insert_column(1, std::string("v"), ColumnData::f64(values));
  save_table_csv(t, dir / "long.csv");
  ASSERT_GT(std::filesystem::file_size(dir / "long.csv"), std::uintmax_t{40} << 20);
  const FeatureTable back = load_table_csv(dir / "long.csv");
  ASSERT_EQ(back.row_count(), rows);
  for (std::size_t r = 0; r < rows; ++r) {
    EXPECT_EQ(back.cell(r, 0), Cell(texts[r])) << "row " << r;
    EXPECT_EQ(back.cell(r, 1), Cell(values[r])) << "row " << r;
  }
}

// ---- Faults name their line ----

struct BadText {
  const char* name;
  bool far;  // after tens of MiB of good records
  std::string tail;
  std::string message;  // "@" stands for the line after the good records
};
void PrintTo(const BadText& c, std::ostream* os) { *os << c.name; }
class CsvFaultLines : public testing::TestWithParam<BadText> {};

// Records that fill more than one chunk of reading (tens of MiB).
std::string many_records(std::size_t bytes) {
  std::string s = "a,b\n";
  while (s.size() < bytes) s += "1234567,0.25\n";
  return s;
}

TEST_P(CsvFaultLines, name_the_line) {
  TempDir dir;
  const std::string good = GetParam().far ? many_records(40u << 20) : "";
  write_text(dir / "bad.csv", good + GetParam().tail);
  std::string message = GetParam().message;
  if (const auto at = message.find('@'); at != std::string::npos)
    message.replace(at, 1, std::to_string(std::count(good.begin(), good.end(), '\n') + 1));
  EXPECT_THAT([&] { load_table_csv(dir / "bad.csv"); },
              testing::ThrowsMessage<Error>(
                  testing::AllOf(HasSubstr("bad.csv"), HasSubstr(message))));
}

INSTANTIATE_TEST_SUITE_P(
    all, CsvFaultLines,
    testing::Values(
        BadText{"short_after_cr", false, "a,b\r1,2\r3\r", "line 3 has 1 fields, the header 2"},
        BadText{"long_after_crlf", false, "a,b\r\n1,2\r\n\r\n3,4,5\r\n",
                "line 4 has more than the header's 2 fields"},
        BadText{"quote_after_quoted_lines", false, "a\n\"x\ny\"\n\"open\nmore\n",
                "the quote opened on line 4 is never closed"},
        BadText{"utf8_after_quoted_cr", false, "a,b\r\"1\r2\",3\r4,\xC3\x28\r",
                "line 4 is not valid UTF-8"},
        BadText{"overlong_utf8", false, "a\n\xC0\xAF\n", "line 2 is not valid UTF-8"},
        BadText{"far_short_record", true, "7\n", "line @ has 1 fields, the header 2"},
        BadText{"far_open_quote", true, "\"7,\n8\n", "the quote opened on line @ is never closed"},
        BadText{"far_invalid_utf8", true, "\xFF,1\n", "line @ is not valid UTF-8"},
        BadText{"far_text_after_quote", true, "\"7\"x,1\n",
                "line @: unexpected text after a closing quote"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Typing decided over the whole file ----

// Numbers written in every spelling, then, after tens of MiB, one text: every cell comes back as
// written, though the reader had long stored them as numbers.
TEST(CsvRead, a_late_text_keeps_every_cell_as_written) {
  const std::vector<std::string> spellings = {
      "7",  " 7", "+3", "-0", "007", "1.50", "0.1", "1e5", "1E-05", "-0.0", ".5", "5.",
      "12345678901234567", "9007199254740993", "0.30000000000000004", "inf", "-inf", "3.0",
      "", "2.5e+16", "123456.789"};
  TempDir dir;
  std::string text = "w,t\n";
  std::size_t rows = 0;
  while (text.size() < (40u << 20)) {
    text += spellings[rows % spellings.size()] + ",x" + spellings[rows % spellings.size()] + "\n";
    ++rows;
  }
  write_text(dir / "numbers.csv", text);
  const FeatureTable numbers = load_table_csv(dir / "numbers.csv");
  ASSERT_EQ(numbers.row_count(), rows);
  EXPECT_EQ(numbers.column(0).data->kind(), ColumnKind::f64);
  EXPECT_EQ(std::get<double>(numbers.cell(13, 0)), 9007199254740992.0);
  EXPECT_EQ(std::get<double>(numbers.cell(2, 0)), 3.0);

  write_text(dir / "late.csv", text + "late,x\n");
  const FeatureTable late = load_table_csv(dir / "late.csv");
  ASSERT_EQ(late.row_count(), rows + 1);
  for (std::size_t r = 0; r < rows; r += 997) {
    const std::string& s = spellings[r % spellings.size()];
    if (s.empty()) {
      EXPECT_TRUE(is_missing(late.cell(r, 0))) << r;
    } else {
      EXPECT_EQ(std::get<std::string>(late.cell(r, 0)), s) << r;
    }
    EXPECT_EQ(std::get<std::string>(late.cell(r, 1)), "x" + s) << r;
  }
  for (std::size_t r = 0; r < spellings.size(); ++r) {
    if (spellings[r].empty()) continue;
    EXPECT_EQ(std::get<std::string>(late.cell(r, 0)), spellings[r]);
  }
  EXPECT_EQ(std::get<std::string>(late.cell(rows, 0)), "late");
}

// Whole numbers stay integers over many chunks; one gap anywhere makes them reals.
TEST(CsvRead, integers_over_many_chunks) {
  TempDir dir;
  std::string text = "n\n";
  std::int64_t k = -5;
  while (text.size() < (40u << 20)) text += std::to_string(k++ * 1000003) + "\n";
  write_text(dir / "ints.csv", text);
  const FeatureTable ints = load_table_csv(dir / "ints.csv");
  ASSERT_EQ(ints.column(0).data->kind(), ColumnKind::i64);
  EXPECT_EQ(std::get<std::int64_t>(ints.cell(0, 0)), -5000015);
  EXPECT_EQ(std::get<std::int64_t>(ints.cell(ints.row_count() - 1, 0)), (k - 1) * 1000003);
  write_text(dir / "gap.csv", text + "\n\"\"\n");
  const FeatureTable gap = load_table_csv(dir / "gap.csv");
  ASSERT_EQ(gap.column(0).data->kind(), ColumnKind::f64);
  EXPECT_EQ(gap.row_count(), ints.row_count() + 1);
  EXPECT_EQ(std::get<double>(gap.cell(gap.row_count() - 2, 0)),
            static_cast<double>((k - 1) * 1000003));
  EXPECT_TRUE(is_missing(gap.cell(gap.row_count() - 1, 0)));
}

// Rows far shorter after the first chunk than in it: the room made for the rows that chunk
// foretells runs out, and every cell read before is kept when more is made.
TEST(CsvRead, short_rows_after_long_ones_keep_every_cell) {
  TempDir dir;
  std::string text = "a,b\n";
  std::size_t long_rows = 0, short_rows = 0;
  while (text.size() < (34u << 20)) {
    text += std::to_string(long_rows) + ".25,-987654321.5\n";
    ++long_rows;
  }
  while (text.size() < (44u << 20)) {
    text += std::to_string(short_rows % 10) + "," + std::to_string(short_rows % 7) + "\n";
    ++short_rows;
  }
  write_text(dir / "t.csv", text);
  const FeatureTable t = load_table_csv(dir / "t.csv");
  ASSERT_EQ(t.row_count(), long_rows + short_rows);
  ASSERT_EQ(t.column(0).data->kind(), ColumnKind::f64);
  for (std::size_t r = 0; r < long_rows; r += 4999) {
    EXPECT_EQ(t.column(0).data->f64_at(r), static_cast<double>(r) + 0.25) << r;
    EXPECT_EQ(t.column(1).data->f64_at(r), -987654321.5) << r;
  }
  for (std::size_t r = 0; r < short_rows; r += 4999) {
    EXPECT_EQ(t.column(0).data->f64_at(long_rows + r), static_cast<double>(r % 10)) << r;
    EXPECT_EQ(t.column(1).data->f64_at(long_rows + r), static_cast<double>(r % 7)) << r;
  }
}

// The real columns of a table read share one block of cells: a column kept from the table
// keeps its cells when the table is gone.
TEST(CsvRead, a_column_outlives_its_table) {
  TempDir dir;
  std::string text = "a,b,c\n";
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + ".5,x,-" + std::to_string(i) + ".75\n";
  write_text(dir / "t.csv", text);
  std::shared_ptr<const ColumnData> kept;
  {
    const FeatureTable t = load_table_csv(dir / "t.csv");
    kept = t.without_column(std::string("a")).column(1).data;
  }
  // Another table of that size, which would take the memory of freed cells.
  for (char& c : text)
    if (c == '5') c = '6';
  write_text(dir / "u.csv", text);
  const FeatureTable other = load_table_csv(dir / "u.csv");
  ASSERT_EQ(kept->kind(), ColumnKind::f64);
  ASSERT_EQ(kept->size(), 50000u);
  for (std::size_t r = 0; r < kept->size(); r += 4999)
    EXPECT_EQ(kept->f64_at(r), -static_cast<double>(r) - 0.75) << r;
}

// A quote inside an unquoted field is a plain character; it must not mislead the reader about
// where records end, however far apart the quotes are.
TEST(CsvRead, quotes_inside_unquoted_fields_are_text) {
  TempDir dir;
  std::string text = "size,n\n";
  std::size_t rows = 0;
  while (text.size() < (40u << 20)) {
    text += (rows % 50000 == 0 ? std::string("5\" screw") : std::string("bolt")) + "," +
            std::to_string(rows) + "\n";
    ++rows;
  }
  write_text(dir / "q.csv", text);
  const FeatureTable t = load_table_csv(dir / "q.csv");
  ASSERT_EQ(t.row_count(), rows);
  EXPECT_EQ(std::get<std::string>(t.cell(50000, 0)), "5\" screw");
  EXPECT_EQ(std::get<std::int64_t>(t.cell(rows - 1, 1)), static_cast<std::int64_t>(rows - 1));
}

TEST(CsvRead, reports_progress_by_bytes) {
  TempDir dir;
  write_text(dir / "p.csv", many_records(70u << 20));
  std::vector<int> seen;
  load_table_csv(dir / "p.csv", [&](int p) { seen.push_back(p); });
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end()) << "called on change only";
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }));
  EXPECT_EQ(seen.back(), 100);
}

// ---- Inputs too large for memory ----

TEST(CsvRead, a_header_of_a_hundred_million_fields_says_what_it_needs) {
  TempDir dir;
  {
    std::ofstream out(dir / "wide.csv", std::ios::binary);
    const std::string block(1 << 20, ',');
    for (int i = 0; i < 100; ++i) out << block;
    out << "\n";
  }
  EXPECT_THAT([&] { load_table_csv(dir / "wide.csv"); },
              testing::ThrowsMessage<Error>(testing::AllOf(
                  HasSubstr("wide.csv"), HasSubstr("104857601 columns need"),
                  HasSubstr("of memory"))));
}

// ---- One typing rule for both readers ----

// A workbook reader hands typed_column the cells it parsed; a CSV reader reads the texts the
// CSV writer writes for those cells. Both give the same column, so the columns of a workbook and
// of the CSV of one table line up.
TEST(ColumnTyping, parsed_cells_and_their_csv_give_the_same_column) {
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    ColumnKind kind;
  };
  const Cell gap = MissingCell{};
  const std::vector<Case> cases = {
      {"whole_and_complete", {std::int64_t{1}, std::int64_t{-2}}, ColumnKind::i64},
      {"whole_with_a_gap", {std::int64_t{1}, gap}, ColumnKind::f64},
      {"whole_and_real", {std::int64_t{1}, 2.5}, ColumnKind::f64},
      {"numbers_and_a_text", {std::int64_t{1}, 2.0, std::string("a"), gap}, ColumnKind::text},
      {"nothing_present", {gap, gap}, ColumnKind::f64},
      {"texts_that_spell_numbers", {std::string("1"), std::string("x")}, ColumnKind::text},
      {"large_whole", {std::int64_t{9007199254740993}, 0.5}, ColumnKind::f64},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<const ColumnData> typed = typed_column(c.cells);
    EXPECT_EQ(typed->kind(), c.kind) << c.name;

    TempDir dir;
    FeatureTable t = FeatureTable::from_matrix({}, c.cells.size(), {});
    t.insert_column(0, std::string("v"), ColumnData::mixed(c.cells));
    save_table_csv(t, dir / "v.csv");
    const FeatureTable back = load_table_csv(dir / "v.csv");
    ASSERT_EQ(back.row_count(), c.cells.size()) << c.name;
    EXPECT_EQ(back.column(0).data->kind(), c.kind) << c.name;
    for (std::size_t r = 0; r < c.cells.size(); ++r) {
      const Cell a = typed->cell(r), b = back.cell(r, 0);
      EXPECT_EQ(a.index(), b.index()) << c.name << " row " << r;
      EXPECT_TRUE(is_missing(a) ? is_missing(b) : cells_equal(a, b)) << c.name << " row " << r;
    }
  }
}

// ---- Pipes: the file is read once ----

#ifndef _WIN32
// Writes `first` into the pipe for the one reader that opens it; then, should anyone open the
// pipe again once that reader has closed it, writes `second` there.
void feed_pipe(const std::filesystem::path& fifo, const std::string& first,
               const std::string& second) {
  const int fd = open(fifo.c_str(), O_WRONLY);
  if (fd < 0) return;
  for (std::size_t at = 0; at < first.size();) {
    const ssize_t n = write(fd, first.data() + at, first.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(fd);
  // Opening for writing without blocking succeeds only while a reader holds the pipe open.
  auto reader_present = [&] {
    const int probe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (probe < 0) return -1;
    return probe;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int probe; (probe = reader_present()) >= 0 && std::chrono::steady_clock::now() < give_up;) {
    close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    if (const int again = reader_present(); again >= 0) {
      [[maybe_unused]] const ssize_t n = write(again, second.data(), second.size());
      close(again);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(CsvPipe, a_named_pipe_is_read_once) {
  struct Case {
    const char* name;
    std::string first, second;
  };
  const std::string big = many_records(40u << 20);
  const Case cases[] = {
      {"small", "a,b\r1,2\r3,4\r", "a,b,c\n1,2,3\n"},
      {"many_chunks", big, "a\n" + std::string(1 << 20, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto fifo = dir / "in.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer(feed_pipe, fifo, c.first, c.second);
    auto read = std::async(std::launch::async, [&] { return load_table_csv(fifo); });
    const bool done = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    writer.join();
    ASSERT_TRUE(done) << c.name << ": the reader did not finish";
    write_text(dir / "same.csv", c.first);
    EXPECT_EQ(cells_of(read.get()), cells_of(load_table_csv(dir / "same.csv"))) << c.name;
  }
}
#else
// Named pipes as POSIX makes them do not exist on Windows; the reader opens its file once there
// too, which the tests of faults far into a file exercise.
#endif

}  // namespace
}  // namespace kestrova
