// file_io_test.cc: files under non-ASCII, emoji, spaced and over-long names, written, read and
// replaced through the one opening function and the atomic replace, on every platform.
#include "kestrova/core/file_io.h"

#include <iterator>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "temp_dir.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing_support::TempDir;

// Writes real files in temporary folders and reads them back, to check that names survive the
// conversion from UTF-8 and that AtomicFile swaps content in whole or not at all. Replacing takes
// three steps in order: construct an AtomicFile for the target, write and close the file at its
// temporary_path(), then call commit(). Listing the folder afterwards shows whether a temporary
// file stayed behind. Most tests go through read_all() and write_all(), which report the system's
// reason when an open fails.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in = open_for_reading(p);
  EXPECT_TRUE(in) << path_to_utf8(p) << ": " << open_failure_reason();
  return {std::istreambuf_iterator<char>(in), {}};
}

// The ASSERTs end only this function, not the test that called it. The stream is closed before the
// last check, because buffered text may reach the disk only then, and a failed write shows up at
// that point.
void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out = open_for_writing(p);
  ASSERT_TRUE(out) << path_to_utf8(p) << ": " << open_failure_reason();
  out << text;
  out.close();
  ASSERT_TRUE(out);
}

// The folder's entries, as the system names them.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // The iterator gives entries in no fixed order, so exact list comparisons suit folders expected
  // to hold a single entry.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

struct NameCase {
  // Becomes part of the test's name through the generator at the end of the suite, so it may hold
  // only ASCII letters, digits and underscores.
  const char* name;
  const char* folder_utf8;
  const char* file_utf8;
  // The same names in the platform's own encoding, written out independently of the conversion
  // under test: UTF-16 on Windows, the UTF-8 bytes elsewhere.
  const wchar_t* folder_wide;
  const wchar_t* file_wide;
};
// GoogleTest finds this by its name and argument types and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class UnicodeNames : public testing::TestWithParam<NameCase> {};

TEST_P(UnicodeNames, write_read_and_replace) {
  const NameCase& c = GetParam();
  TempDir dir;
  const std::filesystem::path folder = dir.path() / path_from_utf8(c.folder_utf8);
  const std::filesystem::path file = folder / path_from_utf8(c.file_utf8);
  std::filesystem::create_directories(folder);
  write_all(file, "first\n");
  EXPECT_EQ(read_all(file), "first\n");

  // The system stores the name the user typed, letter for letter.
#ifdef _WIN32
  EXPECT_EQ(file.filename().native(), std::wstring(c.file_wide));
  EXPECT_EQ(folder.filename().native(), std::wstring(c.folder_wide));
  // Asks Windows directly with the handwritten wide names, so a conversion that was wrong in the
  // same way for writing and reading would still be caught.
  EXPECT_NE(GetFileAttributesW((std::wstring(dir.path().native()) + L"\\" + c.folder_wide + L"\\" +
                                c.file_wide).c_str()),
            INVALID_FILE_ATTRIBUTES);
#else
  EXPECT_EQ(file.filename().native(), std::string(c.file_utf8));
  EXPECT_EQ(folder.filename().native(), std::string(c.folder_utf8));
#endif
  EXPECT_EQ(path_to_utf8(file.filename()), c.file_utf8);
  EXPECT_THAT(entries(folder), testing::ElementsAre(path_from_utf8(c.file_utf8)));

  {
    // The block destroys the AtomicFile before the folder is listed, so the listing shows what
    // remains after both commit() and the destructor.
    AtomicFile replacement(file);
    write_all(replacement.temporary_path(), "second\n");
    replacement.commit();
  }
  EXPECT_EQ(read_all(file), "second\n");
  EXPECT_THAT(entries(folder), testing::ElementsAre(path_from_utf8(c.file_utf8)))
      << "the temporary file is gone after the replace";
}

