// csv_write_test.cc: the CSV writer's byte-order-mark quoting, line endings, and failing outputs
// (an injected one that fails after N bytes, and a full device).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/files/table_files.h"
#include "table_sink.h"
#include "temp_dir.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing_support::TempDir;

#ifdef _WIN32
const std::string platform_line_end = "\r\n";
#else
const std::string platform_line_end = "\n";
#endif

// Binary mode keeps "\r\n" as two bytes on Windows, which the line ending checks depend on. The
// empty braces are the end-of-stream iterator. A file that cannot be opened reads as an empty
// string.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// U+FEFF in UTF-8. It is joined to other text with + because a hex escape takes in all hex digits
// that follow it: in "\xBFClass" the C would count as one.
const std::string bom = "\xEF\xBB\xBF";

TEST(CsvWrite, a_field_beginning_with_a_byte_order_mark_is_quoted) {
  TempDir dir;
  FeatureTable t = FeatureTable::from_matrix({}, 2, {});
  // The mark stands at the start of the label and the first cell but at the end of the second
  // cell, so the test covers both sides of the rule.
  t.insert_column(0, bom + "Class", {bom + "tumor", std::string("mid" + bom)});
  t.insert_column(1, std::string("n"), {bom, std::string("x")});
  save_table_csv(t, dir / "b.csv");
  const std::string nl = platform_line_end;
  // Three fields that begin with the mark are quoted, one of them the mark alone. "mid" plus the
  // mark stays bare, since there the mark is not at the start.
  EXPECT_EQ(read_bytes(dir / "b.csv"), "\"" + bom + "Class\",n" + nl + "\"" + bom + "tumor\",\"" +
                                           bom + "\"" + nl + "mid" + bom + ",x" + nl);
  // Read back, the header keeps its first label whole: no mark was dropped.
  const FeatureTable back = load_table_csv(dir / "b.csv");
  // ASSERT rather than EXPECT, because the lines below index into the columns.
  ASSERT_EQ(back.column_count(), 2u);
  EXPECT_EQ(std::get<std::string>(back.labels()[0]), bom + "Class");
  ASSERT_EQ(back.row_count(), 2u);
  EXPECT_EQ(std::get<std::string>(back.cell(0, 0)), bom + "tumor");
  EXPECT_EQ(std::get<std::string>(back.cell(0, 1)), bom);
}

TEST(CsvWrite, every_record_ends_with_the_platform_line_ending) {
  TempDir dir;
  const std::vector<Spectrum> two = {
      {NumericArray(std::vector<double>{1.0}), NumericArray(std::vector<float>{2.0f}), {}},
      {NumericArray(std::vector<double>{1.9}), NumericArray(std::vector<float>{3.0f}), {}}};
  // Bins of 0.5 from 1 to 2 have the centres 1.25 and 1.75. The position 1.0 falls in the first
  // and 1.9 in the second, so each row has one 0.0.
  FeatureTable t = matrix_class_binned(two, "a\nb", 0.5, 1, 2);  // a line break inside a field
  save_table_csv(t, dir / "e.csv");
  const std::string text = read_bytes(dir / "e.csv");
  const std::string nl = platform_line_end;
  // The break inside the quoted field stays a bare "\n" on every platform; only the ends of
  // records follow platform_line_end.
  EXPECT_EQ(text, "Class,1.25,1.75" + nl + "\"a\nb\",2.0,0.0" + nl + "\"a\nb\",0.0,3.0" + nl);
}

// An output that takes `limit` bytes and then fails as a full disk does, after writing what
// still fitted; the bytes go on to the real file underneath.
class FailAfter final : public ByteOutput {
 public:
  FailAfter(std::unique_ptr<ByteOutput> inner, std::size_t limit, bool fail_close)
      : inner_(std::move(inner)), left_(limit), fail_close_(fail_close) {}
  std::error_code write(const char* data, std::size_t size) override {
    // With 10 bytes left, a write of 8 succeeds and leaves 2; the next write of 8 passes 2 on and
    // reports a full device. A write that exactly uses up the limit still succeeds.
    const std::size_t n = std::min(size, left_);
    if (const std::error_code e = inner_->write(data, n)) return e;
    left_ -= n;
    if (n < size) return std::make_error_code(std::errc::no_space_on_device);
    return {};
  }
  std::error_code close() override {
    // The inner output is closed even when a failure is to be reported, so the real file is not
    // left open under the simulated error.
    const std::error_code e = inner_->close();
    if (fail_close_) return std::make_error_code(std::errc::io_error);
    return e;
  }

 private:
  std::unique_ptr<ByteOutput> inner_;
  std::size_t left_;
  bool fail_close_;
};

