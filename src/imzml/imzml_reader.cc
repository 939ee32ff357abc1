// imzml_reader.cc: streams the imzML XML through expat into a spectrum index, then reads arrays
// from the .ibd on demand.
#include "kestrova/imzml/imzml_reader.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include <expat.h>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/number_text.h"

namespace kestrova {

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
  return "?";
}

std::size_t data_type_size(DataType type) {
  return type == DataType::f32 || type == DataType::i32 ? 4 : 8;
}

namespace {


struct Param {
  std::string accession;
  std::string value;
};
// The terms that stand on one element, and the param groups it references. Groups are
// referenced, not copied, so a file that references a large group many times costs nothing.
struct Params {
  std::vector<Param> own;
  std::vector<const std::vector<Param>*> groups;  // each group once
  void clear() {
    own.clear();
    groups.clear();
  }
};

const Param* find(const std::vector<Param>& params, std::string_view accession) {
  for (const Param& p : params)
    if (p.accession == accession) return &p;
  return nullptr;
}

const Param* find(const Params& params, std::string_view accession) {
  if (const Param* p = find(params.own, accession)) return p;
  for (const std::vector<Param>* g : params.groups)
    if (const Param* p = find(*g, accession)) return p;
  return nullptr;
}

// A whole number within [lo, hi], written plainly or in exponent form (1.156e+09), as writers
// of offsets and positions do.
template <class Int>
std::optional<Int> parse_whole(std::string_view s, double lo, double hi) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  Int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc{} && p == s.data() + s.size()) return n;
  double d = 0;
  auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec2 != std::errc{} || q != s.data() + s.size() || !(d >= lo && d < hi) || d != std::floor(d))
    return std::nullopt;
  return static_cast<Int>(d);
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
  return parse_whole<std::uint64_t>(s, 0, 0x1p64);
}

std::optional<std::int64_t> parse_position(std::string_view s) {
  return parse_whole<std::int64_t>(s, -0x1p62, 0x1p62);
}

std::string normalised_uuid(std::string_view s) {
  std::string out;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c != '-' && c != '{' && c != '}' && !std::isspace(static_cast<unsigned char>(c)))
      out += c;
  return out;
}

std::filesystem::path find_companion(const std::filesystem::path& imzml) {
  std::filesystem::path exact = imzml;
  exact.replace_extension(".ibd");
  std::error_code ec;
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  const std::filesystem::path folder =
      imzml.has_parent_path() ? imzml.parent_path() : std::filesystem::path(".");
  const auto stem = imzml.stem().native();
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::filesystem::path& p = entry.path();
    if (p.stem().native() != stem) continue;
    std::string ext = path_text(p.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::error_code e2;
    if (ext == ".ibd" && entry.is_regular_file(e2)) return p;
  }
  return {};
}

// The XML side: builds the spectrum index while expat streams the file.
class IndexBuilder {
 public:
  IndexBuilder(std::string file, std::uint64_t ibd_size) : file_(std::move(file)), ibd_size_(ibd_size) {}

  std::vector<SpectrumLocation> spectra;
  StorageMode mode = StorageMode::unspecified;
  std::string uuid;
  std::string error;  // set by a handler, which then stops the parser

  void start(const char* qname, const char** atts) {
    const std::string_view name = local(qname);
    Frame f{Frame::other};
    if (name == "fileContent") f.kind = Frame::file_content;
    else if (name == "referenceableParamGroup") {
      f.kind = Frame::group;
      group_id_ = attribute(atts, "id");
    } else if (name == "spectrum") {
      f.kind = Frame::spectrum;
      spectrum_params_.clear();
      arrays_.clear();
      in_spectrum_ = true;
    } else if (name == "binaryDataArray" && in_spectrum_) {
      f.kind = Frame::array;
      arrays_.emplace_back();
    } else if (name == "cvParam") {
      if (Params* t = target())
        t->own.push_back({attribute(atts, "accession"), attribute(atts, "value")});
    } else if (name == "referenceableParamGroupRef") {
      const std::string ref = attribute(atts, "ref");
      const auto g = groups_.find(ref);
      if (g == groups_.end()) {
        fail("refers to the undefined param group '" + ref + "'");
      } else if (Params* t = target(); t && t != &group_params_) {
        // (Groups hold terms only; a reference inside a group definition is not imzML.)
        if (std::find(t->groups.begin(), t->groups.end(), &g->second) == t->groups.end())
          t->groups.push_back(&g->second);
      }
    }
    stack_.push_back(f);
  }

