// xml_index_test.cc: the index read in pieces on several threads against the one-thread pass,
// for intact files (the same index) and damaged ones (the same message), and deep nesting.
#include "xml_index.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

const std::filesystem::path fixtures = KESTROVA_FIXTURES "/imzml";

// The search goes on behind the inserted text, so a replacement may contain the text it replaces,
// as when a reference is put before each scanList. An empty search text would never end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Takes the size of the .ibd with the same stem, which must therefore exist beside the XML. The
// run name passed on is the same in every call, so it cannot make two error messages differ.
XmlIndex read(const std::filesystem::path& xml, std::size_t threads, std::size_t piece_bytes) {
  return read_xml_index(xml, "run.imzML", std::filesystem::file_size(xml.parent_path() / (xml.stem().string() + ".ibd")),
                        {threads, piece_bytes});
}

// Compares all that the tests treat as the index: ids, mode, UUID, warnings and, for every
// spectrum, both array locations and the pixel.
void expect_same(const XmlIndex& a, const XmlIndex& b) {
  // Returns from this helper if the counts differ, so the loop below cannot run past the end of
  // the shorter list.
  ASSERT_EQ(a.spectra.size(), b.spectra.size());
  EXPECT_EQ(a.ids, b.ids);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.uuid, b.uuid);
  EXPECT_EQ(a.warnings, b.warnings);
  auto same_array = [](const ArrayLocation& x, const ArrayLocation& y) {
    return x.type == y.type && x.compression == y.compression && x.offset_bytes == y.offset_bytes &&
           x.length == y.length && x.encoded_bytes == y.encoded_bytes;
  };
  for (std::size_t i = 0; i < a.spectra.size(); ++i) {
    EXPECT_TRUE(same_array(a.spectra[i].mzs, b.spectra[i].mzs)) << i;
    EXPECT_TRUE(same_array(a.spectra[i].intensities, b.spectra[i].intensities)) << i;
    EXPECT_EQ(a.spectra[i].pixel, b.spectra[i].pixel) << i;
  }
}

// Piece sizes from one byte (a piece per spectrum, most of them empty) to the whole list.
constexpr std::size_t piece_sizes[] = {1, 300, 997, 4096, 1 << 20};

TEST(XmlIndex, example_runs_read_in_pieces_equal_the_one_thread_pass) {
  for (const char* name : {"Example_Continuous.imzML", "Example_Processed.imzML"}) {
    // One thread is the reference for the pieces; read_in_pieces confirms that it really took the
    // plain pass.
    const XmlIndex one = read(fixtures / name, 1, 0);
    EXPECT_FALSE(one.read_in_pieces);
    ASSERT_EQ(one.spectra.size(), 9u) << name;
    for (std::size_t piece : piece_sizes) {
      SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(piece) + " bytes");
      const XmlIndex many = read(fixtures / name, 4, piece);
      // Without this the comparison could pass merely because the reader had gone back to the
      // plain pass.
      EXPECT_TRUE(many.read_in_pieces);
      expect_same(one, many);
    }
  }
}

// Serves the intact and the damaged runs alike; cut_safely is only looked at for the intact ones.
struct IndexCase {
  const char* name;
  std::function<void(FixtureRun&)> change;
  bool cut_safely = true;  // false: a cut may land in a comment, and the file is read again whole
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class IntactRuns : public testing::TestWithParam<IndexCase> {};

TEST_P(IntactRuns, read_in_pieces_equal_the_one_thread_pass) {
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(40, 7, 5, 300.5, 0.25);
  GetParam().change(run);
  const auto files = write_run(dir.path(), "run", run);
  const XmlIndex one = read(files.imzml, 1, 0);
  ASSERT_EQ(one.spectra.size(), 40u);
  for (std::size_t piece : piece_sizes) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    const XmlIndex many = read(files.imzml, 8, piece);
    // The other cases may or may not fall back to one pass, depending on where a cut lands. The
    // index has to be the same either way.
    if (GetParam().cut_safely) {
      EXPECT_TRUE(many.read_in_pieces);
    }
    expect_same(one, many);
  }
}