// The emoji lie outside the basic plane: each takes four bytes in UTF-8 and a surrogate pair in
// UTF-16, which a conversion limited to single units would break. The double spaces show that runs
// of blanks are not collapsed.
INSTANTIATE_TEST_SUITE_P(
    names, UnicodeNames,
    testing::Values(
        NameCase{"umlauts_and_accent", "Läufe Müller", "Lauf é.imzML", L"L\u00e4ufe M\u00fcller",
                 L"Lauf \u00e9.imzML"},
        NameCase{"emoji_outside_the_bmp", "Proben 🧪", "Lauf 🔬 1.csv", L"Proben \U0001F9EA",
                 L"Lauf \U0001F52C 1.csv"},
        NameCase{"spaces_only", "two  spaces here", "a  b c.xlsx", L"two  spaces here",
                 L"a  b c.xlsx"},
        NameCase{"cjk_and_greek", "質量分析 μ", "スペクトル.csv", L"\u8cea\u91cf\u5206\u6790 \u03bc",
                 L"\u30b9\u30da\u30af\u30c8\u30eb.csv"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LongPaths, past_260_characters_write_read_replace) {
  TempDir dir;
  std::filesystem::path folder = dir.path();
  // Each folder name has 36 characters, far below the usual limit of 255 for one name, so only the
  // whole path is long. Six of them with separators add 222 characters.
  for (int i = 0; i < 6; ++i) folder /= path_from_utf8("Ordner mit langem Namen Nummer " + std::to_string(i) + " äöü");
  const std::filesystem::path file = folder / path_from_utf8("Lauf é.csv");
  // The file name and its separator add 11 more, 233 in all, so the base folder must supply the
  // rest. The check stops the test where the path would be too short to prove anything.
  ASSERT_GT(file.native().size(), 260u);
  std::filesystem::create_directories(folder);
  write_all(file, "first\n");
  EXPECT_EQ(read_all(file), "first\n");
  AtomicFile replacement(file);
  write_all(replacement.temporary_path(), "second\n");
  replacement.commit();
  EXPECT_EQ(read_all(file), "second\n");
}

TEST(OpenFailures, missing_file_gives_the_system_reason) {
  TempDir dir;
  std::ifstream in = open_for_reading(dir / "absent.csv");
  EXPECT_FALSE(in);
  // open_failure_reason() takes neither path nor stream, so it has to be asked right after the
  // failed open, before other file calls.
  EXPECT_THAT(open_failure_reason(), HasSubstr("No such file"));
}

TEST(TemporaryFolder, exists_and_is_writable) {
  const std::filesystem::path folder = temporary_folder();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  const std::filesystem::path probe = folder / path_from_utf8("kestrova-probe-é.txt");
  write_all(probe, "x");
  EXPECT_EQ(read_all(probe), "x");
  // This folder is the shared one, not a TempDir, so the probe is removed by hand.
  std::filesystem::remove(probe);
}

// ---- Atomic replace ----

TEST(AtomicReplace, temporary_file_says_what_it_is_and_whose) {
  TempDir dir;
  const AtomicFile file(dir / "a.csv");
  // The temporary file sits beside its target, so the rename in commit() stays within one folder.
  EXPECT_EQ(file.temporary_path().parent_path(), dir.path());
  const std::string name = path_to_utf8(file.temporary_path().filename());
  const std::string prefix = ".a.csv.kestrova-tmp-";
  // The name is the prefix plus six characters from 0-9 and a-z. The length is asserted first
  // because substr throws when it starts past the end.
  ASSERT_EQ(name.size(), prefix.size() + 6) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  for (char ch : name.substr(prefix.size()))
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')) << name;
  EXPECT_FALSE(std::filesystem::exists(file.temporary_path())) << "nothing is created yet";
}

TEST(AtomicReplace, failed_commit_leaves_target_and_no_temporary) {
  TempDir dir;
  // The target's place is taken by a folder that is not empty: no rename can replace it.
  std::filesystem::create_directories(dir / "t.csv" / "inside");
  {
    AtomicFile file(dir / "t.csv");
    write_all(file.temporary_path(), "new");
    EXPECT_THAT([&] { file.commit(); }, testing::ThrowsMessage<Error>(HasSubstr("cannot replace")));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "t.csv" / "inside"));
  // The listing holds only the blocked target, so the temporary file written above is gone after
  // the failed commit.
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre(std::filesystem::path("t.csv")));
}

#ifdef _WIN32
// Spreadsheet programs hold the workbook they show open without sharing. Such a target is not
// replaced, the message says why, and the temporary file goes.
TEST(AtomicReplace, target_open_in_another_program_is_refused) {
  TempDir dir;
  const std::filesystem::path target = dir.path() / path_from_utf8("Läufe a.xlsx");
  write_all(target, "old");
  // The share mode 0 denies every other open while the handle lives. write_all() has closed its
  // stream by now; an open one would make this call fail.
  HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  {
    AtomicFile file(target);
    write_all(file.temporary_path(), "new");
    EXPECT_THAT([&] { file.commit(); },
                testing::ThrowsMessage<Error>(testing::AllOf(
                    HasSubstr("cannot replace "), HasSubstr("a.xlsx: it is open in another program"))));
  }
  // The handle must be closed before reading back, since it would shut out this process as well.
  CloseHandle(holder);
  EXPECT_EQ(read_all(target), "old");
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre(target.filename()));
}
#endif

}  // namespace
}  // namespace kestrova
