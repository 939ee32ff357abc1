// bench_csv_read.cc: load_table_csv against a bare parallel from_chars pass over the same text.
// Prints both throughputs and their ratio. KESTROVA_BENCH_SCALE (default 1) scales the rows;
// KESTROVA_BENCH_DIR picks the folder of the file (the system's temporary folder by default).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kestrova/core/feature_table.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/files/table_files.h"

namespace kestrova {
namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Float32 intensities with a class column, as binning makes them.
FeatureTable make_table(std::size_t rows, std::size_t bins) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> v(0, 1e3f);
  std::vector<float> m(rows * bins);
  for (float& x : m) x = rng() % 4 == 0 ? 0.0f : v(rng);
  std::vector<double> labels(bins);
  for (std::size_t j = 0; j < bins; ++j) labels[j] = 100 + static_cast<double>(j) * 0.1;
  FeatureTable t = FeatureTable::from_matrix(std::move(m), rows, labels);
  t.insert_column(0, std::string("Class"),
                  ColumnData::text(std::vector<std::string>(rows, "tumor")));
  return t;
}

// Every field after the first of each line through from_chars, on all cores: the floor.
double bare_pass(const std::string& text, double& checksum) {
  const std::size_t threads = worker_count();
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < threads * 4; ++k) {
    std::size_t at = text.find('\n', text.size() * k / (threads * 4));
    if (at == std::string::npos) break;
    if (at + 1 > starts.back()) starts.push_back(at + 1);
  }
  starts.push_back(text.size());
  std::vector<double> sums(starts.size(), 0.0);
  const auto t0 = std::chrono::steady_clock::now();
  parallel_for(starts.size() - 1, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const char* p = text.data() + starts[r];
      const char* end = text.data() + starts[r + 1];
      double sum = 0;
      while (p < end) {
        double v = 0;
        const auto [q, ec] = std::from_chars(p, end, v);
        if (ec == std::errc{}) sum += v;
        p = q;
        while (p < end && *p != ',' && *p != '\n') ++p;
        ++p;
      }
      sums[r] = sum;
    }
  });
  const double s = seconds_since(t0);
  checksum = 0;
  for (double x : sums) checksum += x;
  return s;
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  using namespace kestrova;
  // "load <file>": reads one file and prints the time and the process's peak memory.
  if (argc == 3 && std::string(argv[1]) == "load") {
    const auto t0 = std::chrono::steady_clock::now();
    const FeatureTable t = load_table_csv(argv[2]);
    std::printf("load_table_csv of %s: %zu x %zu cells, %.2f s, peak resident %s\n", argv[2],
                t.row_count(), t.column_count(), seconds_since(t0),
                format_bytes(static_cast<double>(peak_resident_bytes())).c_str());
    return 0;
  }
  // An optional argument: the number of threads both passes use (all the process may use).
  if (argc > 1) set_worker_count(static_cast<std::size_t>(std::atoi(argv[1])));
  const std::size_t threads = worker_count();
  const char* scale_text = std::getenv("KESTROVA_BENCH_SCALE");
  const double scale = scale_text ? std::atof(scale_text) : 1.0;
  const std::size_t rows = std::max<std::size_t>(1, static_cast<std::size_t>(20000 * scale));
  const char* dir = std::getenv("KESTROVA_BENCH_DIR");
  const std::filesystem::path path =
      (dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
      "kestrova-bench-read.csv";
  save_table_csv(make_table(rows, 3000), path);
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  double best_bare = 1e30, best_read = 1e30, checksum = 0;
  std::size_t cells = 0;
  for (int round = 0; round < 5; ++round) {
    best_bare = std::min(best_bare, bare_pass(text, checksum));
    const auto t0 = std::chrono::steady_clock::now();
    const FeatureTable t = load_table_csv(path);
    best_read = std::min(best_read, seconds_since(t0));
    cells = t.row_count() * t.column_count();
  }
  std::printf("cores %zu, file %.0f MB, %zu cells (checksum %.3g)\n", threads, mb, cells,
              checksum);
  std::printf("bare from_chars pass: %.3f s, %.0f MB/s\n", best_bare, mb / best_bare);
  std::printf("load_table_csv:       %.3f s, %.0f MB/s\n", best_read, mb / best_read);
  std::printf("ratio (goal >= 0.60): %.2f\n", best_bare / best_read);
  // One core each, which a loaded machine disturbs less.
  set_worker_count(1);
  const double one_bare = bare_pass(text, checksum);
  const auto t1 = std::chrono::steady_clock::now();
  load_table_csv(path);
  const double one_read = seconds_since(t1);
  std::printf("on one core: bare %.0f MB/s, load_table_csv %.0f MB/s, ratio %.2f\n", mb / one_bare,
              mb / one_read, one_bare / one_read);
  std::printf("peak resident: %s\n", format_bytes(static_cast<double>(peak_resident_bytes())).c_str());
  std::filesystem::remove(path);
  return 0;
}
