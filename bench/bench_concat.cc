// bench_concat.cc: concat_rows of two wide tables, 10k, 40k and 1M columns; prints the times.
// The columns of the second table are the first's in reverse, half of them with other labels.
#include <chrono>
#include <cstdio>
#include <vector>

#include "kestrova/core/feature_table.h"

int main() {
  using namespace kestrova;
  for (const std::size_t n : {10000u, 40000u, 1000000u}) {
    const std::size_t rows = 4;
    std::vector<double> first(n), second(n);
    for (std::size_t j = 0; j < n; ++j) {
      first[j] = 600 + static_cast<double>(j) * 0.01;
      second[j] = 600 + static_cast<double>(n - 1 - j) * 0.01 + (j % 2 ? 0.005 : 0.0);
    }
    const std::vector<FeatureTable> list = {
        FeatureTable::from_matrix(std::vector<float>(rows * n, 1.0f), rows, first),
        FeatureTable::from_matrix(std::vector<float>(rows * n, 2.0f), rows, second)};
    const auto t0 = std::chrono::steady_clock::now();
    const FeatureTable c = FeatureTable::concat_rows(list);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("concat_rows of 2 x %zu columns (%zu rows each): %.3f s, %zu columns out\n", n,
                rows, s, c.column_count());
  }
  return 0;
}