  void end(const char*) {
    if (stack_.empty()) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.kind == Frame::group) {
      groups_[group_id_] = std::move(group_params_.own);
      group_params_.clear();
    } else if (f.kind == Frame::file_content) {
      if (find(file_params_, "IMS:1000030")) mode = StorageMode::continuous;
      if (find(file_params_, "IMS:1000031")) mode = StorageMode::processed;
      if (const Param* u = find(file_params_, "IMS:1000080")) uuid = u->value;
    } else if (f.kind == Frame::spectrum) {
      in_spectrum_ = false;
      finish_spectrum();
    }
  }

  XML_Parser parser = nullptr;

 private:
  struct Frame {
    enum Kind { other, file_content, group, spectrum, array } kind;
  };

  static std::string_view local(const char* qname) {
    const char* bar = std::strrchr(qname, '|');
    return bar ? bar + 1 : qname;
  }
  static std::string attribute(const char** atts, const char* key) {
    for (const char** a = atts; *a; a += 2)
      if (local(a[0]) == key) return a[1];
    return {};
  }

  Params* target() {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) switch (it->kind) {
        case Frame::file_content: return &file_params_;
        case Frame::group: return &group_params_;
        case Frame::array: return &arrays_.back();
        case Frame::spectrum: return &spectrum_params_;
        case Frame::other: break;
      }
    return nullptr;
  }

  void fail(const std::string& what) {
    if (!error.empty()) return;
    error = file_ + ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " + what;
    XML_StopParser(parser, XML_FALSE);
  }

  void fail_spectrum(const std::string& what) {
    if (!error.empty()) return;
    error = file_ + ": spectrum " + std::to_string(spectra.size()) + ": " + what;
    XML_StopParser(parser, XML_FALSE);
  }

  bool read_array(const Params& p, const char* name, ArrayLocation& out) {
    const std::string what = std::string("the ") + name + " array";
    int types = 0;
    for (auto [acc, type] : {std::pair{"MS:1000521", DataType::f32}, {"MS:1000523", DataType::f64},
                             {"MS:1000519", DataType::i32}, {"MS:1000522", DataType::i64}})
      if (find(p, acc)) {
        out.type = type;
        ++types;
      }
    if (types == 0) {
      const bool half = find(p, "MS:1000520");
      fail_spectrum(what + (half ? " is 16-bit float, which Kestrova does not read"
                                 : " has no data type (32/64-bit float or integer) declared"));
      return false;
    }
    out.compression = find(p, "MS:1000574") ? Compression::zlib : Compression::none;
    for (const char* numpress : {"MS:1002312", "MS:1002313", "MS:1002314", "MS:1002746",
                                 "MS:1002747", "MS:1002748"})
      if (find(p, numpress)) {
        fail_spectrum(what + " uses numpress compression (" + numpress +
                      "), which Kestrova does not read");
        return false;
      }
    auto count = [&](const char* acc, const char* label) -> std::optional<std::uint64_t> {
      const Param* q = find(p, acc);
      if (!q) {
        fail_spectrum(what + " has no " + label + " (" + acc + ")");
        return std::nullopt;
      }
      auto v = parse_count(q->value);
      if (!v) fail_spectrum(what + " has an unreadable " + label + " '" + q->value + "'");
      return v;
    };
    const auto offset = count("IMS:1000102", "external offset");
    if (!offset) return false;
    const auto length = count("IMS:1000103", "external array length");
    if (!length) return false;
    out.offset_bytes = *offset;
    out.length = *length;
    const std::uint64_t elem = data_type_size(out.type);
    if (find(p, "IMS:1000104")) {
      const auto encoded = count("IMS:1000104", "external encoded length");
      if (!encoded) return false;
      out.encoded_bytes = *encoded;
    } else if (out.compression == Compression::zlib) {
      fail_spectrum(what + " is compressed but has no external encoded length (IMS:1000104)");
      return false;
    } else {
      if (out.length > std::numeric_limits<std::uint64_t>::max() / elem) {
        fail_spectrum(what + " declares an impossible length of " + std::to_string(out.length));
        return false;
      }
      out.encoded_bytes = out.length * elem;
    }
    if (out.offset_bytes > ibd_size_ || out.encoded_bytes > ibd_size_ - out.offset_bytes) {
      fail_spectrum(what + " (offset " + std::to_string(out.offset_bytes) + ", " +
                    std::to_string(out.encoded_bytes) + " bytes) ends past the end of the .ibd (" +
                    std::to_string(ibd_size_) + " bytes)");
      return false;
    }
    if (out.compression == Compression::none && out.length > out.encoded_bytes / elem) {
      fail_spectrum(what + " declares " + std::to_string(out.length) + " values, more than its " +
                    std::to_string(out.encoded_bytes) + " bytes can hold");
      return false;
    }
    return true;
  }

  void finish_spectrum() {
    if (!error.empty()) return;
    SpectrumLocation s;
    const Params* mz = nullptr;
    const Params* in = nullptr;
    for (const Params& a : arrays_) {
      if (!mz && find(a, "MS:1000514")) mz = &a;
      else if (!in && find(a, "MS:1000515")) in = &a;
    }
    if (!mz) return fail_spectrum("it has no m/z array (MS:1000514)");
    if (!in) return fail_spectrum("it has no intensity array (MS:1000515)");
    if (!read_array(*mz, "m/z", s.mzs) || !read_array(*in, "intensity", s.intensities)) return;
    for (auto [acc, field, axis] : {std::tuple{"IMS:1000050", &Pixel::x, "x"},
                                    {"IMS:1000051", &Pixel::y, "y"},
                                    {"IMS:1000052", &Pixel::z, "z"}}) {
      const Param* q = find(spectrum_params_, acc);
      if (!q) {
        if (field == &Pixel::z) continue;
        return fail_spectrum(std::string("it has no position ") + axis + " (" + acc + ")");
      }
      const auto v = parse_position(q->value);
      if (!v) return fail_spectrum(std::string("its position ") + axis + " '" + q->value +
                                   "' is not a whole number");
      s.pixel.*field = *v;
    }
    spectra.push_back(s);
  }

  std::string file_;
  std::uint64_t ibd_size_;
  std::vector<Frame> stack_;
  std::map<std::string, std::vector<Param>> groups_;  // node-based: pointers to values stay valid
  std::string group_id_;
  Params group_params_, file_params_, spectrum_params_;
  std::vector<Params> arrays_;
  bool in_spectrum_ = false;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  static_cast<IndexBuilder*>(data)->start(name, atts);
}
void XMLCALL on_end(void* data, const XML_Char* name) {
  static_cast<IndexBuilder*>(data)->end(name);
}

}  // namespace

