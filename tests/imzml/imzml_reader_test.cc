// imzml_reader_test.cc: the standard's example runs, every storage variant, and broken runs.
#include "kestrova/imzml/imzml_reader.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "array_memory.h"
#include "imzml_fixture.h"
#include "kestrova/core/error.h"
#include "temp_dir.h"

namespace kestrova {
namespace {

using testing::HasSubstr;
using testing_support::FixtureRun;
using testing_support::grid_spectra;
using testing_support::replace_once;
using testing_support::TempDir;
using testing_support::write_run;

// KESTROVA_FIXTURES must expand to a string literal, since the path is formed by joining two
// adjacent literals at compile time.
const std::filesystem::path fixtures = KESTROVA_FIXTURES "/imzml";

// Widens each element to double through at(), so arrays stored as different types can be compared
// with a plain ==. A 64-bit integer above 2^53 could lose digits on the way, so the values used in
// these tests stay within that range.
std::vector<double> values(const NumericArray& a) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.at(i));
  return out;
}

TEST(ExampleRuns, continuous_and_processed_hold_the_same_spectra) {
  ImzmlReader continuous = ImzmlReader::open(fixtures / "Example_Continuous.imzML");
  ImzmlReader processed = ImzmlReader::open(fixtures / "Example_Processed.imzML");
  EXPECT_EQ(continuous.mode(), StorageMode::continuous);
  EXPECT_EQ(processed.mode(), StorageMode::processed);
  ASSERT_EQ(continuous.size(), 9u);
  ASSERT_EQ(processed.size(), 9u);
  EXPECT_FALSE(continuous.uuid_warning().has_value());
  EXPECT_FALSE(processed.uuid_warning().has_value());

  const std::vector<Pixel> pixels = continuous.pixels();
  // Index 5, for example, must be x = 5 % 3 + 1 = 3 and y = 5 / 3 + 1 = 2. Both runs have to list
  // their spectra in this same order for the comparison by index below to mean anything.
  for (std::size_t i = 0; i < 9; ++i) {
    // Row by row over the 3 x 3 grid, z absent and taken as 1.
    const Pixel expected{static_cast<std::int64_t>(i % 3 + 1), static_cast<std::int64_t>(i / 3 + 1), 1};
    EXPECT_EQ(pixels[i], expected) << i;
    EXPECT_EQ(processed.pixels()[i], expected) << i;
  }
  // Held across the whole loop, so that every m/z array is compared with one and the same array;
  // at i = 0 that is a second read of the same spectrum.
  Spectrum first = continuous.spectrum(0);
  for (std::size_t i = 0; i < 9; ++i) {
    Spectrum c = continuous.spectrum(i);
    Spectrum p = processed.spectrum(i);
    ASSERT_EQ(c.mzs.size(), 8399u);
    // Exact equality is right here: both runs store 32-bit floats, and widening a float to double
    // loses nothing.
    EXPECT_EQ(values(c.mzs), values(p.mzs)) << i;
    EXPECT_EQ(values(c.intensities), values(p.intensities)) << i;
    EXPECT_TRUE(c.mzs.shares_values_with(first.mzs)) << "continuous runs share one m/z array";
    // 8399 values make 33,596 bytes; an array widened to double in memory would report 67,192 and
    // fail.
    EXPECT_EQ(c.mzs.value_bytes(), 8399u * 4) << "32-bit arrays stay 4 bytes a value";
  }
  const RunSummary s = processed.summary();
  EXPECT_EQ(s.spectrum_count, 9u);
  EXPECT_EQ(s.mz_type, DataType::f32);
  EXPECT_EQ(s.intensity_type, DataType::f32);
  // The limits are written with two decimals, hence the tolerance of 0.01. Both are dereferenced
  // without a check, so the summary must hold a range for this run.
  EXPECT_NEAR(*s.mz_min, 100.08, 0.01);
  EXPECT_NEAR(*s.mz_max, 799.92, 0.01);
  EXPECT_EQ(s.pixel_max, (Pixel{3, 3, 1}));
}

// The run carries storage options only. The test fills in the spectra itself, so every variant is
// tried on the same data.
struct VariantCase {
  const char* name;
  FixtureRun run;
};
// GoogleTest finds this overload through the type's namespace and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class Variants : public testing::TestWithParam<VariantCase> {};

