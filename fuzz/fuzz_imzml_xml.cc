// fuzz_imzml_xml.cc: the fuzzer's bytes as the .imzML, beside a small fixed .ibd; every spectrum
// the index admits is then read.
#include <vector>

#include <zlib.h>

#include "fuzz_support.h"
#include "kestrova/core/error.h"
#include "kestrova/imzml/imzml_reader.h"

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
  try {
    ImzmlReader reader = ImzmlReader::open(path);
    for (std::size_t i = 0; i < reader.size(); ++i) reader.spectrum(i);
    reader.uuid_warning();
    reader.summary();
  } catch (const Error&) {
  }
  return 0;
}
