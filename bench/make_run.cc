// make_run.cc: writes a processed run of realistic size for the end-to-end benchmark.
// Usage: bench_make_run OUT.imzML SPECTRA PEAKS
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

#include "kestrova/imzml/imzml_writer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_make_run OUT.imzML SPECTRA PEAKS\n";
    return 2;
  }
  const auto spectra = std::strtoull(argv[2], nullptr, 10);
  const auto peaks = std::strtoull(argv[3], nullptr, 10);
  kestrova::ImzmlWriterOptions o;  // processed, 64-bit m/z, 32-bit intensities
  kestrova::ImzmlWriter w(argv[1], o);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mz(100, 1000);
  std::uniform_real_distribution<double> in(0, 1000);
  std::vector<double> m(peaks), v(peaks);
  for (unsigned long long i = 0; i < spectra; ++i) {
    for (double& x : m) x = mz(rng);
    std::sort(m.begin(), m.end());
    for (double& x : v) x = in(rng);
    w.add_spectrum(m, v, {static_cast<std::int64_t>(i % 200 + 1), static_cast<std::int64_t>(i / 200 + 1), 1});
  }
  w.finish();
  return 0;
}
