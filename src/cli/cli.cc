// cli.cc: bin, concat, plot, info and demo, with their help; bin streams the run in blocks.
#include "cli.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>

#include "kestrova/chart/chart_page.h"
#include "kestrova/core/averages.h"
#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/parse_number.h"
#include "kestrova/core/text.h"
#include "kestrova/files/table_files.h"
#include "kestrova/imzml/imzml_reader.h"
#include "kestrova/imzml/imzml_writer.h"
#include "run_header.h"

namespace kestrova {

namespace {

// What an option's value must be.
enum class Value { none, text, number, count };

// One row of a command's option table. Parsing, the usage line, the help page and the error
// messages all read it. Each option that takes a value must have a meta, because the messages
// append it without a null test.
struct OptionSpec {
  const char* name;
  Value value;
  const char* meta;  // the value's placeholder in the usage, e.g. "MZ"
  const char* help;  // what the option does; the placeholder's meaning when it is required
  // Shapes the usage line and the help text but does not enforce anything: parse() does not look
  // at it, and a missing option is reported when the command asks for it with need().
  bool required = false;
};

// details must not be null, since command_help() reads its first character; an empty string leaves
// the paragraph out.
struct CommandSpec {
  const char* name;
  const char* operands;  // e.g. "RUN.imzML"
  const char* summary;
  std::vector<OptionSpec> options;
  const char* details;  // after the options
  const char* example;
};

// Shared by bin, concat and plot. It stands before the command table because that table copies it.
const OptionSpec threads_option{
    "--threads", Value::count, "N",
    "worker threads to use (default: the CPUs this process\n"
    "may run on)"};

// The order here is the order in the overview. Options and UsageError keep pointers to these
// elements, so the vector must stay unchanged while the program runs. A new command also needs its
// own branch in run_cli().
const std::vector<CommandSpec> commands = {
    {"bin", "RUN.imzML",
     "Lays each spectrum of a run onto one m/z grid: one row each.",
     {{"-o", Value::text, "OUT",
       "the table to write: CSV when OUT ends in .csv, a workbook\n"
       "when it ends in .xlsx (any letter case); an existing OUT\n"
       "is replaced only once the new table is complete",
       true},
      {"--class", Value::text, "NAME", "the class written into every row's Class cell (UTF-8)",
       true},
      {"--min", Value::number, "MZ", "the first bin edge, in the file's m/z units", true},
      {"--max", Value::number, "MZ",
       "the nominal upper end of the range: edges run from --min\n"
       "in steps of --bin and stay below --max + --bin, so the\n"
       "last bin may start at --max",
       true},
      {"--bin", Value::number, "WIDTH", "the bin width, in m/z units", true},
      {"--normalize", Value::none, nullptr,
       "divide each cell by the sum of its row (a row whose sum\n"
       "is 0 stays as it is)"},
      {"--log", Value::none, nullptr,
       "replace every cell v by ln(1 + v), the natural\n"
       "logarithm, after --normalize when both are given"},
      threads_option,
      {"--block-rows", Value::count, "N",
       "spectra binned and written at a time (default: about\n"
       "16 MiB of cells)"},
      {"--timings", Value::none, nullptr, "print the time of each stage on standard error"}},
     "The table has a first column \"Class\", then one column per bin, labelled with the bin's centre rounded to two decimals (so bins of 0.01 or narrower can share a label; the columns stay separate). A cell is the sum of the spectrum's intensities in that bin, in single precision (float32); a peak exactly on an edge belongs to the bin that starts there, and peaks outside the grid are dropped. The CSV is byte for byte what the window writes.",
     "kestrova-cli bin tumor.imzML -o tumor.csv --class tumor --min 600 --max 1000 --bin 0.1"
     " --normalize"},
    {"concat", "IN1 IN2 ...",
     "Stacks the rows of tables into one, columns lined up by label.",
     {{"-o", Value::text, "OUT", "the table to write, .csv or .xlsx as for bin", true},
      threads_option},
     "Each input is read by its ending: .csv or .xlsx in any letter case. Inputs with another ending are skipped, with a warning naming each. Columns missing from a table are empty in its rows.",
     "kestrova-cli concat tumor.csv healthy.xlsx -o both.csv"},
    {"plot", "TABLE",
     "Charts the average spectrum of each class of a table.",
     {{"-o", Value::text, "CHART.html",
       "the page to write; it must end in .html or .htm", true},
      threads_option},
     "TABLE is a .csv or .xlsx table with a \"Class\" column. The page holds plotly.js and the data, and loads nothing from the network; open it in any web browser (zoom, pan and a PNG download in its tool bar).",
     "kestrova-cli plot both.csv -o both.html"},
    {"info", "RUN.imzML",
     "Describes a run: spectra, storage, arrays, m/z range, pixels.",
     {{"--json", Value::none, nullptr, "print one JSON object instead of lines of text"}},
     "Also the spectrum type (centroid or profile), the polarity and the pixel size, where the file gives them (the type and polarity as its file content or first spectrum says).",
     "kestrova-cli info tumor.imzML"},
    {"demo", "DIR", "Writes two small example runs (tissue_a, tissue_b) into DIR.",
     {},
     "",
     "kestrova-cli demo demo-runs"},
};

// A command line that does not fit the usage; exit status 2. `command` names the command whose
// usage follows the message (none: the overview).
class UsageError : public std::runtime_error {
 public:
  // The pointer is stored as given, so it must refer to an entry of the command table, which is
  // still there when run_cli() catches the exception.
  UsageError(const std::string& what, const CommandSpec* command = nullptr)
      : std::runtime_error(what), command(command) {}
  const CommandSpec* command;
};

// The match is exact and case-sensitive. The result is null for an unknown name, so callers test
// it before use.
const CommandSpec* find_command(const std::string& name) {
  for (const CommandSpec& c : commands)
    if (name == c.name) return &c;
  return nullptr;
}

// `text` broken into lines of at most `width` characters at spaces, every line after the first
// indented by `indent`.
std::string wrap(const std::string& text, std::size_t width, std::size_t indent) {
  // `out` collects finished lines and `line` is the one being filled. It is written out only when
  // the next word does not fit.
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 is the space before the word. With width 10, a line of 8 characters still takes a
    // 1-letter word (8 + 1 + 1 = 10), while one of 9 breaks. A word longer than the width is not
    // cut.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = std::string(indent, ' ');
    } else if (!line.empty() && line.find_first_not_of(' ') != std::string::npos) {
      // A line holding nothing but its indent gets no extra space, so its text begins exactly at
      // the indent.
      line += ' ';
    }
    line += word;
    start = end + 1;
  }
  // The last line comes back without a newline; callers add their own.
  return out + line;
}

