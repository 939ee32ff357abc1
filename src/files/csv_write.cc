// csv_write.cc: rows formatted in blocks on all cores and written in order.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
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

// The most a real's text takes, its comma included ("-2.2250738585072014e-308,").
constexpr std::size_t max_real_chars = 32;

// The text of one block of records, grown without zero-filling; fields are written through a
// raw pointer into room reserved for them beforehand.
class TextBlock {
 public:
  TextBlock() = default;
  // A moved-from block is empty, never a size without its buffer.
  TextBlock(TextBlock&& other) noexcept { *this = std::move(other); }
  TextBlock& operator=(TextBlock&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // REQUIRES: the next write at the returned pointer ends within `n` chars, then commit(end).
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void clear() { size_ = 0; }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  void grow(std::size_t n) {
    const std::size_t capacity = std::max(capacity_ * 2, size_ + n);
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A text field and its comma. Quoted when it holds a separator, a quote or a line break, or
// when it begins with U+FEFF, which a reader would take for a byte-order mark.
void put_text(TextBlock& out, std::string_view text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     text.substr(0, 3) == "\xEF\xBB\xBF";
  char* p = out.room(text.size() * 2 + 3);
  if (!quote) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  } else {
    *p++ = '"';
    for (char c : text) {
      if (c == '"') *p++ = '"';
      *p++ = c;
    }
    *p++ = '"';
  }
  *p++ = ',';
  out.commit(p);
}

// A real and its comma at `p`, which has room for max_real_chars. Zero, the most frequent cell
// of a binned table by far, and NaN (an empty field) skip the formatter.
inline char* put_real(char* p, float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  if (bits == 0) {
    std::memcpy(p, "0.0,", 4);
    return p + 4;
  }
  if ((bits & 0x7fffffffu) > 0x7f800000u) {
    *p = ',';
    return p + 1;
  }
  p = write_real(p, v);
  *p = ',';
  return p + 1;
}

inline char* put_real(char* p, double v) {
  if (std::isnan(v)) {
    *p = ',';
    return p + 1;
  }
  p = write_real(p, v);
  *p = ',';
  return p + 1;
}

template <class T>
void put_real(TextBlock& out, T v) {
  out.commit(put_real(out.room(max_real_chars), v));
}

void put_integer(TextBlock& out, std::int64_t v) {
  char* p = out.room(24);
  p = std::to_chars(p, p + 24, v).ptr;
  *p++ = ',';
  out.commit(p);
}

void put_cell(TextBlock& out, const ColumnData& d, std::size_t row) {
  if (d.missing(row)) {
    char* p = out.room(1);
    *p = ',';
    out.commit(p + 1);
    return;
  }
  switch (d.kind()) {
    case ColumnKind::f32: put_real(out, d.f32_at(row)); return;
    case ColumnKind::f64: put_real(out, d.f64_at(row)); return;
    case ColumnKind::i64: put_integer(out, d.i64_at(row)); return;
    case ColumnKind::text: put_text(out, d.text_at(row)); return;
    case ColumnKind::mixed: {
      const Cell& c = d.mixed_at(row);
      if (const auto* f = std::get_if<float>(&c)) put_real(out, *f);
      else if (const auto* g = std::get_if<double>(&c)) put_real(out, *g);
      else if (const auto* i = std::get_if<std::int64_t>(&c)) put_integer(out, *i);
      else if (const auto* s = std::get_if<std::string>(&c)) put_text(out, *s);
      else put_text(out, {});
      return;
    }
  }
}

// Every field was written with a comma after it: the last comma becomes the line end. A record
// of one single empty field is written "" so that it is not a blank line.
void end_record(TextBlock& out, std::size_t record_start, std::size_t columns) {
  char* p = out.room(line_end.size() + 2);
  if (columns > 0) --p;
  if (columns == 1 && out.data() + record_start == p) {
    std::memcpy(p, "\"\"", 2);
    p += 2;
  }
  std::memcpy(p, line_end.data(), line_end.size());
  out.commit(p + line_end.size());
}

// A file opened with the C library, unbuffered: every block goes to the system in one call,
// and errno says why one failed.
class FileOutput final : public ByteOutput {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}
  ~FileOutput() override {
    if (file_) std::fclose(file_);
  }
  std::error_code write(const char* data, std::size_t size) override {
    errno = 0;
    if (std::fwrite(data, 1, size, file_) == size) return {};
    return last_error();
  }
  std::error_code close() override {
    std::FILE* file = std::exchange(file_, nullptr);
    errno = 0;
    if (std::fclose(file) == 0) return {};
    return last_error();
  }

 private:
  static std::error_code last_error() { return {errno ? errno : EIO, std::generic_category()}; }
  std::FILE* file_;
};

}  // namespace

