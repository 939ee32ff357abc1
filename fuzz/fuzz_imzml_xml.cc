// fuzz_imzml_xml.cc: the fuzzer's bytes as the .imzML, beside a small fixed .ibd; every spectrum
// the index admits is then read. The index read in small pieces on several threads must equal
// the one-thread pass: the same spectra, or the same message.
#include <string>
#include <vector>

#include <zlib.h>

#include "fuzz_support.h"
#include "kestrova/core/error.h"
#include "kestrova/imzml/imzml_reader.h"
#include "xml_index.h"

namespace {

// "ok" and every field of the index, or the failure's text.
std::string outcome(const std::filesystem::path& path, kestrova::XmlIndexOptions options) {
  using namespace kestrova;
  try {
    const XmlIndex x = read_xml_index(path, "run.imzML", std::filesystem::file_size(path.parent_path() / "run.ibd"), options);
    std::string s = "ok " + std::to_string(static_cast<int>(x.mode)) + " " + x.uuid + "\n";
    for (const std::string& w : x.warnings) s += w + "\n";
    for (std::size_t i = 0; i < x.spectra.size(); ++i) {
      const SpectrumLocation& l = x.spectra[i];
      for (const ArrayLocation& a : {l.mzs, l.intensities})
        s += std::to_string(static_cast<int>(a.type)) + std::to_string(static_cast<int>(a.compression)) +
             " " + std::to_string(a.offset_bytes) + " " + std::to_string(a.length) + " " +
             std::to_string(a.encoded_bytes) + " ";
      s += std::to_string(l.pixel.x) + " " + std::to_string(l.pixel.y) + " " +
           std::to_string(l.pixel.z) + " " + x.ids[i] + "\n";
    }
    return s;
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  static const bool ibd_written = [] {
    // A UUID, then 4 KiB that read as arrays of any type, then at offset 4112 a zlib stream of
    // 64 floats.
    std::vector<std::uint8_t> ibd(16 + 4096);
    for (std::size_t i = 0; i < ibd.size(); ++i) ibd[i] = static_cast<std::uint8_t>(i * 37 + 11);
    float values[64];
    for (int i = 0; i < 64; ++i) values[i] = 100.0f + i;
    uLongf packed_size = compressBound(sizeof values);
    std::vector<std::uint8_t> packed(packed_size);
    compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(values), sizeof values);
    ibd.insert(ibd.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
    fuzz::write_input("run.ibd", ibd.data(), ibd.size());
    return true;
  }();
  (void)ibd_written;
  const auto path = fuzz::write_input("run.imzML", data, size);
  if (outcome(path, {1, 0}) != outcome(path, {3, 40})) __builtin_trap();
  try {
    ImzmlReader reader = ImzmlReader::open(path);
    for (std::size_t i = 0; i < reader.size(); ++i) reader.spectrum(i);
    reader.uuid_warning();
    reader.summary();
  } catch (const Error&) {
  }
  return 0;
}
