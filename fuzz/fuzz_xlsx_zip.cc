// fuzz_xlsx_zip.cc: the fuzzer's bytes as a whole .xlsx archive.
#include "fuzz_support.h"
#include "kestrova/core/error.h"
#include "kestrova/files/table_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  const auto path = fuzz::write_input("in.xlsx", data, size);
  try {
    load_table_xlsx(path);
  } catch (const Error&) {
  }
  return 0;
}
