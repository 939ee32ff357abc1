// cli.cc: bin, concat, plot, info and demo; bin streams the run in blocks of spectra.
#include "cli.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>

#include "kestrova/chart/chart_page.h"
#include "kestrova/core/atomic_file.h"
#include "kestrova/core/averages.h"
#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parse_number.h"
#include "kestrova/files/table_files.h"
#include "kestrova/imzml/imzml_reader.h"
#include "kestrova/imzml/imzml_writer.h"

namespace kestrova {

namespace {

const char* const usage_text =
    "Usage:\n"
    "  kestrova-cli bin RUN.imzML -o OUT --class NAME --min MZ --max MZ --bin WIDTH"
    " [--normalize] [--log] [--timings]\n"
    "  kestrova-cli concat IN1 IN2 ... -o OUT\n"
    "  kestrova-cli plot TABLE -o CHART.html\n"
    "  kestrova-cli info RUN.imzML\n"
    "  kestrova-cli demo DIR\n"
    "\n"
    "OUT and TABLE end in .csv (CSV) or .xlsx (workbook). Inputs of concat are read by their\n"
    "ending (.csv or .xlsx, lower case); others are skipped.\n"
    "\n"
    "Examples:\n"
    "  kestrova-cli bin tumor.imzML -o tumor.csv --class tumor --min 600 --max 1000 --bin 0.1"
    " --normalize\n"
    "  kestrova-cli concat tumor.csv healthy.xlsx -o both.csv\n"
    "  kestrova-cli plot both.csv -o both.html\n"
    "  kestrova-cli info tumor.imzML\n"
    "  kestrova-cli demo demo-runs\n";

// A command line that does not fit the usage; exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::filesystem::path as_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

TableFormat output_format(const std::string& out) {
  if (ends_with(out, ".csv")) return TableFormat::csv;
  if (ends_with(out, ".xlsx")) return TableFormat::xlsx;
  throw UsageError("the output '" + out + "' must end in .csv or .xlsx");
}

FeatureTable read_table(const std::string& path) {
  if (ends_with(path, ".csv")) return load_table_csv(as_path(path));
  return load_table_xlsx(as_path(path));
}

struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // -o, --class, --min, --max, --bin, --block-rows
  bool normalize = false, log = false, timings = false;

  const std::string& need(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end()) throw UsageError("missing " + key);
    return it->second;
  }
  double number(const std::string& key) const {
    const std::string& text = need(key);
    const auto v = parse_decimal(text);
    if (!v) throw UsageError(key + " '" + text + "' is not a number");
    return *v;
  }
};