// Writes one set of spectra under the options of the case and compares what the reader returns
// with what those options can hold: integer and 32-bit m/z types change the values, so the
// expectation is converted in the same way before comparing.
TEST_P(Variants, read_back_what_was_written) {
  TempDir dir;
  // A copy, because the parameter is const and shared, while the spectra and one pixel are set per
  // test.
  FixtureRun run = GetParam().run;
  run.spectra = grid_spectra(5, 2, 7, 250.25, 0.5);
  // Only a variant with write_z set records this 4 in the file. In the others the reader has to
  // fall back to z = 1, which the last check in the loop tells apart.
  run.spectra[3].pixel.z = 4;
  const auto files = write_run(dir.path(), "run", run);
  ImzmlReader reader = ImzmlReader::open(files.imzml);
  ASSERT_EQ(reader.size(), 5u);
  EXPECT_EQ(reader.mode(), run.continuous ? StorageMode::continuous : StorageMode::processed);
  EXPECT_EQ(reader.location(0).mzs.type, run.mz_type);
  EXPECT_EQ(reader.location(0).intensities.type, run.intensity_type);
  for (std::size_t i = 0; i < 5; ++i) {
    Spectrum s = reader.spectrum(i);
    const auto& want = run.spectra[i];
    // Copies, so that the m/z values can be turned into what the file keeps without touching the
    // run that was written.
    std::vector<double> mz = want.mzs, in = want.intensities;
    // An integer type drops the fraction: a cast to int64 cuts toward zero, so 250.25 would be
    // expected back as 250.
    if (run.mz_type == DataType::i32 || run.mz_type == DataType::i64)
      for (double& v : mz) v = static_cast<double>(static_cast<std::int64_t>(v));
    // A 32-bit float keeps the nearest value it can hold, so the expectation takes the same trip
    // to float and back to double.
    if (run.mz_type == DataType::f32)
      for (double& v : mz) v = static_cast<float>(v);
    EXPECT_EQ(values(s.mzs), mz);
    // Intensities are compared without any conversion. The values from grid_spectra must therefore
    // be exact in each intensity type of the table, 32-bit integers and floats included; a
    // fraction would break the integer cases.
    EXPECT_EQ(values(s.intensities), in);
    EXPECT_EQ(s.pixel.x, want.pixel.x);
    EXPECT_EQ(s.pixel.z, run.write_z ? want.pixel.z : 1);
  }
  EXPECT_FALSE(reader.uuid_warning().has_value());
}

// Starts from the default options and applies one change, so each table entry shows only where it
// departs from the defaults. The run is returned by value and shares nothing with other cases.
FixtureRun variant(std::function<void(FixtureRun&)> change) {
  FixtureRun r;
  change(r);
  return r;
}

// The first case is the fixture's defaults. The lambda at the end makes the case name part of the
// test name, so names must be unique and hold only letters, digits and underscores, or GoogleTest
// rejects them.
INSTANTIATE_TEST_SUITE_P(
    all, Variants,
    testing::Values(
        VariantCase{"processed_f64_f32", {}},
        VariantCase{"continuous_f32_f32", variant([](FixtureRun& r) {
                      r.continuous = true;
                      r.mz_type = DataType::f32;
                    })},
        VariantCase{"processed_f32_f64_zlib", variant([](FixtureRun& r) {
                      r.mz_type = DataType::f32;
                      r.intensity_type = DataType::f64;
                      r.zlib = true;
                    })},
        VariantCase{"continuous_zlib", variant([](FixtureRun& r) {
                      r.continuous = true;
                      r.zlib = true;
                    })},
        VariantCase{"integer_arrays", variant([](FixtureRun& r) {
                      r.mz_type = DataType::i64;
                      r.intensity_type = DataType::i32;
                    })},
        VariantCase{"i64_intensities", variant([](FixtureRun& r) { r.intensity_type = DataType::i64; })},
        VariantCase{"types_on_each_array", variant([](FixtureRun& r) { r.types_in_groups = false; })},
        VariantCase{"exponent_offsets", variant([](FixtureRun& r) { r.exponent_offsets = true; })},
        VariantCase{"upper_case_ibd", variant([](FixtureRun& r) { r.ibd_extension = ".IBD"; })},
        VariantCase{"latin1_with_z", variant([](FixtureRun& r) {
                      r.encoding = "ISO-8859-1";
                      r.write_z = true;
                    })},
        VariantCase{"wrong_type_names", variant([](FixtureRun& r) { r.wrong_type_names = true; })}),
    [](const auto& info) { return std::string(info.param.name); });

// The two flags cover the combinations that matter under threads: an m/z array shared by all
// spectra or one for each, and bytes taken as they are or decompressed on every read.
struct ThreadedCase {
  const char* name;
  bool continuous;
  bool zlib;
};
void PrintTo(const ThreadedCase& c, std::ostream* os) { *os << c.name; }