std::string usage_line(const CommandSpec& c) {
  std::string line = std::string("kestrova-cli ") + c.name + " " + c.operands;
  for (const OptionSpec& o : c.options) {
    line += o.required ? " " : " [";
    line += o.name;
    if (o.meta) line.append(" ").append(o.meta);
    if (!o.required) line += ']';
  }
  return line;
}

std::string overview() {
  std::string s = "Usage:\n";
  // Wrapped at 78 because two spaces go in front, which keeps the first line within 80 columns.
  for (const CommandSpec& c : commands) s += "  " + wrap(usage_line(c), 78, 6) + "\n";
  s += "  kestrova-cli help COMMAND   (or COMMAND --help): every option of COMMAND\n"
       "  kestrova-cli --version\n\nCommands:\n";
  for (const CommandSpec& c : commands) {
    std::string name = c.name;
    // Pads the name so the summaries line up. resize() would also cut a name longer than 8
    // characters; the longest now is "concat", with 6.
    name.resize(8, ' ');
    s += std::string("  ") + name + c.summary + "\n";
  }
  s += "\nExit status: 0 success, 1 a failure (one line on standard error), 2 a command\n"
       "line that does not fit (the usage follows). Warnings go to standard error.\n\nExamples:\n";
  for (const CommandSpec& c : commands) s += std::string("  ") + c.example + "\n";
  return s;
}

// Indents every line after the first of `text` to `column`.
std::string hang(const std::string& text, std::size_t column) {
  std::string out;
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += std::string(column, ' ');
  }
  return out;
}

std::string command_help(const CommandSpec& c) {
  std::string s = wrap("Usage: " + usage_line(c), 80, 6) + "\n\n" + c.summary + "\n";
  // The remark about brackets appears only if the usage line has some. For a command without
  // options any_of is false, so demo gets the plain heading with just --help under it.
  const bool optional = std::any_of(c.options.begin(), c.options.end(),
                                    [](const OptionSpec& o) { return !o.required; });
  s += optional ? "\nOptions (those in brackets above may be left out):\n" : "\nOptions:\n";
  constexpr std::size_t column = 20;
  for (const OptionSpec& o : c.options) {
    std::string left = std::string("  ") + o.name + (o.meta ? std::string(" ") + o.meta : "");
    // Help starts at column 20: "  --class NAME" has 14 characters and gets 6 spaces. A left part
    // of more than 18 would still get two spaces, and its first help line would start further
    // right than the lines hung below it.
    left.resize(std::max(column, left.size() + 2), ' ');
    s += left + hang(o.help, column) + "\n";
  }
  s += "  --help            this text\n";
  if (*c.details) s.append("\n").append(wrap(c.details, 80, 0)).append("\n");
  s += std::string("\nExample:\n  ") + c.example + "\n";
  return s;
}