Options parse(const std::vector<std::string>& args, std::size_t from) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--normalize") o.normalize = true;
    else if (a == "--log") o.log = true;
    else if (a == "--timings") o.timings = true;
    else if (a == "-o" || a == "--class" || a == "--min" || a == "--max" || a == "--bin" ||
             a == "--block-rows") {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      o.values[a] = args[++i];
    } else if (a.size() > 1 && a[0] == '-' && !parse_decimal(a)) {
      throw UsageError("unknown option " + a);
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

class Progress {
 public:
  Progress(std::ostream& err, bool on, std::size_t total)
      : err_(err), on_(on && total > 0), total_(total), start_(clock::now()) {}
  void update(std::size_t done) {
    if (!on_) return;
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    const int percent = static_cast<int>(static_cast<double>(done) / static_cast<double>(total_) * 100);
    const int filled = percent * 30 / 100;
    err_ << "\r[" << std::string(filled, '#') << std::string(30 - filled, ' ') << "] " << percent
         << "% " << static_cast<long long>(seconds > 0 ? done / seconds : 0) << " spectra/s"
         << std::flush;
  }
  void done() {
    if (on_) err_ << '\n';
  }

 private:
  using clock = std::chrono::steady_clock;
  std::ostream& err_;
  bool on_;
  std::size_t total_;
  clock::time_point start_;
};

int cmd_bin(const Options& o, std::ostream& err, bool progress_on) {
  if (o.positional.size() != 1) throw UsageError("bin takes one run");
  const std::string& out = o.need("-o");
  const TableFormat format = output_format(out);
  const std::string& class_name = o.need("--class");
  const double mz_min = o.number("--min"), mz_max = o.number("--max"), width = o.number("--bin");

  using clock = std::chrono::steady_clock;
  double load_s = 0, bin_s = 0, write_s = 0;
  auto t = clock::now();
  auto lap = [&t](double& into) {
    const auto now = clock::now();
    into += std::chrono::duration<double>(now - t).count();
    t = now;
  };

  ImzmlReader reader = ImzmlReader::open(as_path(o.positional[0]));
  if (auto w = reader.uuid_warning()) err << "kestrova-cli: warning: " << *w << '\n';
  const std::size_t total = reader.size();

  // The header, and the memory one block needs: rows are independent, so only a block of the
  // matrix is ever held. Blocks of about 16 MiB stay below the size at which the allocator maps
  // fresh pages for every block.
  const FeatureTable header = matrix_class_binned({}, class_name, width, mz_min, mz_max);
  const std::size_t bins = header.column_count() - 1;
  std::size_t block = std::clamp<std::size_t>((std::size_t{16} << 20) / (bins * 4 + 1), 64, 4096);
  if (auto it = o.values.find("--block-rows"); it != o.values.end())
    block = std::max<std::size_t>(1, static_cast<std::size_t>(std::stoull(it->second)));
  lap(load_s);

  TableWriter writer(as_path(out), format, header, total);
  Progress progress(err, progress_on, total);
  // The next block is read while this one is binned and written; the reader is used by one
  // thread at a time, the one reading.
  double read_s = 0;
  auto read_block = [&reader, &read_s, block, total](std::size_t first) {
    const auto start = clock::now();
    SpectrumList spectra;
    const std::size_t last = std::min(total, first + block);
    spectra.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) spectra.push_back(reader.spectrum(i));
    read_s += std::chrono::duration<double>(clock::now() - start).count();
    return spectra;
  };
  std::future<SpectrumList> next;
  if (total > 0) next = std::async(std::launch::async, read_block, 0);
  for (std::size_t first = 0; first < total; first += block) {
    const std::size_t last = std::min(total, first + block);
    SpectrumList spectra = next.get();
    if (last < total) next = std::async(std::launch::async, read_block, last);
    lap(load_s);
    const FeatureTable rows =
        matrix_class_binned(spectra, class_name, width, mz_min, mz_max, o.normalize, o.log);
    spectra.clear();
    lap(bin_s);
    writer.write_rows(rows);
    lap(write_s);
    progress.update(last);
  }
  writer.finish();
  lap(write_s);
  progress.done();
  if (o.timings) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "timings: load %.3f s (%.3f s of it waited for), bin %.3f s, write %.3f s\n",
                  read_s, load_s, bin_s, write_s);
    err << line;
  }
  return 0;
}

int cmd_concat(const Options& o) {
  const std::string& out = o.need("-o");
  const TableFormat format = output_format(out);
  if (o.positional.empty()) throw UsageError("concat needs input files");
  std::vector<FeatureTable> tables;
  for (const std::string& in : o.positional)
    if (ends_with(in, ".csv") || ends_with(in, ".xlsx")) tables.push_back(read_table(in));
  if (tables.empty())
    throw Error("none of the inputs ends in .csv or .xlsx, so there is nothing to concatenate");
  const FeatureTable all = FeatureTable::concat_rows(tables);
  if (format == TableFormat::csv) save_table_csv(all, as_path(out));
  else save_table_xlsx(all, as_path(out));
  return 0;
}

int cmd_plot(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("plot takes one table");
  const std::string& in = o.positional[0];
  if (!ends_with(in, ".csv") && !ends_with(in, ".xlsx"))
    throw UsageError("the table '" + in + "' must end in .csv or .xlsx");
  const std::string& out = o.need("-o");
  write_chart_page(average_spectra_chart(read_table(in)), as_path(out));
  return 0;
}