struct ImzmlReader::Impl {
  std::filesystem::path imzml, ibd;
  std::string file_label;  // how failures name the run
  std::ifstream ibd_stream;
  std::uint64_t ibd_size = 0;
  std::string ibd_uuid;  // hex of the first 16 bytes
  std::string xml_uuid;
  StorageMode mode = StorageMode::unspecified;
  std::vector<SpectrumLocation> spectra;
  std::vector<unsigned char> buffer;
  // The last m/z array read, reused while later spectra point at the same bytes.
  std::optional<ArrayLocation> cached_mz_where;
  NumericArray cached_mz;

  NumericArray read(const ArrayLocation& where, std::size_t index, const char* name) {
    const std::string what =
        file_label + ": spectrum " + std::to_string(index) + ": the " + name + " array";
    if (where.compression == Compression::none && std::endian::native == std::endian::little) {
      // Raw little-endian values go straight from the file into the array. The index check at
      // open() made sure the length fits in the bytes the array has.
      switch (where.type) {
        case DataType::f32: return read_raw<float>(where, what);
        case DataType::f64: return read_raw<double>(where, what);
        case DataType::i32: return read_raw<std::int32_t>(where, what);
        case DataType::i64: return read_raw<std::int64_t>(where, what);
      }
    }
    buffer.resize(static_cast<std::size_t>(where.encoded_bytes));
    read_bytes(where.offset_bytes, buffer.data(), buffer.size(), what);
    return decode_array(buffer, where, what);
  }