// The parsed command line of one command.
struct Options {
  const CommandSpec* command;
  std::vector<std::string> positional;
  // Raw texts keyed by option name with its dashes. number() and count() convert them on each
  // call.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  // Throws logic_error and not UsageError, because a name missing from the table is a mistake in
  // this program and not in the user's command line.
  const OptionSpec& option(const std::string& name) const {
    for (const OptionSpec& o : command->options)
      if (name == o.name) return o;
    throw std::logic_error("no option " + name);
  }
  bool flag(const std::string& name) const { return flags.count(name) > 0; }
  // The pointer leads into the map, so it holds only as long as this Options object and its entry
  // do.
  const std::string* find(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  // This is where a required option is enforced. The message is built from the table, for example
  // "missing --bin WIDTH: the bin width, in m/z units". An empty text counts as given.
  const std::string& need(const std::string& name) const {
    if (const std::string* v = find(name)) return *v;
    const OptionSpec& o = option(name);
    throw UsageError("missing " + std::string(o.name) + " " + o.meta + ": " + first_line(o.help),
                     command);
  }
  double number(const std::string& name) const {
    const std::string& text = need(name);
    const auto v = parse_decimal(text);
    // The finite test is separate so that an infinity or a NaN, should the parser yield one, never
    // reaches the grid arithmetic.
    if (!v || !std::isfinite(*v))
      throw UsageError(name + " '" + text + "' is not a number; " + option(name).meta + " is " +
                           first_line(option(name).help) + " (e.g. 600 or 0.1)",
                       command);
    return *v;
  }
  // None means the option was not given, which leaves the default to the caller. That also makes
  // it usable for an option the command does not have.
  std::optional<std::size_t> count(const std::string& name) const {
    const std::string* text = find(name);
    if (!text) return std::nullopt;
    unsigned long long v = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    const auto [end, ec] = std::from_chars(first, last, v);
    // from_chars stops at the first character it cannot use, so "12x" is caught by end != last. It
    // accepts no leading space or plus sign, reports overflow through ec, and 0 fails the lower
    // bound.
    if (text->empty() || ec != std::errc() || end != last || v < 1 || v > 1000000000)
      throw UsageError(name + " '" + *text + "' is not a whole number from 1 to 1000000000; " +
                           option(name).meta + " is the number of " +
                           (name == "--threads" ? "worker threads" : "spectra in a block"),
                       command);
    return static_cast<std::size_t>(v);
  }
  // `what` completes the sentence, as in "plot takes one table (TABLE), not 2 operands".
  void positional_count(std::size_t n, const char* what) const {
    if (positional.size() != n)
      throw UsageError(std::string(command->name) + " takes " + what + " (" + command->operands +
                           "), not " + std::to_string(positional.size()) + " operands",
                       command);
  }

  // The help text of an option up to its first "; ", on one line.
  static std::string first_line(const char* text) {
    std::string s = text;
    std::replace(s.begin(), s.end(), '\n', ' ');
    // Without a "; " find() gives npos and substr() returns the whole text. For bin's -o the
    // result ends at "(any letter case)".
    return s.substr(0, s.find("; "));
  }
};

// Returns none when the command line asks for the command's help.
std::optional<Options> parse(const CommandSpec& command, const std::vector<std::string>& args) {
  Options o{&command, {}, {}, {}};
  // Starts at 1 because args[0] is the command's name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes effect as soon as it is reached: a fault earlier in the line has already thrown, and
    // whatever follows is not looked at. Directly after an option that takes a value, --help is
    // consumed as that value.
    if (a == "--help" || a == "-h") return std::nullopt;
    const OptionSpec* known = nullptr;
    for (const OptionSpec& s : command.options)
      if (a == s.name) known = &s;
    if (known && known->value == Value::none) {
      o.flags.insert(a);
    } else if (known) {
      if (i + 1 >= args.size())
        throw UsageError(a + " needs a value: " + known->meta + ", " + Options::first_line(known->help),
                         &command);
      // The next argument is taken whatever it looks like, so a value may begin with a dash. When
      // an option is repeated, the last value wins.
      o.values[a] = args[++i];
      // Called for the check alone and the result is dropped. A malformed number is thus reported
      // while parsing, before a command opens its files.
      if (known->value == Value::number) o.number(a);
      if (known->value == Value::count) o.count(a);
    } else if (a.size() > 1 && a[0] == '-' && !parse_decimal(a)) {
      // A lone "-" and negative numbers such as -5 do not get here; they count as operands.
      // Options match by their full name, so the form --bin=0.1 is unknown too.
      throw UsageError("unknown option " + a + " for " + command.name + " (see kestrova-cli help " +
                           command.name + ")",
                       &command);
    } else {
      o.positional.push_back(a);
    }
  }
  // Done last, so a command line that fails to parse, or one that asks for help, leaves the worker
  // count alone. For commands without --threads, count() gives none.
  if (const auto threads = o.count("--threads")) set_worker_count(*threads);
  return o;
}