int cmd_info(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.positional.size() != 1) throw UsageError("info takes one run");
  ImzmlReader reader = ImzmlReader::open(as_path(o.positional[0]));
  if (auto w = reader.uuid_warning()) err << "kestrova-cli: warning: " << *w << '\n';
  const RunSummary s = reader.summary();
  out << "spectra: " << s.spectrum_count << '\n'
      << "storage: " << storage_mode_name(s.mode) << '\n'
      << "m/z array: " << (s.mz_type ? data_type_name(*s.mz_type) : "-") << '\n'
      << "intensity array: " << (s.intensity_type ? data_type_name(*s.intensity_type) : "-") << '\n'
      << "compression: " << (s.compressed ? "zlib" : "none") << '\n';
  if (s.mz_min) out << "m/z range: " << real_text(*s.mz_min) << " to " << real_text(*s.mz_max) << '\n';
  else out << "m/z range: -\n";
  if (s.spectrum_count)
    out << "pixels: x " << s.pixel_min.x << " to " << s.pixel_max.x << ", y " << s.pixel_min.y
        << " to " << s.pixel_max.y << ", z " << s.pixel_min.z << " to " << s.pixel_max.z << '\n';
  if (!s.uuid.empty()) out << "uuid: " << s.uuid << '\n';
  return 0;
}

// Two tissue-like runs: shared peaks, and peaks only one tissue has, over noise.
void write_demo_run(const std::filesystem::path& path, std::uint32_t seed,
                    const std::vector<std::pair<double, double>>& peaks) {
  ImzmlWriter writer(path, {});
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise_mz(600, 1000);
  std::uniform_real_distribution<double> noise_in(0, 4);
  std::normal_distribution<double> scale(1.0, 0.15);
  const int width = 20, height = 15;
  for (int y = 1; y <= height; ++y)
    for (int x = 1; x <= width; ++x) {
      std::vector<std::pair<double, double>> points;
      for (int k = 0; k < 300; ++k) points.emplace_back(noise_mz(rng), noise_in(rng));
      // Stronger towards the middle of the section, as tissue is.
      const double dx = (x - width / 2.0) / width, dy = (y - height / 2.0) / height;
      const double tissue = std::exp(-4 * (dx * dx + dy * dy));
      for (auto [centre, height_of] : peaks) {
        const double h = height_of * tissue * std::max(0.2, scale(rng));
        for (int k = -4; k <= 4; ++k)
          points.emplace_back(centre + k * 0.02, h * std::exp(-0.5 * k * k / 2.0));
      }
      std::sort(points.begin(), points.end());
      std::vector<double> mzs, ins;
      for (auto [m, v] : points) {
        mzs.push_back(m);
        ins.push_back(v);
      }
      writer.add_spectrum(mzs, ins, Pixel{x, y, 1});
    }
  writer.finish();
}

int cmd_demo(const Options& o, std::ostream& out) {
  if (o.positional.size() != 1) throw UsageError("demo takes one folder");
  const std::filesystem::path dir = as_path(o.positional[0]);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error("cannot create the folder " + path_text(dir) + ": " + ec.message());
  const auto a = dir / "tissue_a.imzML", b = dir / "tissue_b.imzML";
  write_demo_run(a, 1, {{650.3, 120}, {721.4, 80}, {802.5, 150}, {880.1, 60}});
  write_demo_run(b, 2, {{650.3, 110}, {760.2, 90}, {802.5, 40}, {910.7, 130}});
  out << path_text(a) << '\n' << path_text(b) << '\n';
  return 0;
}

std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool progress) {
  try {
    if (args.empty()) throw UsageError("no command given");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
      out << usage_text;
      return 0;
    }
    const Options o = parse(args, 1);
    if (command == "bin") return cmd_bin(o, err, progress);
    if (command == "concat") return cmd_concat(o);
    if (command == "plot") return cmd_plot(o);
    if (command == "info") return cmd_info(o, out, err);
    if (command == "demo") return cmd_demo(o, out);
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    err << "kestrova-cli: " << one_line(e.what()) << "\n\n" << usage_text;
    return 2;
  } catch (const std::exception& e) {
    err << "kestrova-cli: " << one_line(e.what()) << '\n';
    return 1;
  }
}

}  // namespace kestrova
