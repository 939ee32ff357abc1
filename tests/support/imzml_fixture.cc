// imzml_fixture.cc: the small imzML writer of the tests.
#include "imzml_fixture.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <zlib.h>

namespace kestrova::testing_support {

namespace {

// Builds a small imzML run on disk from in-memory spectra: a binary file of encoded arrays, and an
// XML file whose offsets and lengths point into it. write_run encodes the arrays first and notes
// where each one lands, because the XML it then assembles quotes those positions. The caller's
// edit hook sees the finished XML just before it is saved, and the binary is cut last, so a test
// can make the two disagree. The other public functions prepare spectra or serve such edits.
const char* type_accession(DataType t) {
  switch (t) {
    case DataType::f32: return "MS:1000521";
    case DataType::f64: return "MS:1000523";
    case DataType::i32: return "MS:1000519";
    case DataType::i64: return "MS:1000522";
  }
  return "";
}

// Converts each value to the requested type, then optionally packs the whole array as one zlib
// stream. Integer types drop the fraction, so 100.5 stored as i32 becomes 100.
std::vector<unsigned char> encode(const std::vector<double>& values, DataType type, bool zlib) {
  std::vector<unsigned char> raw;
  auto put = [&raw](const auto v) {
    // Least significant byte first, whatever the host's order.
    std::uint64_t bits = 0;
    // bit_cast needs source and target of equal size, so the width is settled at compile time and
    // the other branch is discarded.
    if constexpr (sizeof v == 4) bits = std::bit_cast<std::uint32_t>(v);
    else bits = std::bit_cast<std::uint64_t>(v);
    // An i32 of 258 comes out as the bytes 2, 1, 0, 0.
    for (std::size_t i = 0; i < sizeof v; ++i) raw.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  };
  for (double v : values) switch (type) {
      case DataType::f32: put(static_cast<float>(v)); break;
      case DataType::f64: put(v); break;
      case DataType::i32: put(static_cast<std::int32_t>(v)); break;
      case DataType::i64: put(static_cast<std::int64_t>(v)); break;
    }
  if (!zlib) return raw;
  // Goes into compress as the buffer's capacity and comes back as the bytes really written, hence
  // the resize afterwards.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(size);
  if (compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  packed.resize(size);
  return packed;
}

// With exponent set, 16 becomes 1.600000000000000e+01, while zero stays a plain 0.
std::string number(std::uint64_t n, bool exponent) {
  if (!exponent || n == 0) return std::to_string(n);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15e", static_cast<double>(n));
  return buf;
}

}  // namespace

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture edit: '" + from + "' not found");
  text.replace(at, from.size(), to);
}

void refer_to_undefined_group(FixtureRun& run, const std::string& group) {
  // The group is captured by value because the hook runs later, inside write_run. Assigning it
  // replaces any hook set before.
  run.edit_xml = [group](std::string& x) {
    const std::string ref = "<referenceableParamGroupRef ref=\"" + group + "\"/>\n";
    // The insertion pushes the found tag back by ref.size(), so the search resumes one character
    // past its new start; otherwise the same tag would be found forever.
    for (auto at = x.find("<scanList"); at != std::string::npos;
         at = x.find("<scanList", at + ref.size() + 1))
      x.insert(at, ref);
  };
}

std::vector<FixtureSpectrum> grid_spectra(int count, int width, int points, double mz_from,
                                          double step) {
  std::vector<FixtureSpectrum> out;
  for (int i = 0; i < count; ++i) {
    FixtureSpectrum s;
    for (int k = 0; k < points; ++k) {
      s.mzs.push_back(mz_from + k * step);
      // Peak 2 of spectrum 1 gets 22, so a mixed-up spectrum or peak tends to show in the value.
      s.intensities.push_back((i + 1) * 10 + k);
    }
    // Pixels are 1-based and fill row by row: with width 3, spectrum 4 lands at x 2, y 2. The
    // width must not be zero.
    s.pixel = {i % width + 1, i / width + 1, 1};
    out.push_back(std::move(s));
  }
  return out;
}

WrittenRun write_run(const std::filesystem::path& folder, const std::string& name,
                     const FixtureRun& run) {
  WrittenRun w{folder / (name + ".imzML"), folder / (name + run.ibd_extension)};

  std::string hex;
  // Keeps the hex digits only, so dashes and braces in the identifier do no harm.
  for (char c : run.ibd_uuid.value_or(run.uuid))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  std::vector<unsigned char> ibd;
  for (std::size_t i = 0; i + 1 < hex.size() && ibd.size() < 16; i += 2)
    ibd.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // A short identifier is padded with zero bytes, so the first array starts at offset 16 in every
  // run.
  ibd.resize(16);

  struct Placed { std::uint64_t offset, length, encoded; };
  auto place = [&](const std::vector<double>& values, DataType type) {
    const auto bytes = encode(values, type, run.zlib);
    // The offset has to be read before the insert below. Three uncompressed f64 values placed
    // first give offset 16, length 3 and encoded 24, so the next array starts at 40.
    Placed p{ibd.size(), values.size(), bytes.size()};
    ibd.insert(ibd.end(), bytes.begin(), bytes.end());
    return p;
  };
  std::vector<std::pair<Placed, Placed>> placed;
  std::optional<Placed> shared_mz;
  for (const FixtureSpectrum& s : run.spectra) {
    Placed mz;
    if (run.continuous) {
      // Placed on the first pass rather than before the loop, so front() is never called on an
      // empty run. The m/z values of later spectra are ignored here.
      if (!shared_mz) shared_mz = place(run.spectra.front().mzs, run.mz_type);
      mz = *shared_mz;
    } else {
      mz = place(s.mzs, run.mz_type);
    }
    placed.push_back({mz, place(s.intensities, run.intensity_type)});
  }

  const char* compression = run.zlib ? "MS:1000574" : "MS:1000576";
  auto type_param = [&](DataType t) {
    // A writer that names its types wrongly: the accession is what counts.
    const char* name = run.wrong_type_names ? "64-bit float" : "type";
    return std::string("<cvParam cvRef=\"MS\" accession=\"") + type_accession(t) + "\" name=\"" +
           name + "\"/>\n";
  };
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"" + run.encoding + "\"?>\n";
  x += "<mzML xmlns=\"http://psi.hupo.org/ms/mzml\" version=\"1.1\">\n";
  x += "<fileDescription><fileContent>\n";
  x += "<cvParam cvRef=\"MS\" accession=\"MS:1000579\" name=\"MS1 spectrum\"/>\n";
  // This is always run.uuid, so setting ibd_uuid to something else makes the two files disagree.
  x += "<cvParam cvRef=\"IMS\" accession=\"IMS:1000080\" name=\"universally unique identifier\" "
       "value=\"{" + run.uuid + "}\"/>\n";
  x += std::string("<cvParam cvRef=\"IMS\" accession=\"") +
       (run.continuous ? "IMS:1000030\" name=\"continuous\"/>\n" : "IMS:1000031\" name=\"processed\"/>\n");
  x += "</fileContent></fileDescription>\n";
  x += "<referenceableParamGroupList count=\"2\">\n";
  x += "<referenceableParamGroup id=\"mzArray\">\n";
  x += "<cvParam cvRef=\"MS\" accession=\"MS:1000514\" name=\"m/z array\"/>\n";
  x += std::string("<cvParam cvRef=\"MS\" accession=\"") + compression + "\" name=\"c\"/>\n";
  // The type is declared either here or on each array further down, never in both places.
  if (run.types_in_groups) x += type_param(run.mz_type);
  x += "</referenceableParamGroup>\n<referenceableParamGroup id=\"intensityArray\">\n";
  x += "<cvParam cvRef=\"MS\" accession=\"MS:1000515\" name=\"intensity array\"/>\n";
  x += std::string("<cvParam cvRef=\"MS\" accession=\"") + compression + "\" name=\"c\"/>\n";
  if (run.types_in_groups) x += type_param(run.intensity_type);
  x += "</referenceableParamGroup>\n</referenceableParamGroupList>\n";
  x += "<run id=\"r\"><spectrumList count=\"" + std::to_string(run.spectra.size()) + "\">\n";
  for (std::size_t i = 0; i < run.spectra.size(); ++i) {
    const Pixel& px = run.spectra[i].pixel;
    x += "<spectrum id=\"s" + std::to_string(i) + "\" defaultArrayLength=\"0\" index=\"" +
         std::to_string(i) + "\">\n<scanList count=\"1\"><scan>\n";
    x += "<cvParam cvRef=\"IMS\" accession=\"IMS:1000050\" name=\"position x\" value=\"" +
         std::to_string(px.x) + "\"/>\n";
    x += "<cvParam cvRef=\"IMS\" accession=\"IMS:1000051\" name=\"position y\" value=\"" +
         std::to_string(px.y) + "\"/>\n";
    if (run.write_z)
      x += "<cvParam cvRef=\"IMS\" accession=\"IMS:1000052\" name=\"position z\" value=\"" +
           std::to_string(px.z) + "\"/>\n";
    x += "</scan></scanList>\n<binaryDataArrayList count=\"2\">\n";
    // Intensity first: the order of the two arrays is not fixed.
    for (int a = 1; a >= 0; --a) {
      // The first of the pair is the m/z array, matching the order in which the arrays were
      // placed.
      const Placed& p = a == 0 ? placed[i].first : placed[i].second;
      x += std::string("<binaryDataArray encodedLength=\"0\">\n<referenceableParamGroupRef ref=\"") +
           (a == 0 ? "mzArray" : "intensityArray") + "\"/>\n";
      if (!run.types_in_groups) x += type_param(a == 0 ? run.mz_type : run.intensity_type);
      x += "<cvParam cvRef=\"IMS\" accession=\"IMS:1000103\" name=\"external array length\" value=\"" +
           number(p.length, run.exponent_offsets) + "\"/>\n";
      x += "<cvParam cvRef=\"IMS\" accession=\"IMS:1000102\" name=\"external offset\" value=\"" +
           number(p.offset, run.exponent_offsets) + "\"/>\n";
      x += "<cvParam cvRef=\"IMS\" accession=\"IMS:1000104\" name=\"external encoded length\" value=\"" +
           number(p.encoded, run.exponent_offsets) + "\"/>\n";
      x += "<binary/>\n</binaryDataArray>\n";
    }
    x += "</binaryDataArrayList>\n</spectrum>\n";
  }
  x += "</spectrumList></run>\n</mzML>\n";
  // The offsets are already in the text, so an edit here does not move anything in the binary
  // data.
  if (run.edit_xml) run.edit_xml(x);

  std::ofstream(w.imzml, std::ios::binary) << x;
  // Capping the cut at the current size keeps the unsigned subtraction from wrapping; a larger cut
  // leaves an empty file. The XML still states the uncut lengths.
  ibd.resize(ibd.size() - std::min(run.truncate_ibd_by, ibd.size()));
  // Both streams are temporaries that close at the end of their statements, so the files can be
  // read once this returns.
  std::ofstream(w.ibd, std::ios::binary)
      .write(reinterpret_cast<const char*>(ibd.data()), static_cast<std::streamsize>(ibd.size()));
  return w;
}

}  // namespace kestrova::testing_support