class ThreadedReads : public testing::TestWithParam<ThreadedCase> {};

// Many threads reading at once, each in its own order and many times over, get the arrays one
// thread gets: no thread sees another's bytes or a half-read array.
TEST_P(ThreadedReads, give_the_arrays_one_thread_gives) {
  const ThreadedCase& c = GetParam();
  TempDir dir;
  FixtureRun run;
  run.continuous = c.continuous;
  // With zlib each read also has to decompress, so any working buffer shared between threads would
  // show up as wrong values.
  run.zlib = c.zlib;
  run.spectra = grid_spectra(96, 8, 300, 150.5, 0.25);
  if (!c.continuous)
    for (std::size_t i = 0; i < run.spectra.size(); ++i) {
      // Arrays of their own, and of different lengths, so a mix-up shows.
      auto& s = run.spectra[i];
      // Lengths run from 200 to 249 and then repeat: spectra 0 and 50 both get 200 values. Since
      // grid_spectra made longer arrays, this only cuts them and adds no zeros.
      s.mzs.resize(200 + i % 50);
      // Both arrays of a spectrum must stay equally long.
      s.intensities.resize(s.mzs.size());
      // Tells spectra of equal length apart: spectrum 50 is shifted by 0.05 against spectrum 0.
      for (double& mz : s.mzs) mz += static_cast<double>(i) * 0.001;
    }
  const auto files = write_run(dir.path(), "run", run);

  // The expected values come from a reader of their own, used by one thread. The reader under test
  // has thus returned no spectrum yet when the threads start, and its very first reads already
  // compete.
  ImzmlReader one = ImzmlReader::open(files.imzml);
  std::vector<std::vector<double>> want_mzs, want_intensities;
  for (std::size_t i = 0; i < one.size(); ++i) {
    const Spectrum s = one.spectrum(i);
    want_mzs.push_back(values(s.mzs));
    want_intensities.push_back(values(s.intensities));
  }

  // One object serves all threads with no lock around it; the test relies on spectrum() being
  // callable concurrently.
  ImzmlReader reader = ImzmlReader::open(files.imzml);
  const std::size_t n = reader.size();
  // 8 threads, 20 rounds and 96 spectra make 15,360 reads.
  constexpr std::size_t threads = 8, rounds = 20;
  // One list per thread, created before any thread starts. Each thread appends only to its own
  // list, so no lock is needed, and the outer vector never moves while they run.
  std::vector<std::vector<std::string>> wrong(threads);
  std::vector<std::thread> pool;
  // The thread number is captured by value because the loop goes on changing it. All else is
  // captured by reference and stays alive, since the threads are joined before the test returns.
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // An exception that leaves a thread's function ends the whole process through
      // std::terminate, so it is caught here and kept as text for the check after the join.
      try {
        // Thread t steps by 2t + 1. Thread 1 steps by 3 through 96 spectra and so meets only every
        // third one in a round. The start moves by 7 each round, which changes the remainder
        // modulo 3, so three rounds together reach all 96.
        for (std::size_t r = 0; r < rounds; ++r)
          for (std::size_t k = 0; k < n; ++k) {
            // Each thread walks the run with its own stride and start.
            const std::size_t i = (k * (2 * t + 1) + r * 7 + t) % n;
            const Spectrum s = reader.spectrum(i);
            // A mismatch is noted by index and the walk goes on, so the failure lists all the
            // spectra that went wrong and not just the first.
            if (values(s.mzs) != want_mzs[i] || values(s.intensities) != want_intensities[i])
              wrong[t].push_back("spectrum " + std::to_string(i));
          }
      } catch (const std::exception& e) {
        wrong[t].push_back(e.what());
      }
    });
  // Joining comes before the lists are looked at: until then a thread may still be appending to
  // its own.
  for (std::thread& th : pool) th.join();
  for (std::size_t t = 0; t < threads; ++t)
    EXPECT_THAT(wrong[t], testing::IsEmpty()) << "thread " << t;
  // The one-thread reader still reads after the others, and a continuous run still shares.
  if (c.continuous) {
    // Both spectra are temporaries that live until the end of the full expression, so the two
    // arrays exist side by side while they are compared.
    EXPECT_TRUE(reader.spectrum(0).mzs.shares_values_with(reader.spectrum(n - 1).mzs));
  }
}

