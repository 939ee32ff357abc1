// imzml_writer_test.cc: what the writer writes, the reader reads back, in every variant.
#include "kestrova/imzml/imzml_writer.h"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/error.h"
#include "kestrova/imzml/imzml_reader.h"
#include "sha1.h"
#include "temp_dir.h"

namespace kestrova {
namespace {

using testing_support::TempDir;

// Opened in binary mode so that no line ending is translated; digests are taken over exactly these
// bytes. A file that cannot be opened gives an empty string, not an error.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The digest comes out in lower-case hex, which is how the expected texts below are written.
std::string sha1_of(const std::string& bytes) {
  Sha1 h;
  h.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return h.hex_digest();
}

// Covers an empty input, a short one and one of 1,000,000 bytes. The last is exactly 15,625 blocks
// of 64 bytes, so its padding needs a block of its own.
TEST(Sha1, known_digests) {
  EXPECT_EQ(sha1_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_of(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // The standard's example run records the SHA-1 of its .ibd.
  const std::string ibd = file_text(KESTROVA_FIXTURES "/imzml/Example_Processed.ibd");
  const std::string xml = file_text(KESTROVA_FIXTURES "/imzml/Example_Processed.imzML");
  const std::string recorded = "name=\"ibd SHA-1\" value=\"";
  const auto at = xml.find(recorded);
  // Has to stop the test: adding to npos would wrap around and cut the digest from the wrong
  // place.
  ASSERT_NE(at, std::string::npos);
  std::string expected = xml.substr(at + recorded.size(), 40);
  // The file may record the digest in capitals. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(sha1_of(ibd), expected);
}

struct WriterCase {
  const char* name;
  StorageMode mode;
  DataType mz_type, intensity_type;
  bool zlib;
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class WriterRoundTrip : public testing::TestWithParam<WriterCase> {};

// Writes six spectra, reads them back and compares each value after rounding it to the stored
// type, then compares the digest in the XML with one taken from the .ibd on disk.
TEST_P(WriterRoundTrip, reader_reads_back_all_it_writes) {
  const WriterCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "run.imzML";
  std::vector<std::vector<double>> mzs, ins;
  {
    ImzmlWriterOptions o{c.mode, c.mz_type, c.intensity_type, c.zlib, std::nullopt};
    ImzmlWriter w(path, o);
    for (int i = 0; i < 6; ++i) {
      std::vector<double> mz, in;
      // Processed spectra grow from 5 to 10 values. Continuous ones all keep the same 5 m/z
      // values, as they share one array.
      for (int k = 0; k < 5 + (c.mode == StorageMode::processed ? i : 0); ++k) {
        // Has more digits than a 32-bit float can hold, so a value stored in the wrong width is
        // noticed.
        mz.push_back(600.123456789 + k * 0.7);
        in.push_back(i * 1.5 + k / 3.0);
      }
      w.add_spectrum(mz, in, Pixel{i % 3 + 1, i / 3 + 1, i == 4 ? 2 : 1});
      mzs.push_back(mz);
      ins.push_back(in);
    }
    // Nothing appears under the final names without this call, as the last test shows.
    w.finish();
  }
  ImzmlReader r = ImzmlReader::open(path);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r.mode(), c.mode);
  EXPECT_FALSE(r.uuid_warning().has_value());
  for (std::size_t i = 0; i < 6; ++i) {
    Spectrum s = r.spectrum(i);
    ASSERT_EQ(s.mzs.size(), mzs[i].size());
    for (std::size_t k = 0; k < mzs[i].size(); ++k) {
      // Storing as f32 rounds to the nearest float, so the expected value is rounded alike.
      const double mz = c.mz_type == DataType::f32 ? static_cast<float>(mzs[i][k]) : mzs[i][k];
      const double in = c.intensity_type == DataType::f32 ? static_cast<float>(ins[i][k]) : ins[i][k];
      EXPECT_EQ(s.mzs.at(k), mz);
      EXPECT_EQ(s.intensities.at(k), in);
    }
    EXPECT_EQ(s.pixel, (Pixel{static_cast<std::int64_t>(i % 3 + 1),
                              static_cast<std::int64_t>(i / 3 + 1), i == 4 ? 2 : 1}));
  }
  EXPECT_EQ(r.location(0).mzs.compression, c.zlib ? Compression::zlib : Compression::none);
  const std::string xml = file_text(path);
  // The digest must cover every byte of the finished .ibd.
  EXPECT_THAT(xml, testing::HasSubstr("value=\"" + sha1_of(file_text(dir / "run.ibd")) + "\""));
}

INSTANTIATE_TEST_SUITE_P(
    variants, WriterRoundTrip,
    testing::Values(
        WriterCase{"processed_f64_f32", StorageMode::processed, DataType::f64, DataType::f32, false},
        WriterCase{"processed_f32_f64_zlib", StorageMode::processed, DataType::f32, DataType::f64, true},
        WriterCase{"continuous_f32_f32", StorageMode::continuous, DataType::f32, DataType::f32, false},
        WriterCase{"continuous_f64_f64_zlib", StorageMode::continuous, DataType::f64, DataType::f64, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer destroyed without finish() must leave the folder as it found it.
TEST(ImzmlWriter, unfinished_writer_leaves_nothing_and_keeps_an_old_run) {
  TempDir dir;
  const auto path = dir / "run.imzML";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the writer starts.
  std::ofstream(path) << "old";
  {
    ImzmlWriter w(path, {});
    const double one[] = {1.0};
    w.add_spectrum(one, one, {});
    // One m/z value against no intensities: unequal lengths are refused.
    EXPECT_THROW(w.add_spectrum(std::span<const double>(one), std::span<const double>(), {}), Error);
  }
  EXPECT_EQ(file_text(path), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "run.ibd"));
  // The old file is the only entry allowed; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace kestrova