  template <class T>
  NumericArray read_raw(const ArrayLocation& where, const std::string& what) {
    std::vector<T> values(static_cast<std::size_t>(where.length));
    read_bytes(where.offset_bytes, values.data(), values.size() * sizeof(T), what);
    return NumericArray(std::move(values));
  }

  void read_bytes(std::uint64_t offset, void* into, std::size_t size, const std::string& what) {
    ibd_stream.clear();
    ibd_stream.seekg(static_cast<std::streamoff>(offset));
    ibd_stream.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(ibd_stream.gcount()) != size)
      throw Error(what + " could not be read from " + path_text(ibd) +
                  " (the file is shorter or unreadable)");
  }
};

ImzmlReader::ImzmlReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImzmlReader::ImzmlReader(ImzmlReader&&) noexcept = default;
ImzmlReader& ImzmlReader::operator=(ImzmlReader&&) noexcept = default;
ImzmlReader::~ImzmlReader() = default;

ImzmlReader ImzmlReader::open(const std::filesystem::path& imzml_path) {
  auto impl = std::make_unique<Impl>();
  impl->imzml = imzml_path;
  impl->file_label = path_text(imzml_path);
  const std::string& label = impl->file_label;

  std::ifstream xml = open_for_reading(imzml_path);
  if (!xml) throw Error(label + ": the file cannot be opened");

  impl->ibd = find_companion(imzml_path);
  if (impl->ibd.empty()) {
    std::filesystem::path expected = imzml_path.filename();
    expected.replace_extension(".ibd");
    throw Error(label + ": its data file " + path_text(expected) +
                " is missing (it must sit beside the .imzML file with the same name)");
  }
  impl->ibd_stream = open_for_reading(impl->ibd);
  std::error_code ec;
  const auto ibd_size = std::filesystem::file_size(impl->ibd, ec);
  if (!impl->ibd_stream || ec)
    throw Error(label + ": its data file " + path_text(impl->ibd) + " cannot be read");
  impl->ibd_size = ibd_size;
  if (ibd_size >= 16) {
    unsigned char head[16];
    impl->ibd_stream.read(reinterpret_cast<char*>(head), 16);
    static const char* const hex = "0123456789abcdef";
    for (unsigned char c : head) {
      impl->ibd_uuid += hex[c >> 4];
      impl->ibd_uuid += hex[c & 15];
    }
  }

  IndexBuilder builder(label, ibd_size);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '|'), &XML_ParserFree);
  if (!parser) throw Error(label + ": cannot start the XML parser");
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  // Never read anything the document points to outside itself.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  std::vector<char> chunk(1 << 20);
  for (;;) {
    xml.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<int>(xml.gcount());
    if (xml.bad()) throw Error(label + ": the file cannot be read");
    const bool last = got == 0 || xml.eof();
    if (XML_Parse(parser.get(), chunk.data(), got, last) != XML_STATUS_OK) {
      if (!builder.error.empty()) throw Error(builder.error);
      throw Error(label + ": the XML is not well-formed at line " +
                  std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                  XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    if (last) break;
  }
  if (!builder.error.empty()) throw Error(builder.error);
  impl->spectra = std::move(builder.spectra);
  impl->mode = builder.mode;
  impl->xml_uuid = builder.uuid;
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
  return impl_->spectra.at(index);
}

StorageMode ImzmlReader::mode() const { return impl_->mode; }
const std::filesystem::path& ImzmlReader::imzml_path() const { return impl_->imzml; }
const std::filesystem::path& ImzmlReader::ibd_path() const { return impl_->ibd; }

Spectrum ImzmlReader::spectrum(std::size_t index) {
  if (index >= impl_->spectra.size())
    throw Error(impl_->file_label + ": there is no spectrum " + std::to_string(index) +
                " (the run has " + std::to_string(impl_->spectra.size()) + ")");
  const SpectrumLocation& where = impl_->spectra[index];
  Spectrum s;
  const auto& c = impl_->cached_mz_where;
  if (c && c->offset_bytes == where.mzs.offset_bytes && c->encoded_bytes == where.mzs.encoded_bytes &&
      c->length == where.mzs.length && c->type == where.mzs.type &&
      c->compression == where.mzs.compression) {
    s.mzs = impl_->cached_mz;
  } else {
    s.mzs = impl_->read(where.mzs, index, "m/z");
    impl_->cached_mz = s.mzs;
    impl_->cached_mz_where = where.mzs;
  }
  s.intensities = impl_->read(where.intensities, index, "intensity");
  s.pixel = where.pixel;
  return s;
}

std::optional<std::string> ImzmlReader::uuid_warning() const {
  if (impl_->xml_uuid.empty()) return std::nullopt;
  if (normalised_uuid(impl_->xml_uuid) == impl_->ibd_uuid) return std::nullopt;
  return "The .ibd file's UUID (" + (impl_->ibd_uuid.empty() ? std::string("none") : impl_->ibd_uuid) +
         ") differs from the .imzML file's (" + impl_->xml_uuid +
         "); the two files may not belong together.";
}

RunSummary ImzmlReader::summary() {
  RunSummary r;
  r.mode = impl_->mode;
  r.spectrum_count = impl_->spectra.size();
  r.uuid = impl_->xml_uuid;
  if (impl_->spectra.empty()) return r;
  r.mz_type = impl_->spectra[0].mzs.type;
  r.intensity_type = impl_->spectra[0].intensities.type;
  r.pixel_min = r.pixel_max = impl_->spectra[0].pixel;
  for (std::size_t i = 0; i < impl_->spectra.size(); ++i) {
    const SpectrumLocation& s = impl_->spectra[i];
    r.compressed |= s.mzs.compression == Compression::zlib ||
                    s.intensities.compression == Compression::zlib;
    for (auto axis : {&Pixel::x, &Pixel::y, &Pixel::z}) {
      r.pixel_min.*axis = std::min(r.pixel_min.*axis, s.pixel.*axis);
      r.pixel_max.*axis = std::max(r.pixel_max.*axis, s.pixel.*axis);
    }
    const bool same_as_before = i > 0 && s.mzs.offset_bytes == impl_->spectra[i - 1].mzs.offset_bytes &&
                                s.mzs.length == impl_->spectra[i - 1].mzs.length;
    if (same_as_before) continue;
    const NumericArray mzs = impl_->read(s.mzs, i, "m/z");
    mzs.visit([&](auto values) {
      for (auto v : values) {
        const auto x = static_cast<double>(v);
        if (std::isnan(x)) continue;
        if (!r.mz_min || x < *r.mz_min) r.mz_min = x;
        if (!r.mz_max || x > *r.mz_max) r.mz_max = x;
      }
    });
  }
  return r;
}

}  // namespace kestrova