// Takes the format from the ending of -o. bin and concat call it before reading input, so a wrong
// ending is reported at once.
TableFormat output_format(const Options& o) {
  const std::string& out = o.need("-o");
  if (const auto f = table_format_of(path_from_utf8(out))) return *f;
  throw UsageError("-o '" + out + "' must end in .csv or .xlsx", o.command);
}

// A wrong ending is a usage error here, unlike in concat, which skips such inputs: plot has just
// the one table.
FeatureTable read_table(const std::string& path, const Options& o) {
  const auto kind = table_format_of(path_from_utf8(path));
  if (!kind) throw UsageError("the table '" + path + "' must end in .csv or .xlsx", o.command);
  return *kind == TableFormat::csv ? load_table_csv(path_from_utf8(path)) : load_table_xlsx(path_from_utf8(path));
}

void warn(std::ostream& err, const std::string& what) { err << "kestrova-cli: warning: " << what << '\n'; }

class Progress {
 public:
  // A total of 0 switches the bar off, which keeps update() from dividing by zero. The clock
  // starts here, so the rate is an average since construction.
  Progress(std::ostream& err, bool on, std::size_t total)
      : err_(err), on_(on && total > 0), total_(total), start_(clock::now()) {}
  // `done` is the running count, not the increase since the last call. It must not exceed the
  // total, or the number of blanks below would turn negative.
  void update(std::size_t done) {
    if (!on_) return;
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    const int percent = static_cast<int>(static_cast<double>(done) / static_cast<double>(total_) * 100);
    // Whole-number division rounds down: 150 of 600 spectra is 25 percent, which gives 25 * 30 /
    // 100 = 7 marks and 23 blanks.
    const int filled = percent * 30 / 100;
    // The carriage return redraws the bar over the previous one. As no newline follows, the stream
    // is flushed explicitly.
    err_ << "\r[" << std::string(filled, '#') << std::string(30 - filled, ' ') << "] " << percent
         << "% " << static_cast<long long>(seconds > 0 ? done / seconds : 0) << " spectra/s"
         << std::flush;
  }
  // Ends the bar's line so that later messages begin on a fresh one.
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

// The grid of --min, --max and --bin, built once for the whole run, with warnings for grids
// that are allowed but almost surely not what was meant.
BinGrid bin_grid(const Options& o, std::ostream& err) {
  const double mz_min = o.number("--min"), mz_max = o.number("--max"), width = o.number("--bin");
  // Quotes the values as they were typed, so the messages match the command line and not a
  // reformatted number.
  const std::string given = "--min " + o.need("--min") + ", --max " + o.need("--max") +
                            " and --bin " + o.need("--bin");
  try {
    // Called for its exception alone. It turns a failure of the numbers into a usage error, exit
    // status 2, before the grid is built.
    BinGrid::edge_count(width, mz_min, mz_max);
  } catch (const Error&) {
    throw UsageError(given + " give no finite number of bins: --bin must not be 0", o.command);
  }
  BinGrid grid(width, mz_min, mz_max);
  // An empty grid is allowed: the command goes on and writes a table without bin columns.
  if (grid.n_bins() == 0)
    warn(err, given + " give no bins (--min must be below --max, --bin above 0): the table has"
                      " the Class column only");
  const std::vector<double>& labels = grid.bin_centers();
  // Comparing neighbours is enough to find the first clash. The message counts bins from 1, so
  // equal labels at indexes 1 and 2 are reported as bins 2 and 3. One warning stands for all of
  // them.
  for (std::size_t b = 1; b < labels.size(); ++b)
    if (labels[b] == labels[b - 1]) {
      warn(err, "bins " + std::to_string(b) + " and " + std::to_string(b + 1) +
                    " have the same label " + real_text(labels[b]) +
                    ", and so may others: labels are bin centres rounded to two decimals, too"
                    " coarse for --bin " + o.need("--bin"));
      break;
    }
  return grid;
}

// The options are checked and the grid is built before the run is opened, and the writer comes
// after that. A usage error therefore costs no reading, and a run that cannot be opened never gets
// as far as the output.
int cmd_bin(const Options& o, std::ostream& err, bool progress_on) {
  o.positional_count(1, "one run");
  const std::string& out = o.need("-o");
  const TableFormat format = output_format(o);
  const std::string& class_name = o.need("--class");
  if (!is_valid_utf8(class_name))
    throw UsageError("--class is not valid UTF-8 text; tables hold UTF-8, so the name could not"
                     " be read back",
                     o.command);
  const BinGrid grid = bin_grid(o, err);
  const bool normalize = o.flag("--normalize"), log = o.flag("--log");

  using clock = std::chrono::steady_clock;
  double load_s = 0, bin_s = 0, write_s = 0;
  auto t = clock::now();
  // Adds the time since the previous lap to one stage and restarts the clock. Successive calls
  // leave no gaps, so each stretch of time goes to the stage named at its end.
  auto lap = [&t](double& into) {
    const auto now = clock::now();
    into += std::chrono::duration<double>(now - t).count();
    t = now;
  };

  ImzmlReader reader = ImzmlReader::open(path_from_utf8(o.positional[0]));
  if (auto w = reader.uuid_warning()) warn(err, *w);
  for (const std::string& w : reader.warnings()) warn(err, w);
  const std::size_t total = reader.size();

  // The header, and the memory one block needs: rows are independent, so only a block of the
  // matrix is ever held. Blocks of about 16 MiB stay below the size at which the allocator maps
  // fresh pages for every block.
  const FeatureTable header = matrix_class_binned({}, class_name, grid, false, false);
  const std::size_t bins = grid.n_bins();
  // A cell takes 4 bytes, and the + 1 avoids a division by zero for an empty grid. With 4000 bins,
  // 16777216 / 16001 gives 1048 spectra; with 100000 bins the quotient is 41, raised to 64. No
  // bins gives 4096. A value from --block-rows is used without these limits.
  const std::size_t block = o.count("--block-rows").value_or(
      std::clamp<std::size_t>((std::size_t{16} << 20) / (bins * 4 + 1), 64, 4096));
  lap(load_s);

  // The writer gets the header and the number of rows up front, so the blocks below must add up to
  // exactly `total` rows.
  TableWriter writer(path_from_utf8(out), format, header, total);
  Progress progress(err, progress_on, total);
  // Each block's spectra are read and binned on all worker threads, each spectrum binned as soon
  // as it is read and then dropped, so a block's cells are all that is held besides the block
  // the writer has. The writer formats a block on all worker threads too, while the next block
  // is read and binned: waiting for it between blocks (so the two never share the cores) left
  // cores idle at every block's end and was slower on 8 CPUs and on 2.
  double read_s = 0;
  // A block's cells and Class cells, set up while the writer still formats the block before.
  std::vector<float> cells;
  std::vector<std::string> classes;
  // Sets up the block that starts at `first`, which must be below `total`, since the subtraction
  // is unsigned. The last block may be shorter.
  auto make_rows = [&](std::size_t first) {
    const std::size_t n = std::min(total, first + block) - first;
    check_matrix_fits(n, static_cast<double>(bins));
    // Building the table moves both vectors away, which leaves their content unspecified. assign()
    // replaces all of it, and every cell starts at zero.
    cells.assign(n * bins, 0.0f);
    classes.assign(n, class_name);
  };
  // A run without spectra skips this and the loop but still reaches finish(), so a table with just
  // the header comes out.
  if (total > 0) make_rows(0);
  for (std::size_t first = 0; first < total; first += block) {
    // With 300 spectra and blocks of 128 the ranges are 0 to 128, 128 to 256 and 256 to 300, the
    // last with n = 44.
    const std::size_t last = std::min(total, first + block), n = last - first;
    // In the first round this also counts creating the writer and the first make_rows() as row
    // time.
    lap(read_s);
    // Without bins no spectrum is read; the rows then hold the Class cell alone.
    if (bins > 0)
      parallel_for(n, 8, [&](std::size_t begin, std::size_t end) {
        // Here i counts within the block, while first + i is the spectrum's index in the run. Each
        // i has its own stretch of `cells`, so the threads write to the matrix without a lock;
        // they do share the reader and the grid.
        for (std::size_t i = begin; i < end; ++i) {
          const std::span<float> row(cells.data() + i * bins, bins);
          bin_spectrum(reader.spectrum(first + i), grid, row);
          // Must follow the binning of the whole spectrum, because the row's sum is not known
          // before.
          finish_row(row, normalize, log);
        }
      });
    lap(bin_s);
    // Takes over the memory of `cells`, and the next line does the same with `classes`. Neither
    // may be used again until make_rows() has refilled them.
    FeatureTable rows = FeatureTable::from_matrix(std::move(cells), n, grid.bin_centers());
    rows.insert_column(0, std::string("Class"), ColumnData::text(std::move(classes)));
    writer.write_rows(rows);
    lap(write_s);
    // The test leaves out the round after the last block, where no rows remain to set up.
    if (last < total) make_rows(last);
    lap(read_s);
    progress.update(last);
  }
  // Comes before the final lap, so the time it takes counts as writing.
  writer.finish();
  lap(write_s);
  progress.done();
  if (o.flag("--timings")) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "timings: open %.3f s, rows %.3f s, read and bin %.3f s, write %.3f s\n",
                  load_s, read_s, bin_s, write_s);
    err << line;
  }
  return 0;
}

