// fuzz_csv.cc: the fuzzer's bytes as a CSV file; what reads is written and read again.
#include "fuzz_support.h"
#include "kestrova/core/error.h"
#include "kestrova/files/table_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  const auto path = fuzz::write_input("in.csv", data, size);
  try {
    const FeatureTable t = load_table_csv(path);
    save_table_csv(t, fuzz::scratch() / "out.csv");
    const FeatureTable back = load_table_csv(fuzz::scratch() / "out.csv");
    if (back.row_count() != t.row_count() || back.column_count() != t.column_count())
      __builtin_trap();
  } catch (const Error&) {
  }
  return 0;
}