struct FailCase {
  const char* name;
  std::size_t limit_bytes;  // how many bytes are taken; SIZE_MAX: all
  bool from_the_end;        // limit_bytes counts back from the complete file's size
  bool fail_close;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class CsvWriteFailure : public testing::TestWithParam<FailCase> {};

// A write that fails anywhere leaves the old file byte for byte and no temporary file, and says
// why in one line that names the file.
TEST_P(CsvWriteFailure, leaves_the_old_file_and_no_temporary) {
  const FailCase& c = GetParam();
  TempDir dir;
  const std::string old = "Class" + platform_line_end + "old" + platform_line_end;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // old file before the sink starts.
  std::ofstream(dir / "a.csv", std::ios::binary) << old;
  // Two blocks of 600 rows, 4.8 MB of text: several block writes each.
  const FeatureTable rows = matrix_class_binned(std::vector<Spectrum>(600), "a", 0.1, 100, 200);
  // The table goes through the same sink twice, so a limit can fall after the first block. When a
  // call throws, unwinding destroys the sink before the folder is examined.
  auto write_twice = [&rows](const std::filesystem::path& path, const OpenOutput& open) {
    const auto sink = make_csv_sink(path, rows, open);
    sink->write_rows(rows);
    sink->write_rows(rows);
    sink->finish();
  };
  std::size_t limit = c.limit_bytes;
  // The complete size is measured with a real run. With limit_bytes 1 the limit becomes size - 1,
  // so only the last byte is refused. whole.csv must go again, because the test ends by expecting
  // a.csv alone in the folder.
  if (c.from_the_end) {
    write_twice(dir / "whole.csv", open_file_output);
    limit = std::filesystem::file_size(dir / "whole.csv") - limit;
    std::filesystem::remove(dir / "whole.csv");
  }
  const OpenOutput failing = [&c, limit](const std::filesystem::path& p, std::error_code& error) {
    std::unique_ptr<ByteOutput> file = open_file_output(p, error);
    // A null file is passed on as null, with error as open_file_output left it, rather than being
    // wrapped.
    return file ? std::make_unique<FailAfter>(std::move(file), limit, c.fail_close) : nullptr;
  };
  // Stays empty if nothing is thrown, and then the comparison below fails.
  std::string message;
  try {
    write_twice(dir / "a.csv", failing);
  } catch (const Error& e) {
    message = e.what();
  }
  // The text for an error code differs between platforms, so it is built from the same codes that
  // FailAfter returns.
  const std::string reason = std::make_error_code(c.fail_close ? std::errc::io_error
                                                               : std::errc::no_space_on_device)
                                 .message();
  EXPECT_EQ(message, "cannot write " + path_to_utf8(dir / "a.csv") + ": " + reason);
  EXPECT_EQ(read_bytes(dir / "a.csv"), old);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(path_to_utf8(e.path().filename()));
  // Listing the folder finds a leftover temporary file whatever its name is.
  EXPECT_EQ(names, std::vector<std::string>{"a.csv"});
}

// 3u << 20 is 3,145,728 bytes, which lies past the middle of the 4.8 MB of text. SIZE_MAX is not
// reached, so in on_close each write succeeds and only close() reports an error.
INSTANTIATE_TEST_SUITE_P(
    all, CsvWriteFailure,
    testing::Values(FailCase{"in_the_header", 10, false, false},
                    FailCase{"in_the_first_block", 20000, false, false},
                    FailCase{"in_a_later_block", 3u << 20, false, false},
                    FailCase{"at_the_last_byte", 1, true, false},
                    FailCase{"on_close", SIZE_MAX, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsvWrite, a_full_device_says_so) {
  // On Linux, writes to this device fail with "no space left"; systems without it skip the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempDir dir;
  // The path the sink asks for is ignored and the device opened instead. The expected message
  // still names a.csv, so the sink must report its target and not what was opened.
  const OpenOutput full = [](const std::filesystem::path&, std::error_code& error) {
    return open_file_output("/dev/full", error);
  };
  const FeatureTable rows = matrix_class_binned(std::vector<Spectrum>(50), "a", 0.1, 100, 200);
  EXPECT_THAT(
      [&] {
        const auto sink = make_csv_sink(dir / "a.csv", rows, full);
        sink->write_rows(rows);
        sink->finish();
      },
      testing::ThrowsMessage<Error>(
          testing::StrEq("cannot write " + path_to_utf8(dir / "a.csv") + ": No space left on device")));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.csv"));
}

TEST(CsvWrite, a_folder_that_does_not_exist_says_so) {
  TempDir dir;
  // Here the message begins with "cannot create", not "cannot write": the failure comes before
  // there is an output to write to. The missing parent folder is not made on the way.
  EXPECT_THAT([&] { save_table_csv(FeatureTable::from_matrix({}, 0, {}), dir / "none" / "a.csv"); },
              testing::ThrowsMessage<Error>(testing::StrEq(
                  "cannot create " + path_to_utf8(dir / "none" / "a.csv") + ": " +
                  std::make_error_code(std::errc::no_such_file_or_directory).message())));
}

}  // namespace
}  // namespace kestrova