// A wrong ending on the output is a usage error, but on an input it only means a warning, as long
// as one usable table is left. The inputs keep their order from the command line.
int cmd_concat(const Options& o, std::ostream& err) {
  const TableFormat format = output_format(o);
  if (o.positional.empty()) throw UsageError("concat needs input tables (IN1 IN2 ...)", o.command);
  std::vector<std::filesystem::path> inputs;
  std::vector<std::string> skipped;
  for (const std::string& in : o.positional) {
    if (table_format_of(path_from_utf8(in))) inputs.push_back(path_from_utf8(in));
    else skipped.push_back(in);
  }
  // Tested before the warnings are printed, so when no input is usable the single error stands
  // alone. It is a failure with status 1, not a usage error.
  if (inputs.empty())
    throw Error("none of the inputs ends in .csv or .xlsx, so there is nothing to concatenate");
  for (const std::string& in : skipped) warn(err, "skipped " + in + ": it does not end in .csv or .xlsx");
  concat_table_files(inputs, path_from_utf8(o.need("-o")), format);
  return 0;
}

// Whether `path` ends in one of `endings` (lower case), in any letter case.
bool has_ending(const std::string& path, std::initializer_list<const char*> endings) {
  std::string lower = path;
  // Lowers only the letters A to Z, so the bytes of other UTF-8 characters stay as they are,
  // whatever the locale.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The length is compared first because the subtraction is unsigned: "a.h" has 3 characters, and
  // 3 - 5 for ".html" would wrap around.
  for (std::string_view e : endings)
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
  return false;
}

