// imzml_reader.cc: streams the imzML XML through expat into a spectrum index, then reads arrays
// from the .ibd on demand.
#include "kestrova/imzml/imzml_reader.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <new>

#include "array_memory.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/system_memory.h"
#include "kestrova/core/text.h"
#include "xml_index.h"

namespace kestrova {

// Turns an .imzML and its .ibd into an index of array locations, then reads single arrays through
// that index. open() finds the data file, keeps its UUID and fills the index; from then on paths,
// index, ids and warnings stay unchanged and need no lock. spectrum() and summary() borrow a
// Cursor through a Lease, and read() goes either straight into a typed vector or through the
// cursor's buffer and decode_array. One mutex guards only the idle cursors and the cached m/z
// array, so the file reads themselves run outside it. The public methods turn a failed allocation
// into an Error that names the run.
const char* storage_mode_name(StorageMode mode) {
  switch (mode) {
    case StorageMode::continuous: return "continuous";
    case StorageMode::processed: return "processed";
    case StorageMode::unspecified: break;
  }
  return "unspecified";
}

const char* data_type_name(DataType type) {
  switch (type) {
    case DataType::f32: return "32-bit float";
    case DataType::f64: return "64-bit float";
    case DataType::i32: return "32-bit integer";
    case DataType::i64: return "64-bit integer";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "?";
}

std::size_t data_type_size(DataType type) {
  return type == DataType::f32 || type == DataType::i32 ? 4 : 8;
}

namespace {

// Reduces a UUID to its digits so that two spellings compare equal: "{1A2B-3C}" becomes "1a2b3c".
// A character that is neither a hex digit, a brace, a hyphen nor a space is kept, so malformed
// text still shows up as a difference.
std::string normalised_uuid(std::string_view s) {
  std::string out;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c != '-' && c != '{' && c != '}' && !std::isspace(static_cast<unsigned char>(c)))
      out += c;
  return out;
}

// The file beside `imzml` with its base name and the extension .ibd in any letter case, or an
// empty path when there is none. Throws Error when the folder cannot be listed, so that is not
// taken for a missing file.
std::filesystem::path find_companion(const std::filesystem::path& imzml, const std::string& label) {
  std::filesystem::path exact = imzml;
  exact.replace_extension(".ibd");
  std::error_code ec;
  // The exact name spares the listing of the folder. An error here is not reported, because the
  // listing below meets the same folder and sets ec afresh.
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  // A bare name such as "run.imzML" has an empty parent path, which cannot be listed, so the
  // current folder stands in for it.
  const std::filesystem::path folder =
      imzml.has_parent_path() ? imzml.parent_path() : std::filesystem::path(".");
  const auto stem = imzml.stem().native();
  std::filesystem::directory_iterator it(folder, ec);
  // Holds ec by reference, so the message carries the error current when the lambda is called.
  auto unreadable = [&] {
    return Error(label + ": its folder " + path_to_utf8(folder) +
                 " cannot be read, so its data file (.ibd) cannot be found (" + ec.message() + ")");
  };
  if (ec) throw unreadable();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw unreadable();
    const std::filesystem::path& p = it->path();
    if (p.stem().native() != stem) continue;
    std::string ext = path_to_utf8(p.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Kept apart from ec, which tells only of the listing: an entry that cannot be examined is
    // passed over and the search goes on.
    std::error_code e2;
    if (ext == ".ibd" && it->is_regular_file(e2)) return p;
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if the folder
  // were exhausted. Only ec tells the two apart.
  if (ec) throw unreadable();
  return {};
}

}  // namespace

struct ImzmlReader::Impl {
  // One open stream on the .ibd with its scratch buffer. Each thread that reads takes one of
  // its own, so spectra may be read from several threads at once.
  struct Cursor {
    std::ifstream stream;
    std::vector<unsigned char> buffer;
  };

  std::filesystem::path imzml, ibd;
  std::string file_label;  // how failures name the run
  std::uint64_t ibd_size = 0;
  std::string ibd_uuid;  // hex of the first 16 bytes
  std::string xml_uuid;
  StorageMode mode = StorageMode::unspecified;
  // Runs parallel to ids: one index serves both.
  std::vector<SpectrumLocation> spectra;
  std::vector<std::string> ids;  // each spectrum's id in the file, for messages
  std::vector<std::string> warnings;

  std::mutex mutex;  // guards the members below
  std::vector<std::unique_ptr<Cursor>> idle;  // cursors no thread holds; as many as ever ran at once
  // The last m/z array read, reused while later spectra point at the same bytes.
  std::optional<ArrayLocation> cached_mz_where;
  NumericArray cached_mz;

  Spectrum spectrum(std::size_t index);
  RunSummary summary();

  // A cursor for this thread, back to the idle ones when it ends.
  class Lease {
   public:
    // Takes an idle cursor under the lock, or opens a new stream after the lock is released, so a
    // slow open holds up no other thread. The caller must not hold the mutex, which is not
    // recursive.
    explicit Lease(Impl& impl) : impl_(impl) {
      {
        std::lock_guard lock(impl.mutex);
        if (!impl.idle.empty()) {
          cursor_ = std::move(impl.idle.back());
          impl.idle.pop_back();
        }
      }
      if (!cursor_) {
        cursor_ = std::make_unique<Cursor>();
        cursor_->stream = open_for_reading(impl.ibd);
        if (!cursor_->stream)
          throw Error(impl.file_label + ": its data file " + path_to_utf8(impl.ibd) + " cannot be read");
      }
    }
    // Also runs when a read throws, so the cursor goes back with its stream possibly in a failed
    // state; read_bytes clears that before the next use.
    ~Lease() {
      std::lock_guard lock(impl_.mutex);
      try {
        impl_.idle.push_back(std::move(cursor_));
      } catch (...) {
        // No room to keep it: the stream closes, and a later read opens another.
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Cursor& operator*() const { return *cursor_; }

   private:
    Impl& impl_;
    std::unique_ptr<Cursor> cursor_;
  };

  // Picks the route for one array: uncompressed values on a little-endian host match the layout in
  // memory and skip the buffer, while zlib data or a big-endian host needs decode_array. The index
  // and name serve only the failure messages.
  NumericArray read(Cursor& cursor, const ArrayLocation& where, std::size_t index, const char* name) {
    // Built only when something fails: most arrays are read without a word.
    const auto what = [&] {
      return file_label + ": " + spectrum_name(index, ids[index]) + ": the " + name + " array";
    };
    if (where.compression == Compression::none && std::endian::native == std::endian::little) {
      // Raw little-endian values go straight from the file into the array. The index check at
      // open() made sure the length fits in the bytes the array has.
      switch (where.type) {
        case DataType::f32: return read_raw<float>(cursor, where, what);
        case DataType::f64: return read_raw<double>(cursor, where, what);
        case DataType::i32: return read_raw<std::int32_t>(cursor, where, what);
        case DataType::i64: return read_raw<std::int64_t>(cursor, where, what);
      }
    }
    const std::string text = what();
    // Asked before the resize, so that a huge length from the XML is met here first and not in the
    // allocation.
    check_array_memory(where.encoded_bytes, text);
    // The buffer stays with the cursor and keeps its capacity, so later arrays of similar size
    // need no new allocation.
    cursor.buffer.resize(static_cast<std::size_t>(where.encoded_bytes));
    if (!read_bytes(cursor, where.offset_bytes, cursor.buffer.data(), cursor.buffer.size()))
      throw unreadable(text);
    return decode_array(cursor.buffer, where, text);
  }

  // Reads length values of T in one go, with no conversion: 100 doubles are 800 bytes at
  // offset_bytes. It takes what as a callable so that the text is built only on the failing paths.
  template <class T, class What>
  NumericArray read_raw(Cursor& cursor, const ArrayLocation& where, const What& what) {
    if (!array_memory_suffices(where.length * sizeof(T)))
      check_array_memory(where.length * sizeof(T), what());
    std::vector<T> values(static_cast<std::size_t>(where.length));
    if (!read_bytes(cursor, where.offset_bytes, values.data(), values.size() * sizeof(T)))
      throw unreadable(what());
    return NumericArray(std::move(values));
  }

  static bool read_bytes(Cursor& cursor, std::uint64_t offset, void* into, std::size_t size) {
    std::ifstream& in = cursor.stream;
    // A short read leaves the end-of-file and fail bits set, and with them the next read on this
    // stream would fail too.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    // A failed seek makes the read deliver nothing, so this one comparison covers both a bad
    // offset and a file that ends early. A size of zero succeeds.
    return static_cast<std::size_t>(in.gcount()) == size;
  }

  Error unreadable(const std::string& what) const {
    return Error(what + " could not be read from " + path_to_utf8(ibd) +
                 " (the file is shorter or unreadable)");
  }
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it,
// and the header only declares that type.
ImzmlReader::ImzmlReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImzmlReader::ImzmlReader(ImzmlReader&&) noexcept = default;
ImzmlReader& ImzmlReader::operator=(ImzmlReader&&) noexcept = default;
ImzmlReader::~ImzmlReader() = default;

ImzmlReader ImzmlReader::open(const std::filesystem::path& imzml_path) {
  auto impl = std::make_unique<Impl>();
  impl->imzml = imzml_path;
  impl->file_label = path_to_utf8(imzml_path);
  const std::string& label = impl->file_label;

  // Tried before the search for the .ibd, so that a wrong path is reported as such and not as a
  // missing data file.
  if (!open_for_reading(imzml_path)) throw Error(label + ": the file cannot be opened");
  impl->ibd = find_companion(imzml_path, label);
  if (impl->ibd.empty()) {
    std::filesystem::path expected = imzml_path.filename();
    expected.replace_extension(".ibd");
    throw Error(label + ": its data file " + path_to_utf8(expected) +
                " is missing (it must sit beside the .imzML file with the same name)");
  }
  auto first = std::make_unique<Impl::Cursor>();
  first->stream = open_for_reading(impl->ibd);
  std::error_code ec;
  const auto ibd_size = std::filesystem::file_size(impl->ibd, ec);
  if (!first->stream || ec)
    throw Error(label + ": its data file " + path_to_utf8(impl->ibd) + " cannot be read");
  impl->ibd_size = ibd_size;
  // A shorter file leaves ibd_uuid empty, which uuid_warning() reports as "none".
  if (ibd_size >= 16) {
    unsigned char head[16];
    first->stream.read(reinterpret_cast<char*>(head), 16);
    impl->ibd_uuid = hex_text(head);
  }
  // The first read reuses this stream. That it now stands past the UUID does not matter, as
  // read_bytes seeks before it reads.
  impl->idle.push_back(std::move(first));

  // The index grows with the number of spectra, so running out of memory here is an expected
  // failure and gets a message of its own.
  try {
    XmlIndex index = read_xml_index(imzml_path, label, ibd_size);
    impl->spectra = std::move(index.spectra);
    impl->ids = std::move(index.ids);
    impl->mode = index.mode;
    impl->xml_uuid = std::move(index.uuid);
    impl->warnings = std::move(index.warnings);
  } catch (const std::bad_alloc&) {
    throw Error(label + ": there is not enough memory for the index of its spectra (" +
                format_bytes(static_cast<double>(available_memory_bytes())) + " available)");
  }
  return ImzmlReader(std::move(impl));
}

std::size_t ImzmlReader::size() const { return impl_->spectra.size(); }

std::vector<Pixel> ImzmlReader::pixels() const {
  std::vector<Pixel> out;
  out.reserve(impl_->spectra.size());
  for (const SpectrumLocation& s : impl_->spectra) out.push_back(s.pixel);
  return out;
}

const SpectrumLocation& ImzmlReader::location(std::size_t index) const {
  if (index >= impl_->spectra.size())
    throw Error(impl_->file_label + ": there is no spectrum " + std::to_string(index) +
                " (the run has " + std::to_string(impl_->spectra.size()) + ")");
  return impl_->spectra[index];
}

const std::vector<std::string>& ImzmlReader::warnings() const { return impl_->warnings; }

StorageMode ImzmlReader::mode() const { return impl_->mode; }
const std::filesystem::path& ImzmlReader::imzml_path() const { return impl_->imzml; }
const std::filesystem::path& ImzmlReader::ibd_path() const { return impl_->ibd; }

Spectrum ImzmlReader::spectrum(std::size_t index) {
  // Checked before Impl::spectrum, which indexes spectra without a check, and before the handler
  // below, which uses ids[index].
  if (index >= impl_->spectra.size())
    throw Error(impl_->file_label + ": there is no spectrum " + std::to_string(index) +
                " (the run has " + std::to_string(impl_->spectra.size()) + ")");
  try {
    return impl_->spectrum(index);
  } catch (const std::bad_alloc&) {
    throw Error(impl_->file_label + ": " + spectrum_name(index, impl_->ids[index]) +
                ": there is not enough memory for its arrays (" +
                format_bytes(static_cast<double>(available_memory_bytes())) + " available)");
  }
}

Spectrum ImzmlReader::Impl::spectrum(std::size_t index) {
  const SpectrumLocation& where = spectra[index];
  Spectrum s;
  // All five fields must agree: the same bytes read as another type or compression would give
  // different values.
  const auto same_mzs = [&where](const std::optional<ArrayLocation>& c) {
    return c && c->offset_bytes == where.mzs.offset_bytes &&
           c->encoded_bytes == where.mzs.encoded_bytes && c->length == where.mzs.length &&
           c->type == where.mzs.type && c->compression == where.mzs.compression;
  };
  bool cached = false;
  {
    // The lock ends with this block because the Lease below locks the same mutex; holding it
    // across both would deadlock.
    std::lock_guard lock(mutex);
    if (same_mzs(cached_mz_where)) {
      s.mzs = cached_mz;
      cached = true;
    }
  }
  const Lease cursor(*this);
  if (!cached) {
    s.mzs = read(*cursor, where.mzs, index, "m/z");
    // The array and its location change under one lock, so no thread can pair one with the other's
    // predecessor. Two threads that miss at once both read the array, and the later one's copy
    // stays cached.
    std::lock_guard lock(mutex);
    cached_mz = s.mzs;
    cached_mz_where = where.mzs;
  }
  s.intensities = read(*cursor, where.intensities, index, "intensity");
  s.pixel = where.pixel;
  return s;
}

std::optional<std::string> ImzmlReader::uuid_warning() const {
  // Without a UUID in the XML there is nothing to compare, so there is no warning.
  if (impl_->xml_uuid.empty()) return std::nullopt;
  if (normalised_uuid(impl_->xml_uuid) == impl_->ibd_uuid) return std::nullopt;
  return "The .ibd file's UUID (" + (impl_->ibd_uuid.empty() ? std::string("none") : impl_->ibd_uuid) +
         ") differs from the .imzML file's (" + impl_->xml_uuid +
         "); the two files may not belong together.";
}

RunSummary ImzmlReader::summary() {
  try {
    return impl_->summary();
  } catch (const std::bad_alloc&) {
    throw Error(impl_->file_label + ": there is not enough memory to read its m/z arrays (" +
                format_bytes(static_cast<double>(available_memory_bytes())) + " available)");
  }
}

RunSummary ImzmlReader::Impl::summary() {
  RunSummary r;
  r.mode = mode;
  r.spectrum_count = spectra.size();
  r.uuid = xml_uuid;
  // An empty run leaves the types and the m/z range unset, and spectra[0] below needs at least one
  // entry.
  if (spectra.empty()) return r;
  const Lease cursor(*this);
  r.mz_type = spectra[0].mzs.type;
  r.intensity_type = spectra[0].intensities.type;
  // Seeded from a real pixel, so the extent does not take in a default position. Pixels (3, 1, 1)
  // and (2, 5, 1) give (2, 1, 1) to (3, 5, 1).
  r.pixel_min = r.pixel_max = spectra[0].pixel;
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    const SpectrumLocation& s = spectra[i];
    // Stands before the skip below, so the intensities of a spectrum with a repeated m/z array
    // still count.
    r.compressed |= s.mzs.compression == Compression::zlib ||
                    s.intensities.compression == Compression::zlib;
    for (auto axis : {&Pixel::x, &Pixel::y, &Pixel::z}) {
      r.pixel_min.*axis = std::min(r.pixel_min.*axis, s.pixel.*axis);
      r.pixel_max.*axis = std::max(r.pixel_max.*axis, s.pixel.*axis);
    }
    // Neighbours that share an array add nothing to the range. In a run of 1000 spectra that all
    // point at offset 16 with one length, the array is read once.
    const bool same_as_before = i > 0 && s.mzs.offset_bytes == spectra[i - 1].mzs.offset_bytes &&
                                s.mzs.length == spectra[i - 1].mzs.length;
    if (same_as_before) continue;
    const NumericArray mzs = read(*cursor, s.mzs, i, "m/z");
    mzs.visit([&](auto values) {
      for (auto v : values) {
        const auto x = static_cast<double>(v);
        // Comparisons with NaN are false, so a NaN taken as the first value would stay as both
        // minimum and maximum.
        if (std::isnan(x)) continue;
        if (!r.mz_min || x < *r.mz_min) r.mz_min = x;
        if (!r.mz_max || x > *r.mz_max) r.mz_max = x;
      }
    });
  }
  return r;
}

}  // namespace kestrova
