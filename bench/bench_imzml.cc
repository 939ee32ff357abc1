// bench_imzml.cc: reading realistic runs written by the imzML writer: XML MB/s, .ibd GB/s,
// spectra/s, and peak resident memory against the bytes the arrays hold.
// KESTROVA_BENCH_SCALE (default 1) scales the spectrum counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <expat.h>

#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/imzml/imzml_reader.h"
#include "kestrova/imzml/imzml_writer.h"

namespace kestrova {
namespace {

// Times reading imzML files that the benchmarks first write themselves. make_run writes a
// processed and a continuous run at most once per process, and the benchmarks for opening, thread
// scaling, bare expat parsing and full reading share them; the nesting benchmark makes its own
// small file. Setup stays outside the timed loops, though it reaches the disk and can take long.
// Benchmarks that change the worker count set it to 0 again before they end, so the next one
// starts from the default.
double scale() {
  const char* s = std::getenv("KESTROVA_BENCH_SCALE");
  return s ? std::atof(s) : 1.0;
}

// An empty path means the run is not written yet. array_bytes is computed from the counts and
// value sizes, not measured on disk.
struct Run {
  std::filesystem::path imzml;
  std::uint64_t array_bytes = 0;
};

// 20,000 processed spectra x 5,000 peaks (64-bit m/z, 32-bit intensity), or 5,000 continuous
// spectra x 20,000 points (32-bit both), written once into the temporary folder.
const Run& make_run(bool continuous) {
  // Indexed by the flag: 0 is the processed run, 1 the continuous one. Being static, the entries
  // outlive the call, which makes the returned reference valid for later callers.
  static Run runs[2];
  Run& run = runs[continuous];
  if (!run.imzml.empty()) return run;
  const std::size_t spectra = static_cast<std::size_t>((continuous ? 5000 : 20000) * scale());
  const std::size_t points = continuous ? 20000 : 5000;
  run.imzml = std::filesystem::temp_directory_path() /
              (continuous ? "kestrova-bench-continuous.imzML" : "kestrova-bench-processed.imzML");
  ImzmlWriterOptions o;
  o.mode = continuous ? StorageMode::continuous : StorageMode::processed;
  o.mz_type = continuous ? DataType::f32 : DataType::f64;
  o.intensity_type = DataType::f32;
  ImzmlWriter w(run.imzml, o);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mz(100, 1000);
  std::vector<double> m(points), v(points);
  for (std::size_t i = 0; i < spectra; ++i) {
    // A continuous run draws its m/z axis once and passes the same values for every spectrum; a
    // processed run draws and sorts a new axis each time.
    if (!continuous || i == 0) {
      for (double& x : m) x = mz(rng);
      std::sort(m.begin(), m.end());
    }
    for (double& x : v) x = mz(rng);
    // Pixels fill rows of 200 and count from 1: spectrum 199 is at (200, 1) and spectrum 200 at
    // (1, 2).
    w.add_spectrum(m, v, Pixel{static_cast<std::int64_t>(i % 200 + 1),
                               static_cast<std::int64_t>(i / 200 + 1), 1});
  }
  w.finish();
  // At scale 1 the processed run holds 100 million peaks of 12 bytes, 1.2 GB. The continuous run
  // holds 400 MB of intensities plus a single axis of 80,000 bytes.
  run.array_bytes = spectra * points * 4 + (continuous ? points * 4 : spectra * points * 8);
  return run;
}

void bm_open_xml(benchmark::State& state) {
  const Run& run = make_run(state.range(0) != 0);
  const auto xml_bytes = std::filesystem::file_size(run.imzml);
  for (auto _ : state) {
    ImzmlReader r = ImzmlReader::open(run.imzml);
    benchmark::DoNotOptimize(r.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml_bytes));
  state.counters["xml_MB"] = static_cast<double>(xml_bytes) / 1e6;
}

// The index read on one thread against the same read on `threads` (0: worker_count()), the best
// of the iterations each, since the machine is shared; the goal is 6x on 8 cores.
void bm_index_threads(benchmark::State& state) {
  const Run& run = make_run(false);
  const auto xml_bytes = static_cast<double>(std::filesystem::file_size(run.imzml));
  const auto threads = static_cast<std::size_t>(state.range(0));
  double one_s = 1e300, many_s = 1e300;
  for (auto _ : state) {
    // Both thread counts are timed within each iteration, so a slow spell of the machine tends to
    // touch both.
    for (std::size_t t : {std::size_t{1}, threads}) {
      set_worker_count(t);
      const auto start = std::chrono::steady_clock::now();
      ImzmlReader r = ImzmlReader::open(run.imzml);
      benchmark::DoNotOptimize(r.size());
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // The argument must not be 1, since both passes would then update one_s and many_s would
      // keep its starting 1e300. An argument of 0 goes to many_s.
      double& best = t == 1 ? one_s : many_s;
      best = std::min(best, took.count());
    }
  }
  set_worker_count(0);
  state.counters["threads"] = static_cast<double>(threads ? threads : worker_count());
  state.counters["one_thread_MB/s"] = xml_bytes / one_s / 1e6;
  state.counters["threads_MB/s"] = xml_bytes / many_s / 1e6;
  state.counters["ratio"] = one_s / many_s;
}

// Elements nested `depth` levels deep inside one spectrum, each with a term: the time per level
// stays flat as the depth grows when finding a term's owner is constant time.
void bm_deep_nesting(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const auto path = std::filesystem::temp_directory_path() / "kestrova-bench-deep.imzML";
  {
    // The writer supplies a complete one-spectrum file, and the block ends its life before the
    // text is read back.
    ImzmlWriter w(path, {});
    const std::vector<double> m{100, 200}, v{1, 2};
    w.add_spectrum(m, v, Pixel{1, 1, 1});
    w.finish();
  }
  std::string xml;
  {
    std::ifstream in(path, std::ios::binary);
    xml.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string nest;
  // Each level opens a userParam and leaves it open, so the cvParam of level 3 has three of them
  // around it. The next loop adds one closing tag per level, which keeps the XML well formed.
  for (std::size_t i = 0; i < depth; ++i) nest += "<userParam name=\"n\"><cvParam accession=\"MS:1\"/>";
  for (std::size_t i = 0; i < depth; ++i) nest += "</userParam>";
  const auto at = xml.find("</scan>");
  if (at == std::string::npos) {
    state.SkipWithError("the writer wrote no <scan>");
    return;
  }
  xml.insert(at, nest);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the reader opens it.
  std::ofstream(path, std::ios::binary) << xml;
  set_worker_count(1);
  for (auto _ : state) {
    ImzmlReader r = ImzmlReader::open(path);
    benchmark::DoNotOptimize(r.size());
  }
  set_worker_count(0);
  // Items are nesting levels, so equal rates at 50,000 and 200,000 mean the cost per level did not
  // grow.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * depth));
}

// The floor: expat over the same file with handlers that do nothing.
void bm_expat_baseline(benchmark::State& state) {
  const Run& run = make_run(state.range(0) != 0);
  std::ifstream in(run.imzml, std::ios::binary);
  // Loaded before the loop, so the floor holds parsing only and no disk reading.
  const std::string xml{std::istreambuf_iterator<char>(in), {}};
  for (auto _ : state) {
    // A parser that has taken its final buffer cannot parse another document as it stands, so each
    // iteration creates and frees one.
    XML_Parser p = XML_ParserCreateNS(nullptr, '|');
    XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {},
                          [](void*, const XML_Char*) {});
    XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void bm_read_all(benchmark::State& state) {
  const Run& run = make_run(state.range(0) != 0);
  std::uint64_t spectra = 0;
  // The peak belongs to the whole process and does not fall, so earlier benchmarks may have set
  // it. If rss_before_GB equals peak_rss_GB, this benchmark did not raise it.
  const std::uint64_t rss_before = peak_resident_bytes();
  std::uint64_t held = 0;
  for (auto _ : state) {
    ImzmlReader r = ImzmlReader::open(run.imzml);
    SpectrumList all;
    all.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) all.push_back(r.spectrum(i));
    spectra += all.size();
    // Restarted each iteration, so it describes one list, while the spectra count adds up over all
    // iterations.
    held = 0;
    // An m/z array shared with the previous spectrum counts as 0 bytes, so an axis shared by a
    // whole continuous run is counted once.
    for (std::size_t i = 0; i < all.size(); ++i)
      held += all[i].intensities.value_bytes() +
              (i > 0 && all[i].mzs.shares_values_with(all[i - 1].mzs) ? 0 : all[i].mzs.value_bytes());
    benchmark::DoNotOptimize(all.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.array_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(spectra));
  state.counters["array_GB"] = static_cast<double>(run.array_bytes) / 1e9;
  state.counters["held_GB"] = static_cast<double>(held) / 1e9;
  state.counters["peak_rss_GB"] = static_cast<double>(peak_resident_bytes()) / 1e9;
  state.counters["rss_before_GB"] = static_cast<double>(rss_before) / 1e9;
}

BENCHMARK(bm_index_threads)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(bm_deep_nesting)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(bm_expat_baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bm_open_xml)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bm_read_all)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
