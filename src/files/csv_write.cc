// csv_write.cc: rows formatted in blocks on all cores and written in order.
#include <charconv>
#include <cmath>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/number_text.h"
#include "kestrova/core/parallel.h"
#include "kestrova/files/table_files.h"
#include "table_sink.h"

namespace kestrova {

namespace {

#ifdef _WIN32
constexpr std::string_view line_end = "\r\n";
#else
constexpr std::string_view line_end = "\n";
#endif

void append_text(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

template <class T>
void append_real(std::string& out, T v) {
  if (std::isnan(v)) return;
  char buf[48];
  out.append(buf, static_cast<std::size_t>(format_real(v, buf)));
}

void append_cell(std::string& out, const ColumnData& d, std::size_t row) {
  if (d.missing(row)) return;
  switch (d.kind()) {
    case ColumnKind::f32: append_real(out, d.f32_at(row)); return;
    case ColumnKind::f64: append_real(out, d.f64_at(row)); return;
    case ColumnKind::i64: {
      char buf[24];
      out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + 24, d.i64_at(row)).ptr - buf));
      return;
    }
    case ColumnKind::text: append_text(out, d.text_at(row)); return;
    case ColumnKind::mixed: {
      const Cell& c = d.mixed_at(row);
      if (const auto* f = std::get_if<float>(&c)) append_real(out, *f);
      else if (const auto* g = std::get_if<double>(&c)) append_real(out, *g);
      else if (const auto* i = std::get_if<std::int64_t>(&c)) out += std::to_string(*i);
      else if (const auto* s = std::get_if<std::string>(&c)) append_text(out, *s);
      return;
    }
  }
}

// A record of one single empty field is written "" so that it is not a blank line.
void end_record(std::string& out, std::size_t record_start, std::size_t columns) {
  if (columns == 1 && out.size() == record_start) out += "\"\"";
  out += line_end;
}

}  // namespace

class CsvSink final : public TableWriter::Sink {
 public:
  CsvSink(const std::filesystem::path& path, const FeatureTable& columns)
      : path_(path), file_(path) {
    out_.open(file_.temporary_path(), std::ios::binary | std::ios::trunc);
    if (!out_) throw Error("cannot create " + path_text(path) + " (is the folder writable?)");
    const std::size_t cols = columns.column_count();
    std::string header;
    for (std::size_t j = 0; j < cols; ++j) {
      if (j) header += ',';
      const Label& l = columns.column(j).label;
      if (const auto* d = std::get_if<double>(&l)) append_real(header, *d);
      else append_text(header, std::get<std::string>(l));
    }
    end_record(header, 0, cols);
    out_.write(header.data(), static_cast<std::streamsize>(header.size()));
    if (!out_) fail();
  }

  ~CsvSink() override {
    // A block write may still run when a failure unwinds; it must end before the stream does.
    if (writer_.valid()) writer_.wait();
  }

  void write_rows(const FeatureTable& table) override;

  void finish() override {
    if (writer_.valid()) writer_.get();
    out_.flush();
    if (!out_) fail();
    out_.close();
    if (out_.fail()) fail();
    file_.commit();
  }

 private:
  [[noreturn]] void fail() {
    throw Error("cannot write " + path_text(path_) + " (is the disk full?)");
  }

  std::filesystem::path path_;
  AtomicFile file_;
  std::ofstream out_;
  // Two sets of blocks: one chunk is written by `writer_` while the next is formatted.
  std::vector<std::string> sets_[2];
  std::size_t chunk_number_ = 0;
  std::future<void> writer_;
};

void CsvSink::write_rows(const FeatureTable& table) {
  const std::size_t cols = table.column_count();
  // Consecutive float32 columns that view one row-major block side by side form a run whose
  // cells are read straight from the row, without visiting each column's record.
  struct Run {
    const ColumnData* data;  // the first column of the run, or the one column
    std::size_t count;       // > 1 only for a block run
    const float* base = nullptr;
    std::size_t stride = 0;
  };
  std::vector<Run> runs;
  for (std::size_t j = 0; j < cols; ++j) {
    const ColumnData* d = table.column(j).data.get();
    const bool viewable = d->kind() == ColumnKind::f32 && !d->has_missing();
    if (viewable && !runs.empty() && runs.back().base &&
        runs.back().data->f32_block_ptr() == d->f32_block_ptr() &&
        runs.back().stride == d->f32_stride() &&
        runs.back().data->f32_offset() + runs.back().count == d->f32_offset()) {
      ++runs.back().count;
      continue;
    }
    Run run{d, 1};
    if (viewable) {
      run.base = d->f32_block_ptr()->data() + d->f32_offset();
      run.stride = d->f32_stride();
    }
    runs.push_back(run);
  }

  // Blocks of about 1 MiB of text each; a chunk holds a few blocks per thread, so memory stays
  // bounded by the chunk whatever the table's size.
  const std::size_t rows = table.row_count();
  const std::size_t block_rows = std::max<std::size_t>(1, (1u << 20) / (cols * 10 + 1));
  const std::size_t chunk_blocks = worker_count() * 2;
  for (auto& set : sets_) set.resize(chunk_blocks);
  for (std::size_t chunk = 0; chunk < rows; chunk += block_rows * chunk_blocks, ++chunk_number_) {
    std::vector<std::string>& blocks = sets_[chunk_number_ % 2];
    const std::size_t chunk_end = std::min(rows, chunk + block_rows * chunk_blocks);
    const std::size_t n_blocks = (chunk_end - chunk + block_rows - 1) / block_rows;
    parallel_for(n_blocks, 1, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) {
        // Formatted into a local string: the block strings sit side by side in memory, and
        // growing them in place from several threads would share their cache lines.
        std::string text;
        text.swap(blocks[b]);
        text.clear();
        const std::size_t first = chunk + b * block_rows;
        const std::size_t last = std::min(chunk_end, first + block_rows);
        for (std::size_t r = first; r < last; ++r) {
          const std::size_t start = text.size();
          bool first_field = true;
          for (const Run& run : runs) {
            if (!run.base) {
              if (!first_field) text += ',';
              append_cell(text, *run.data, r);
              first_field = false;
              continue;
            }
            const float* cells = run.base + r * run.stride;
            for (std::size_t k = 0; k < run.count; ++k) {
              if (!first_field) text += ',';
              append_real(text, cells[k]);
              first_field = false;
            }
          }
          end_record(text, start, cols);
        }
        text.swap(blocks[b]);
      }
    });
    if (writer_.valid()) writer_.get();
    writer_ = std::async(std::launch::async, [this, &blocks, n_blocks] {
      for (std::size_t b = 0; b < n_blocks; ++b) {
        out_.write(blocks[b].data(), static_cast<std::streamsize>(blocks[b].size()));
        if (!out_) fail();
      }
    });
  }
}

std::unique_ptr<TableWriter::Sink> make_csv_sink(const std::filesystem::path& path,
                                                 const FeatureTable& columns) {
  return std::make_unique<CsvSink>(path, columns);
}

}  // namespace kestrova