// Sharing is checked for the two continuous cases only; the processed ones give each spectrum an
// m/z array of its own length or values.
INSTANTIATE_TEST_SUITE_P(
    all, ThreadedReads,
    testing::Values(ThreadedCase{"continuous", true, false}, ThreadedCase{"processed", false, false},
                    ThreadedCase{"processed_zlib", false, true},
                    ThreadedCase{"continuous_zlib", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, offsets_decide_sharing_whatever_the_mode_says) {
  // Labelled continuous, but every spectrum has its own m/z array.
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(3, 3, 4);
  // Only the middle spectrum differs, so the test can tell a reader that follows offsets from one
  // that hands out the first m/z array for all.
  run.spectra[1].mzs = {1, 2, 3, 4};
  // Swaps the storage term and its name in the XML text alone. The run is still written as
  // processed, so the offsets in the file contradict the label.
  run.edit_xml = [](std::string& x) { replace_once(x, "IMS:1000031\" name=\"processed", "IMS:1000030\" name=\"continuous"); };
  ImzmlReader reader = ImzmlReader::open(write_run(dir.path(), "r", run).imzml);
  EXPECT_EQ(reader.mode(), StorageMode::continuous);
  Spectrum a = reader.spectrum(0), b = reader.spectrum(1), c = reader.spectrum(2);
  EXPECT_EQ(values(b.mzs), (std::vector<double>{1, 2, 3, 4}));
  // Had the label decided, spectrum 1 would have received the m/z array of spectrum 0.
  EXPECT_FALSE(a.mzs.shares_values_with(b.mzs));
  EXPECT_EQ(values(c.mzs), values(a.mzs));
}

TEST(Reader, uuid_mismatch_loads_with_a_warning) {
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(1, 1, 2);
  // Changes the UUID on the .ibd side only, so it no longer agrees with the one in the XML. Such a
  // pair is still opened; the doubt is reported through uuid_warning() and not by throwing.
  run.ibd_uuid = "00112233445566778899aabbccddeeff";
  ImzmlReader reader = ImzmlReader::open(write_run(dir.path(), "r", run).imzml);
  ASSERT_TRUE(reader.uuid_warning().has_value());
  // Both UUIDs must appear, so that the user can find out which of the two files is the odd one.
  // They are matched in the forms the warning uses, one without dashes and one with them.
  EXPECT_THAT(*reader.uuid_warning(),
              testing::AllOf(HasSubstr("00112233445566778899aabbccddeeff"),
                             HasSubstr("554a27fa-79d2-4766-9a2c-862e6d78b1f3"),
                             HasSubstr("may not belong together")));
  // The warning must not stop the data from being read.
  EXPECT_EQ(reader.spectrum(0).mzs.size(), 2u);
}

// One way to spoil a run and the text it must lead to. The two flags default to false, so most
// entries need only the first three fields.
struct BrokenCase {
  const char* name;
  // Called once the spectra are in place and before anything is written, so it may set options,
  // change spectra or install an edit of the XML.
  std::function<void(FixtureRun&)> breakage;
  const char* message;  // expected in the failure text, besides the file's name
  // Decides whether open() alone is also required to throw.
  bool fails_on_read = false;  // at spectrum(), not at open()
  // Cannot be done by the breakage function, because the .ibd exists only after the run is
  // written.
  bool remove_ibd = false;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenRuns : public testing::TestWithParam<BrokenCase> {};

// Spoils a small run, writes it and expects an Error from opening it and reading every spectrum.
// The text must hold the name of the .imzML file in all cases, even where the .ibd is at fault.
TEST_P(BrokenRuns, fail_with_a_text_naming_file_and_spectrum) {
  const BrokenCase& c = GetParam();
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(3, 3, 4);
  c.breakage(run);
  const auto files = write_run(dir.path(), "broken", run);
  if (c.remove_ibd) std::filesystem::remove(files.ibd);
  // ThrowsMessage needs something to call. Opening and reading together lets one check serve both
  // the cases that fail in open() and those that fail later in spectrum().
  auto read_all = [&] {
    ImzmlReader reader = ImzmlReader::open(files.imzml);
    for (std::size_t i = 0; i < reader.size(); ++i) reader.spectrum(i);
  };
  EXPECT_THAT(read_all, testing::ThrowsMessage<Error>(
                            testing::AllOf(HasSubstr("broken.imzML"), HasSubstr(c.message))));
  // The check above would also accept an error that came only from spectrum(). This one makes sure
  // that a fault visible in the XML or in the file sizes is already refused on opening.
  if (!c.fails_on_read) {
    EXPECT_THROW(ImzmlReader::open(files.imzml), Error);
  }
}

// Builds a breakage function that replaces one piece of text in the XML. The strings are copied
// into both lambdas, because the inner one is stored in the run and called later by write_run,
// when the arguments here are gone. Where the text occurs in several spectra, the messages expect
// the change in spectrum 0.
auto edit(std::string from, std::string to) {
  return [from, to](FixtureRun& r) {
    r.edit_xml = [from, to](std::string& x) { replace_once(x, from, to); };
  };
}

// An entry lists name, breakage, message, fails_on_read and remove_ibd in that order. Messages
// with a spectrum number also quote its id, so both the index and the id are checked.
INSTANTIATE_TEST_SUITE_P(
    all, BrokenRuns,
    testing::Values(
        BrokenCase{"ibd_missing", [](FixtureRun&) {}, "broken.ibd is missing", false, true},
        BrokenCase{"no_mz_array", edit("<referenceableParamGroupRef ref=\"mzArray\"/>", ""),
                   "spectrum 0 (id=\"s0\"): it has no m/z array"},
        BrokenCase{"no_intensity_array",
                   edit("accession=\"MS:1000515\"", "accession=\"MS:1000999\""),
                   "spectrum 0 (id=\"s0\"): it has no intensity array"},
        BrokenCase{"no_data_type", edit("<cvParam cvRef=\"MS\" accession=\"MS:1000523\" name=\"type\"/>", ""),
                   "spectrum 0 (id=\"s0\"): the m/z array has no data type"},
        BrokenCase{"undefined_group", edit("ref=\"intensityArray\"", "ref=\"nowhere\""),
                   "undefined param group 'nowhere'"},
        BrokenCase{"undefined_group_where_a_type_is_needed",
                   [](FixtureRun& r) {
                     // Both edits are needed. While the defined group still gives the data type,
                     // an undefined reference beside it is harmless and leads to a warning only;
                     // with the type gone, the missing group may be the reason, and the error has
                     // to say so.
                     r.edit_xml = [](std::string& x) {
                       replace_once(x, "<cvParam cvRef=\"MS\" accession=\"MS:1000523\" name=\"type\"/>", "");
                       // Keeps the defined group, which still makes this an m/z array, and adds
                       // the undefined reference after it.
                       replace_once(x, "<referenceableParamGroupRef ref=\"mzArray\"/>",
                                    "<referenceableParamGroupRef ref=\"mzArray\"/>"
                                    "<referenceableParamGroupRef ref=\"mzTypes\"/>");
                     };
                   },
                   "spectrum 0 (id=\"s0\"): the m/z array has no data type (32/64-bit float or integer) "
                   "declared (it refers to the undefined param group 'mzTypes')"},
        // Contradictions are refused naming both sides, whether they come from a group, from
        // the array itself or from both.
        BrokenCase{"two_types_in_a_group",
                   edit("<cvParam cvRef=\"MS\" accession=\"MS:1000523\" name=\"type\"/>",
                        "<cvParam cvRef=\"MS\" accession=\"MS:1000523\" name=\"type\"/>"
                        "<cvParam cvRef=\"MS\" accession=\"MS:1000521\" name=\"type\"/>"),
                   "spectrum 0 (id=\"s0\"): the m/z array declares contradictory data types: "
                   "32-bit float (MS:1000521) and 64-bit float (MS:1000523)"},
        BrokenCase{"type_on_the_array_against_its_group",
                   edit("<referenceableParamGroupRef ref=\"intensityArray\"/>",
                        "<referenceableParamGroupRef ref=\"intensityArray\"/>"
                        "<cvParam cvRef=\"MS\" accession=\"MS:1000522\" name=\"type\"/>"),
                   "spectrum 0 (id=\"s0\"): the intensity array declares contradictory data types: "
                   "32-bit float (MS:1000521) and 64-bit integer (MS:1000522)"},
        BrokenCase{"zlib_and_no_compression",
                   edit("<referenceableParamGroupRef ref=\"intensityArray\"/>",
                        "<referenceableParamGroupRef ref=\"intensityArray\"/>"
                        "<cvParam cvRef=\"MS\" accession=\"MS:1000574\" name=\"zlib\"/>"),
                   "the intensity array declares contradictory compressions: zlib compression "
                   "(MS:1000574) and no compression (MS:1000576)"},
        BrokenCase{"both_array_kinds",
                   edit("<cvParam cvRef=\"MS\" accession=\"MS:1000514\" name=\"m/z array\"/>",
                        "<cvParam cvRef=\"MS\" accession=\"MS:1000514\" name=\"m/z array\"/>"
                        "<cvParam cvRef=\"MS\" accession=\"MS:1000515\" name=\"intensity array\"/>"),
                   "spectrum 0 (id=\"s0\"): an array declares both kinds, m/z array (MS:1000514) and "
                   "intensity array (MS:1000515)"},
        BrokenCase{"array_past_the_end", [](FixtureRun& r) { r.truncate_ibd_by = 2; },
                   "spectrum 2 (id=\"s2\"): the intensity array (offset"},
        BrokenCase{"length_beyond_its_bytes",
                   edit("name=\"external array length\" value=\"4\"",
                        "name=\"external array length\" value=\"5\""),
                   "spectrum 0 (id=\"s0\"): the intensity array declares 5 values, more than its 16 bytes"},
        BrokenCase{"huge_zlib_length",
                   [](FixtureRun& r) {
                     // Compression is what moves this failure to the read. A raw length can be
                     // checked on opening, as in the case above: 5 values of 4 bytes need 20 bytes
                     // and the array has 16. A compressed size does not give the length away so
                     // directly.
                     r.zlib = true;
                     r.edit_xml = [](std::string& x) {
                       // Even at 4 bytes a value this claims 16 TB. The reader must see that so
                       // few compressed bytes cannot yield it, and refuse.
                       replace_once(x, "name=\"external array length\" value=\"4\"",
                                    "name=\"external array length\" value=\"4000000000000\"");
                     };
                   },
                   "cannot come from", true},
        BrokenCase{"damaged_zlib",
                   [](FixtureRun& r) {
                     r.zlib = true;
                     // The stored bytes stay complete, so the failure comes from the declared
                     // length and not from a short file.
                     r.truncate_ibd_by = 0;
                     r.edit_xml = [](std::string& x) {
                       // The data still unpacks to 4 values, 16 bytes as 32-bit floats, while 3
                       // values leave room for 12. The surplus must be reported, not silently
                       // dropped.
                       replace_once(x, "name=\"external array length\" value=\"4\"",
                                    "name=\"external array length\" value=\"3\"");
                     };
                   },
                   "spectrum 0 (id=\"s0\"): the intensity array: the zlib data holds more than", true},
        BrokenCase{"unreadable_offset", edit("name=\"external offset\" value=\"", "name=\"external offset\" value=\"x"),
                   "unreadable external offset"},
        BrokenCase{"no_position", edit("accession=\"IMS:1000051\"", "accession=\"IMS:1000999\""),
                   "spectrum 0 (id=\"s0\"): it has no position y"},
        BrokenCase{"cut_off_xml",
                   [](FixtureRun& r) { r.edit_xml = [](std::string& x) { x.resize(x.size() / 2); }; },
                   "not well-formed at line"},
        BrokenCase{"not_well_formed", edit("</scan>", "</scam>"), "not well-formed at line 25: mismatched tag"},
        BrokenCase{"external_entity",
                   edit("<mzML ", "<!DOCTYPE mzML [<!ENTITY x SYSTEM \"/etc/passwd\">]><mzML a=\"&x;\" "),
                   "not well-formed at line"},
        BrokenCase{"entity_expansion",
                   [](FixtureRun& r) {
                     std::string dtd = "<!DOCTYPE mzML [<!ENTITY a0 \"aaaaaaaaaa\">";
                     // Each entity is ten references to the one before. a0 has 10 characters, a1
                     // has 100, and a11 would grow to 10^12, all from a few hundred bytes of text.
                     for (int i = 1; i < 12; ++i)
                       dtd += "<!ENTITY a" + std::to_string(i) + " \"" +
                              [&] { std::string s; for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";"; return s; }() + "\">";
                     dtd += "]>";
                     // The DTD is captured by value, since the edit runs after this function has
                     // returned.
                     r.edit_xml = [dtd](std::string& x) {
                       // A document type declaration is only allowed before the root element.
                       replace_once(x, "<mzML ", dtd + "<mzML ");
                       // Declaring entities costs nothing; this reference is what would set off
                       // the expansion. Parsing has to stop with an error here and not build the
                       // value.
                       replace_once(x, "<run id=\"r\">", "<run id=\"r\"><userParam value=\"&a11;\"/>");
                     };
                   },
                   "not well-formed at line"}),
    [](const auto& info) { return std::string(info.param.name); });

// A widely used R package refers to a param group "spectrum" on every spectrum and never
// defines it. Nothing the reader needs comes from it: the run loads, with one warning.
TEST(Reader, undefined_group_nothing_depends_on_loads_with_one_warning) {
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(3, 3, 4);
  // Adds the reference without a definition; types, array kinds and positions still come from the
  // groups that exist.
  testing_support::refer_to_undefined_group(run, "spectrum");
  ImzmlReader reader = ImzmlReader::open(write_run(dir.path(), "r", run).imzml);
  ASSERT_EQ(reader.size(), 3u);
  EXPECT_EQ(values(reader.spectrum(2).intensities), run.spectra[2].intensities);
  // Three spectra make three references, yet exactly one warning is allowed, with the count in its
  // text.
  EXPECT_THAT(reader.warnings(),
              testing::ElementsAre(testing::AllOf(HasSubstr("'spectrum'"), HasSubstr("3 times"),
                                                  HasSubstr("never defined"))));

  // The counterpart: an ordinary run must give no warnings at all, or the single warning above
  // would prove little.
  FixtureRun clean;
  clean.spectra = grid_spectra(1, 1, 2);
  EXPECT_THAT(ImzmlReader::open(write_run(dir.path(), "clean", clean).imzml).warnings(),
              testing::IsEmpty());
}

// An array whose declared length needs more memory than there is fails before anything is
// taken, naming the spectrum and the amount; the limit stands in for the machine's memory.
TEST(Reader, array_larger_than_memory_is_refused_before_allocating) {
  struct Case {
    const char* name;
    bool zlib;
    const char* message;
  };
  // The raw amount follows from the length: 250,000 values of 8 bytes are 2,000,000 bytes, or 1.9
  // MiB, against a limit of 1.0 MiB.
  for (const Case& c : {Case{"zlib", true, "the m/z array (250000 values, zlib-compressed in "},
                        Case{"raw", false, "the m/z array needs 1.9 MiB of memory"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FixtureRun run;
    run.zlib = c.zlib;
    run.spectra = grid_spectra(2, 2, 4);
    run.spectra[1].mzs.assign(250000, 0.0);  // 2 MB of 64-bit zeros, a few KiB compressed
    // As 32-bit floats these take 1,000,000 bytes, just below the limit of 1,048,576, so it is the
    // m/z array that goes over.
    run.spectra[1].intensities.assign(250000, 1.0);
    const auto files = write_run(dir.path(), "big", run);
    // Makes sure the case is a real one: a file under 100 kB that asks for far more memory than
    // its size suggests.
    if (c.zlib) {
      ASSERT_LT(std::filesystem::file_size(files.ibd), 100000u);
    }
    // The limit is not tied to a reader and stays in force until it is set again. An ASSERT
    // between here and the reset would return from the test with the limit still on.
    set_array_memory_limit(1 << 20);
    ImzmlReader reader = ImzmlReader::open(files.imzml);
    // Small arrays must still be readable under the limit, and opening a run must not depend on
    // its largest array.
    EXPECT_EQ(reader.spectrum(0).mzs.size(), 4u);
    EXPECT_THAT([&] { reader.spectrum(1); },
                testing::ThrowsMessage<Error>(testing::AllOf(
                    HasSubstr("big.imzML: spectrum 1 (id=\"s1\"): "), HasSubstr(c.message),
                    HasSubstr("more than the 1.0 MiB available"))));
    // Zero takes the test limit off again, so later tests are not affected.
    set_array_memory_limit(0);
    // The same reader goes on working after a refusal, and the array it refused is now read in
    // full.
    EXPECT_EQ(reader.spectrum(1).mzs.size(), 250000u);
  }
}

TEST(Reader, unreadable_folder_is_not_a_missing_file) {
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(1, 1, 2);
  run.ibd_extension = ".IBD";  // found only by listing the folder
  const auto folder = dir / "runs";
  std::filesystem::create_directory(folder);
  const auto files = write_run(folder, "r", run);
  // With write and execute but no read permission, a file can be opened by its exact name while
  // listing the folder fails. The .imzML therefore opens, and only the search for the .IBD runs
  // into the problem.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
  std::error_code ec;
  // Tries the listing itself, because root may list the folder in spite of its permissions. The
  // error_code overload reports a refusal without throwing.
  std::filesystem::directory_iterator probe(folder, ec);
  const bool listable = !ec;
  if (!listable) {
    EXPECT_THAT([&] { ImzmlReader::open(files.imzml); },
                testing::ThrowsMessage<Error>(testing::AllOf(HasSubstr("r.imzML: its folder "),
                                                             HasSubstr("cannot be read"))));
  }
  // Must come before the skip, which returns from the test: without read permission the temporary
  // folder could not be cleared away. For the same reason the check above is an EXPECT and not an
  // ASSERT.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  if (listable) GTEST_SKIP() << "this user can list a folder without read permission (root)";
}

// Every array type, raw and zlib, against bytes and values worked out outside Kestrova (Python's
// struct and zlib modules): little-endian, whatever the host.
struct DecodeCase {
  const char* name;
  DataType type;
  Compression compression;
  // The array exactly as it would lie in the .ibd, compressed if the case says so.
  std::vector<unsigned char> bytes;
  // Also gives the declared length, so it must list every value in the bytes.
  std::vector<double> expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class IbdDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(IbdDecode, reads_little_endian_values) {
  const DecodeCase& c = GetParam();
  // Filled in by hand, since no file is involved: length counts values, while encoded_bytes counts
  // the stored bytes, which for zlib is the compressed size. The offset is not set because the
  // bytes are passed in directly.
  ArrayLocation where;
  where.type = c.type;
  where.compression = c.compression;
  where.length = c.expected.size();
  where.encoded_bytes = c.bytes.size();
  EXPECT_EQ(values(decode_array(c.bytes, where, "case")), c.expected);
}

// The last value is written with the digits a 32-bit float has once widened to double, because the
// comparison is exact.
const std::vector<double> f32_values{1.0, -2.5, 3.1415927410125732};
// -1e300 is far outside the range of a 32-bit float, so decoding by way of float would show.
const std::vector<double> f64_values{0.5, -1e300, 123456.789};
// Holds the largest 32-bit integer, 2^31 - 1, and a negative value to check the sign.
const std::vector<double> i32_values{-1, 2147483647, 7};
// 2^53 is the end of the range in which a double holds every integer exactly, and -9000000000 does
// not fit in 32 bits.
const std::vector<double> i64_values{-2, 9007199254740992.0, -9000000000.0};

// Each type appears raw and compressed with the same expected values, so if only one of the two
// fails, the fault lies in decompression or in the raw path.
INSTANTIATE_TEST_SUITE_P(
    all_types, IbdDecode,
    testing::Values(
        DecodeCase{"f32_raw", DataType::f32, Compression::none,
                   {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0, 0xdb, 0x0f, 0x49, 0x40}, f32_values},
        DecodeCase{"f32_zlib", DataType::f32, Compression::zlib,
                   {0x78, 0x9c, 0x63, 0x60, 0x68, 0xb0, 0x67, 0x60, 0x50, 0x38,
                    0x70, 0x9b, 0xdf, 0xd3, 0x01, 0x00, 0x10, 0x2e, 0x03, 0x13},
                   f32_values},
        DecodeCase{"f64_raw", DataType::f64, Compression::none,
                   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f, 0x9c, 0x75, 0x00, 0x88,
                    0x3c, 0xe4, 0x37, 0xfe, 0xc9, 0x76, 0xbe, 0x9f, 0x0c, 0x24, 0xfe, 0x40},
                   f64_values},
        DecodeCase{"f64_zlib", DataType::f64, Compression::zlib,
                   {0x78, 0x9c, 0x63, 0x60, 0x00, 0x81, 0x07, 0xf6, 0x73, 0x4a, 0x19, 0x3a, 0x6c, 0x9e, 0x98,
                    0xff, 0x3b, 0x59, 0xb6, 0x6f, 0x3e, 0x8f, 0xca, 0x3f, 0x07, 0x00, 0x57, 0x23, 0x09, 0x18},
                   f64_values},
        DecodeCase{"i32_raw", DataType::i32, Compression::none,
                   {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x07, 0x00, 0x00, 0x00}, i32_values},
        DecodeCase{"i32_zlib", DataType::i32, Compression::zlib,
                   {0x78, 0x9c, 0xfb, 0xff, 0x1f, 0x0c, 0xea, 0xd9, 0x19, 0x18, 0x18, 0x00, 0x41, 0x64, 0x07, 0x80},
                   i32_values},
        DecodeCase{"i64_raw", DataType::i64, Compression::none,
                   {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x20, 0x00, 0x00, 0xe6, 0x8e, 0xe7, 0xfd, 0xff, 0xff, 0xff},
                   i64_values},
        DecodeCase{"i64_zlib", DataType::i64, Compression::zlib,
                   {0x78, 0x9c, 0xfb, 0xf7, 0x1f, 0x02, 0x18, 0xc0, 0x40, 0x81, 0x81, 0xe1,
                    0x59, 0xdf, 0xf3, 0xbf, 0x40, 0x3e, 0x00, 0xbc, 0xab, 0x0e, 0x6d},
                   i64_values}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing .imzML is reported as an Error that names the file, before any .ibd is looked for.
TEST(Reader, missing_imzml_file) {
  TempDir dir;
  EXPECT_THAT([&] { ImzmlReader::open(dir / "nothing.imzML"); },
              testing::ThrowsMessage<Error>(HasSubstr("nothing.imzML: the file cannot be opened")));
}

}  // namespace
}  // namespace kestrova