// The ending is checked before the table is read, so a wrong name does not cost the loading of a
// large file.
int cmd_plot(const Options& o) {
  o.positional_count(1, "one table");
  const std::string& out = o.need("-o");
  if (!has_ending(out, {".html", ".htm"}))
    throw UsageError("-o '" + out + "' must end in .html or .htm: the chart is a web page", o.command);
  const FeatureTable table = read_table(o.positional[0], o);
  write_chart_page(average_spectra_chart(table), path_from_utf8(out));
  return 0;
}


// JSON has no notation for infinities or NaN, so they become null, the same as a missing value.
std::string json_number(std::optional<double> v) {
  return v && std::isfinite(*v) ? real_text(*v) : "null";
}

std::string json_text(const std::optional<std::string>& v) { return v ? json_string(*v) : "null"; }

int cmd_info(const Options& o, std::ostream& out, std::ostream& err) {
  o.positional_count(1, "one run");
  ImzmlReader reader = ImzmlReader::open(path_from_utf8(o.positional[0]));
  if (auto w = reader.uuid_warning()) warn(err, *w);
  for (const std::string& w : reader.warnings()) warn(err, w);
  const RunSummary s = reader.summary();
  // Reads the file a second time for the spectrum type, polarity and pixel size, which the summary
  // printed here does not supply. The path comes from the reader.
  const RunHeader h = read_run_header(reader.imzml_path());
  const std::optional<std::string> mz_type =
      s.mz_type ? std::optional<std::string>(data_type_name(*s.mz_type)) : std::nullopt;
  const std::optional<std::string> in_type =
      s.intensity_type ? std::optional<std::string>(data_type_name(*s.intensity_type)) : std::nullopt;
  // The JSON object carries the same keys for each run, with null where a value is missing. The
  // text form below prints "-" or leaves the line out.
  if (o.flag("--json")) {
    // Takes a pointer to a member of Pixel so that one lambda serves x, y and z. Columns 1 to 20
    // give [1,20].
    auto axis = [&s](std::int64_t Pixel::*a) {
      std::string pair = "[";
      pair.append(std::to_string(s.pixel_min.*a)).append(",").append(std::to_string(s.pixel_max.*a));
      return pair + ']';
    };
    out << "{\"spectra\":" << s.spectrum_count
        << ",\"storage\":" << json_string(storage_mode_name(s.mode))
        << ",\"mz_array\":" << json_text(mz_type) << ",\"intensity_array\":" << json_text(in_type)
        << ",\"compression\":" << json_string(s.compressed ? "zlib" : "none")
        << ",\"mz_min\":" << json_number(s.mz_min) << ",\"mz_max\":" << json_number(s.mz_max)
        << ",\"pixels\":";
    // Without spectra there are no smallest and largest pixels to report, so the whole entry is
    // null.
    if (s.spectrum_count) out << "{\"x\":" << axis(&Pixel::x) << ",\"y\":" << axis(&Pixel::y)
                              << ",\"z\":" << axis(&Pixel::z) << "}";
    else out << "null";
    out << ",\"uuid\":" << (s.uuid.empty() ? "null" : json_string(s.uuid))
        << ",\"spectrum_type\":" << json_text(h.spectrum_type)
        << ",\"polarity\":" << json_text(h.polarity)
        << ",\"pixel_size_um\":";
    // One known size is enough for the object; json_number() writes null for the other.
    if (h.pixel_size_x_um || h.pixel_size_y_um)
      out << "{\"x\":" << json_number(h.pixel_size_x_um) << ",\"y\":" << json_number(h.pixel_size_y_um) << "}";
    else out << "null";
    out << "}\n";
    return 0;
  }
  out << "spectra: " << s.spectrum_count << '\n'
      << "storage: " << storage_mode_name(s.mode) << '\n'
      << "m/z array: " << mz_type.value_or("-") << '\n'
      << "intensity array: " << in_type.value_or("-") << '\n'
      << "compression: " << (s.compressed ? "zlib" : "none") << '\n';
  // Only mz_min is tested before both are read, so the summary has to set the two together.
  if (s.mz_min) out << "m/z range: " << real_text(*s.mz_min) << " to " << real_text(*s.mz_max) << '\n';
  else out << "m/z range: -\n";
  if (s.spectrum_count)
    out << "pixels: x " << s.pixel_min.x << " to " << s.pixel_max.x << ", y " << s.pixel_min.y
        << " to " << s.pixel_max.y << ", z " << s.pixel_min.z << " to " << s.pixel_max.z << '\n';
  if (!s.uuid.empty()) out << "uuid: " << s.uuid << '\n';
  if (h.spectrum_type) out << "spectrum type: " << *h.spectrum_type << '\n';
  if (h.polarity) out << "polarity: " << *h.polarity << '\n';
  if (h.pixel_size_x_um) out << "pixel size x: " << real_text(*h.pixel_size_x_um) << " micrometres\n";
  if (h.pixel_size_y_um) out << "pixel size y: " << real_text(*h.pixel_size_y_um) << " micrometres\n";
  return 0;
}