INSTANTIATE_TEST_SUITE_P(
    all, IntactRuns,
    testing::Values(
        IndexCase{"processed", [](FixtureRun&) {}},
        IndexCase{"continuous_zlib", [](FixtureRun& r) { r.continuous = true; r.zlib = true; }},
        IndexCase{"latin1_with_z_and_integers",
                  [](FixtureRun& r) {
                    r.encoding = "ISO-8859-1";
                    r.write_z = true;
                    r.mz_type = DataType::i64;
                    r.intensity_type = DataType::i32;
                    // A Latin-1 letter in an id: the pieces must decode it as the file says.
                    r.edit_xml = [](std::string& x) { replace_once(x, "id=\"s7\"", "id=\"s\xE9\""); };
                  }},
        IndexCase{"types_on_each_array_exponent_offsets",
                  [](FixtureRun& r) { r.types_in_groups = false; r.exponent_offsets = true; }},
        IndexCase{"prefixed_namespace",
                  [](FixtureRun& r) {
                    // Binds the namespace to a prefix and puts that prefix on the spectrum tags,
                    // so a plain search for the unprefixed tag finds no place to cut.
                    r.edit_xml = [](std::string& x) {
                      replace_once(x, "<mzML xmlns=\"http://psi.hupo.org/ms/mzml\"",
                                   "<m:mzML xmlns:m=\"http://psi.hupo.org/ms/mzml\"");
                      replace_once(x, "</mzML>", "</m:mzML>");
                      // The trailing space keeps spectrumList out of the match.
                      replace_all(x, "<spectrum ", "<m:spectrum ");
                      replace_all(x, "</spectrum>", "</m:spectrum>");
                    };
                  }},
        IndexCase{"byte_order_mark_and_indexed_wrapper",
                  [](FixtureRun& r) {
                    // Wraps the document in another root element, so the run no longer starts at
                    // the top level.
                    r.edit_xml = [](std::string& x) {
                      replace_once(x, "<mzML ", "<indexedmzML xmlns=\"http://psi.hupo.org/ms/mzml\">\n<mzML ");
                      replace_once(x, "</mzML>\n", "</mzML>\n<indexList count=\"0\"/>\n</indexedmzML>\n");
                      // Done last, because the mark has to be the first three bytes of the file.
                      // It also shifts every position behind it by three.
                      x = "\xEF\xBB\xBF" + x;
                    };
                  }},
        IndexCase{"spectrum_tags_in_comments_and_cdata",
                  [](FixtureRun& r) {
                    r.edit_xml = [](std::string& x) {
                      // A start tag inside a comment looks like a place to cut but is not one;
                      // cutting there would split the comment.
                      replace_once(x, "<spectrum id=\"s3\"",
                                   "<!-- <spectrum id=\"fake\"> --><spectrum id=\"s3\"");
                      replace_once(x, "<spectrum id=\"s20\"",
                                   "<userParam name=\"n\"/><spectrum id=\"s20\"");
                      // CDATA is plain text to the parser, so this must not count as a spectrum
                      // either.
                      replace_once(x, "<scan>", "<scan><userParam name=\"t\"><![CDATA[<spectrum >]]></userParam>");
                    };
                  },
                  false},
        IndexCase{"list_nested_deep_in_the_document",
                  [](FixtureRun& r) {
                    r.edit_xml = [](std::string& x) {
                      std::string open, close;
                      // Puts the spectrum list below 5,000 open elements, which a piece starting
                      // in the middle of the list does not see. The closing tags go right after
                      // the list to keep the document well formed.
                      for (int i = 0; i < 5000; ++i) {
                        open += "<userParam name=\"wrapper level\">";
                        close += "</userParam>";
                      }
                      replace_once(x, "<spectrumList", open + "<spectrumList");
                      replace_once(x, "</spectrumList>", "</spectrumList>" + close);
                    };
                  },
                  false},
        IndexCase{"undefined_group_on_every_spectrum",
                  [](FixtureRun& r) {
                    r.edit_xml = [](std::string& x) {
                      // All 40 spectra refer to a group that does not exist. Each piece meets only
                      // some of them, yet the combined warnings must equal those of the single
                      // pass, count included.
                      replace_all(x, "<scanList", "<referenceableParamGroupRef ref=\"spectrum\"/>\n<scanList");
                    };
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

class DamagedRuns : public testing::TestWithParam<IndexCase> {};

// Takes the message of the one-thread pass as the standard and demands the identical text from
// every piece size, so no position in it may be relative to a piece.
TEST_P(DamagedRuns, fail_with_the_one_thread_message) {
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(40, 7, 5);
  GetParam().change(run);
  const auto files = write_run(dir.path(), "run", run);
  std::string expected;
  try {
    read(files.imzml, 1, 0);
    // FAIL returns from the test and does not throw, so it cannot be caught below as if it were
    // the expected error.
    FAIL() << "the one-thread pass took the damaged file";
  } catch (const Error& e) {
    expected = e.what();
  }
  for (std::size_t piece : piece_sizes) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    EXPECT_THAT([&] { read(files.imzml, 8, piece); },
                testing::ThrowsMessage<Error>(testing::Eq(expected)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    all, DamagedRuns,
    testing::Values(
        IndexCase{"mismatched_tag_in_the_middle",
                  [](FixtureRun& r) {
                    r.edit_xml = [](std::string& x) {
                      // The search starts at spectrum 25, so the damage lies well inside the list
                      // and not in the first piece.
                      const auto at = x.find("</scanList>", x.find("<spectrum id=\"s25\""));
                      // 11 is the length of the closing tag. XML names are case-sensitive, so the
                      // changed letter alone makes a mismatch.
                      x.replace(at, 11, "</scanlist>");
                    };
                  }},
        IndexCase{"bad_position_late",
                  [](FixtureRun& r) {
                    // A number found nowhere else, so that the edit hits this spectrum.
                    r.spectra[33].pixel.x = 4242;
                    r.edit_xml = [](std::string& x) { replace_once(x, "value=\"4242\"", "value=\"4242.5\""); };
                  }},
        IndexCase{"cut_off_in_the_list",
                  [](FixtureRun& r) { r.edit_xml = [](std::string& x) { x.resize(x.size() * 2 / 3); }; }},
        IndexCase{"spectrum_list_not_closed",
                  [](FixtureRun& r) {
                    // Every spectrum is intact by itself here; only the end of the list shows the
                    // fault.
                    r.edit_xml = [](std::string& x) { replace_once(x, "</spectrumList>", ""); };
                  }},
        IndexCase{"unclosed_comment_in_the_list",
                  [](FixtureRun& r) {
                    // Everything from spectrum 30 on belongs to a comment that never ends, though
                    // a piece that starts later sees well-formed spectra.
                    r.edit_xml = [](std::string& x) { replace_once(x, "<spectrum id=\"s30\"", "<!-- <spectrum id=\"s30\""); };
                  }},
        IndexCase{"param_group_inside_the_list",
                  [](FixtureRun& r) {
                    r.edit_xml = [](std::string& x) {
                      // The group is defined inside the list, before spectrum 12, and the edit
                      // below makes an array refer to it. Pieces that do not contain the
                      // definition must still end in the same message.
                      replace_once(x, "<spectrum id=\"s12\"",
                                   "<referenceableParamGroup id=\"late\"/><spectrum id=\"s12\"");
                      replace_once(x, "<referenceableParamGroupRef ref=\"mzArray\"/>",
                                   "<referenceableParamGroupRef ref=\"late\"/>");
                    };
                  }},
        IndexCase{"undefined_group_where_a_kind_is_needed",
                  [](FixtureRun& r) {
                    r.edit_xml = [](std::string& x) {
                      // Now no intensity array can be recognized as one. Unlike the undefined
                      // group that nothing depends on, this has to fail.
                      replace_all(x, "ref=\"intensityArray\"/>", "ref=\"intensities\"/>");
                    };
                  }},
        IndexCase{"garbage_after_the_root",
                  [](FixtureRun& r) { r.edit_xml = [](std::string& x) { x += "<mzML/>"; }; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file nested 400,000 levels deep inside one spectrum, each level with a term. A reader that
// looked through the open elements for each term would take 8 * 10^10 steps a pass (50,000
// levels took 5.6 s that way) and run into the test's time limit; this one takes a moment.
TEST(XmlIndex, deep_nesting_costs_linear_time) {
  TempDir dir;
  FixtureRun run;
  run.spectra = grid_spectra(3, 3, 4);
  constexpr int depth = 400'000;
  run.edit_xml = [](std::string& x) {
    std::string open, close;
    // One level of opening text is 47 characters, so this reserves just enough and spares the
    // string repeated growth up to 18.8 MB.
    open.reserve(depth * 48);
    for (int i = 0; i < depth; ++i) open += "<userParam name=\"n\"><cvParam accession=\"MS:1\"/>";
    for (int i = 0; i < depth; ++i) close += "</userParam>";
    // Goes to the front of a scan, and the closing tags follow at once, so the rest of that scan
    // is unchanged.
    replace_once(x, "<scan>", "<scan>" + open + close);
  };
  const auto files = write_run(dir.path(), "deep", run);
  // Both ways of reading must cope with the depth, the single pass and the one in pieces of 1 MiB.
  for (std::size_t threads : {1, 4}) {
    const XmlIndex index = read(files.imzml, threads, 1 << 20);
    ASSERT_EQ(index.spectra.size(), 3u);
    // The position of the spectrum holding the nest must still be found.
    EXPECT_EQ(index.spectra[0].pixel, (Pixel{1, 1, 1}));
  }
}

}  // namespace
}  // namespace kestrova