std::unique_ptr<ByteOutput> open_file_output(const std::filesystem::path& path,
                                             std::error_code& error) {
  std::FILE* file = open_file_for_writing(path);
  if (!file) {
    error = {errno ? errno : EIO, std::generic_category()};
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  error.clear();
  return std::make_unique<FileOutput>(file);
}

namespace {

class CsvSink final : public TableWriter::Sink {
 public:
  CsvSink(const std::filesystem::path& path, const FeatureTable& columns, const OpenOutput& open)
      : path_(path), file_(path) {
    std::error_code error;
    out_ = open(file_.temporary_path(), error);
    if (!out_) throw Error("cannot create " + path_to_utf8(path) + ": " + error.message());
    const std::size_t cols = columns.column_count();
    TextBlock header;
    for (std::size_t j = 0; j < cols; ++j) {
      const Label& l = columns.column(j).label;
      if (const auto* d = std::get_if<double>(&l)) put_real(header, *d);
      else put_text(header, std::get<std::string>(l));
    }
    end_record(header, 0, cols);
    if (const std::error_code e = out_->write(header.data(), header.size())) fail(e);
  }

  ~CsvSink() override {
    // A block may still be formatted or written when a failure unwinds; that must end before
    // the output does.
    if (formatter_.valid()) formatter_.wait();
  }

  // Formats the block in the background, so the caller can make the next one meanwhile; the
  // table's columns are shared, not copied, and held until then. A failure of this block is
  // thrown by the next call or by finish().
  void write_rows(const FeatureTable& table) override {
    if (formatter_.valid()) formatter_.get();
    formatter_ = std::async(std::launch::async, [this, table] { format_rows(table); });
  }

  void finish() override {
    if (formatter_.valid()) formatter_.get();
    if (const std::error_code e = out_->close()) fail(e);
    file_.commit();
  }

 private:
  void format_rows(const FeatureTable& table);
  [[noreturn]] void fail(const std::error_code& error) const {
    throw Error("cannot write " + path_to_utf8(path_) + ": " + error.message());
  }

  std::filesystem::path path_;
  AtomicFile file_;                  // declared before out_: the file is closed before removal
  std::unique_ptr<ByteOutput> out_;
  // The blocks a table is formatted into and written from, kept from one table to the next.
  std::vector<TextBlock> ring_;
  std::future<void> formatter_;
};

void CsvSink::format_rows(const FeatureTable& table) {
  const std::size_t cols = table.column_count();
  // Consecutive float32 columns that view one row-major block side by side form a run whose
  // cells are read straight from the row, without visiting each column's record.
  struct Run {
    const ColumnData* data;  // the first column of the run, or the one column
    std::size_t count;       // > 1 only for a block run
    const float* base = nullptr;
    std::size_t stride = 0;
    const void* block = nullptr;
  };
  std::vector<Run> runs;
  for (std::size_t j = 0; j < cols; ++j) {
    const ColumnData* d = table.column(j).data.get();
    const bool viewable = d->kind() == ColumnKind::f32 && !d->has_missing();
    const ColumnData::F32Cells view = viewable ? d->f32_cells() : ColumnData::F32Cells{};
    if (viewable && !runs.empty() && runs.back().base && runs.back().block == view.block &&
        runs.back().stride == view.stride && runs.back().base + runs.back().count == view.cells) {
      ++runs.back().count;
      continue;
    }
    Run run{d, 1};
    if (viewable) {
      run.base = view.cells;
      run.stride = view.stride;
      run.block = view.block;
    }
    runs.push_back(run);
  }

  // Blocks of about 256 KiB of text each, formatted on all worker threads in any order and
  // written in order by one writer thread as soon as each is ready. A ring of sixteen blocks per
  // thread bounds the memory whatever the table's size; a block waits for its slot only when the
  // writer is that far behind. Nothing waits for a whole set of blocks to end, so no thread idles
  // while another finishes the last block of a set.
  const std::size_t rows = table.row_count();
  const std::size_t block_rows = std::max<std::size_t>(1, (std::size_t{1} << 18) / (cols * 10 + 1));
  const std::size_t n_blocks = (rows + block_rows - 1) / block_rows;
  if (n_blocks == 0) return;
  const std::size_t threads = std::min(worker_count(), n_blocks);
  if (ring_.size() < threads * 16) ring_.resize(threads * 16);
  const std::size_t slots = ring_.size();
  constexpr std::size_t none = static_cast<std::size_t>(-1);

  std::mutex mutex;
  std::condition_variable block_ready, block_written;
  std::vector<std::size_t> ready(slots, none);  // the block each slot holds, formatted
  std::size_t written = 0;                      // blocks written so far
  bool stopped = false;                         // a block failed to format or to be written
  std::error_code write_error;
  auto stop = [&] {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    block_ready.notify_all();
    block_written.notify_all();
  };

  std::thread writer([&] {
    for (std::size_t b = 0; b < n_blocks; ++b) {
      const std::size_t s = b % slots;
      {
        std::unique_lock lock(mutex);
        block_ready.wait(lock, [&] { return stopped || ready[s] == b; });
        if (ready[s] != b) return;
      }
      if (const std::error_code e = out_->write(ring_[s].data(), ring_[s].size())) {
        write_error = e;
        stop();
        return;
      }
      {
        std::lock_guard lock(mutex);
        ++written;
      }
      block_written.notify_all();
    }
  });
  try {
    parallel_for(n_blocks, 1, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) {
        const std::size_t s = b % slots;
        {
          std::unique_lock lock(mutex);
          block_written.wait(lock, [&] { return stopped || written + slots > b; });
          if (stopped) return;
        }
        try {
          // Formatted into a local block: the block records sit side by side in memory, and
          // updating them in place from several threads would share their cache lines.
          TextBlock text = std::move(ring_[s]);
          text.clear();
          const std::size_t first = b * block_rows;
          const std::size_t last = std::min(rows, first + block_rows);
          for (std::size_t r = first; r < last; ++r) {
            const std::size_t start = text.size();
            for (const Run& run : runs) {
              if (!run.base) {
                put_cell(text, *run.data, r);
                continue;
              }
              const float* cells = run.base + r * run.stride;
              char* p = text.room(run.count * max_real_chars);
              for (std::size_t k = 0; k < run.count; ++k) p = put_real(p, cells[k]);
              text.commit(p);
            }
            end_record(text, start, cols);
          }
          ring_[s] = std::move(text);
        } catch (...) {
          stop();
          throw;
        }
        {
          std::lock_guard lock(mutex);
          ready[s] = b;
        }
        block_ready.notify_one();
      }
    }, threads);
  } catch (...) {
    stop();
    writer.join();
    throw;
  }
  writer.join();
  if (write_error) fail(write_error);
}

}  // namespace

std::unique_ptr<TableWriter::Sink> make_csv_sink(const std::filesystem::path& path,
                                                 const FeatureTable& columns,
                                                 const OpenOutput& open) {
  return std::make_unique<CsvSink>(path, columns, open);
}

}  // namespace kestrova