// Two tissue-like runs: shared peaks, and peaks only one tissue has, over noise.
void write_demo_run(const std::filesystem::path& path, std::uint32_t seed,
                    const std::vector<std::pair<double, double>>& peaks) {
  ImzmlWriter writer(path, {});
  // A fixed seed makes the generator repeat its sequence. The standard leaves the distributions'
  // algorithms open, so another standard library may still give other values.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise_mz(600, 1000);
  std::uniform_real_distribution<double> noise_in(0, 4);
  std::normal_distribution<double> scale(1.0, 0.15);
  const int width = 20, height = 15;
  for (int y = 1; y <= height; ++y)
    for (int x = 1; x <= width; ++x) {
      std::vector<std::pair<double, double>> points;
      // Noise of 300 random points per spectrum, with intensities below 4, far under the peak
      // heights passed in.
      for (int k = 0; k < 300; ++k) points.emplace_back(noise_mz(rng), noise_in(rng));
      // Stronger towards the middle of the section, as tissue is.
      const double dx = (x - width / 2.0) / width, dy = (y - height / 2.0) / height;
      // Falls off from the middle like a bell curve: close to 1 at the centre, and exp(-4 * (0.25
      // + 0.25)), about 0.14, at the corner x = 20, y = 15.
      const double tissue = std::exp(-4 * (dx * dx + dy * dy));
      for (auto [centre, height_of] : peaks) {
        // One random factor per peak and pixel, around 1. The normal distribution can go below
        // zero, so the floor of 0.2 keeps the intensities positive.
        const double h = height_of * tissue * std::max(0.2, scale(rng));
        // Draws the peak as nine points 0.02 apart: 650.3 runs from 650.22 to 650.38. The height
        // falls as exp(-k * k / 4), to about 37 percent at k = 2 and 2 percent at k = 4.
        for (int k = -4; k <= 4; ++k)
          points.emplace_back(centre + k * 0.02, h * std::exp(-0.5 * k * k / 2.0));
      }
      // Pairs sort by m/z first. This is needed because the noise is in random order and the peak
      // points were appended after it.
      std::sort(points.begin(), points.end());
      std::vector<double> mzs, ins;
      for (auto [m, v] : points) {
        mzs.push_back(m);
        ins.push_back(v);
      }
      // The loops count from 1, so the first pixel is (1, 1); all lie in the plane z = 1.
      writer.add_spectrum(mzs, ins, Pixel{x, y, 1});
    }
  writer.finish();
}

int cmd_demo(const Options& o, std::ostream& out) {
  o.positional_count(1, "one folder");
  const std::filesystem::path dir = path_from_utf8(o.positional[0]);
  std::error_code ec;
  // With an error code an existing folder is not a failure, and a real one can be reported
  // together with the folder's name.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error("cannot create the folder " + path_to_utf8(dir) + ": " + ec.message());
  const auto a = dir / "tissue_a.imzML", b = dir / "tissue_b.imzML";
  // The runs share peaks at 650.3, of similar height, and at 802.5, much stronger here (150
  // against 40). 721.4 and 880.1 occur only in this one, 760.2 and 910.7 only in the other.
  // Different seeds give them different noise.
  write_demo_run(a, 1, {{650.3, 120}, {721.4, 80}, {802.5, 150}, {880.1, 60}});
  write_demo_run(b, 2, {{650.3, 110}, {760.2, 90}, {802.5, 40}, {910.7, 130}});
  // Printed after both runs are written, so a failure leaves no paths on the output.
  out << path_to_utf8(a) << '\n' << path_to_utf8(b) << '\n';
  return 0;
}

// Keeps a message with line breaks in it, from a library or a file name for instance, to the one
// line that the help promises.
std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

}  // namespace

// Everything that can throw runs inside the try, so usage errors and other standard exceptions
// become an exit status here. Help that was asked for goes to `out` with status 0, while usage
// after a mistake goes to `err`.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool progress) {
  try {
    if (args.empty()) throw UsageError("no command given");
    const std::string& name = args[0];
    if (name == "--help" || name == "-h" || name == "help") {
      if (args.size() == 1) {
        out << overview();
        return 0;
      }
      const CommandSpec* c = find_command(args[1]);
      // find_command() has already run on args[1]; this rejects both an unknown name and extra
      // words after a known one.
      if (!c || args.size() > 2) throw UsageError("help takes one command: bin, concat, plot, info or demo");
      out << command_help(*c);
      return 0;
    }
    if (name == "--version" || name == "version") {
      out << "kestrova-cli " KESTROVA_VERSION "\n";
      return 0;
    }
    const CommandSpec* command = find_command(name);
    if (!command) throw UsageError("unknown command '" + name + "'");
    const std::optional<Options> o = parse(*command, args);
    // None means that --help or -h was among the arguments, which is a success and not an error.
    if (!o) {
      out << command_help(*command);
      return 0;
    }
    if (name == "bin") return cmd_bin(*o, err, progress);
    if (name == "concat") return cmd_concat(*o, err);
    if (name == "plot") return cmd_plot(*o);
    if (name == "info") return cmd_info(*o, out, err);
    // The last command is reached without a test, so a new entry in the table needs its own branch
    // above, or it would run demo.
    return cmd_demo(*o, out);
  } catch (const UsageError& e) {
    // This handler has to stand before the one for std::exception, from which UsageError derives;
    // the other way round, usage errors would end with status 1.
    err << "kestrova-cli: " << one_line(e.what()) << "\n\n";
    // With a command known, its own usage follows the message; otherwise the overview of all
    // commands does.
    if (e.command) err << wrap("Usage: " + usage_line(*e.command), 80, 6) << "\nRun 'kestrova-cli help "
                       << e.command->name << "' for what each option means.\n";
    else err << overview();
    return 2;
  } catch (const std::exception& e) {
    err << "kestrova-cli: " << one_line(e.what()) << '\n';
    return 1;
  }
}

}  // namespace kestrova
