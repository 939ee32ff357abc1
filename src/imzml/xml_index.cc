// xml_index.cc: streams the imzML XML through expat into a spectrum index; the spectrum list of
// a large file is parsed in pieces on all cores.
#include "xml_index.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <expat.h>

#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/parallel.h"

namespace kestrova {

std::string spectrum_name(std::size_t index, const std::string& id) {
  std::string name = "spectrum " + std::to_string(index);
  if (!id.empty()) name += " (id=\"" + id + "\")";
  return name;
}

namespace {

struct Param {
  std::string accession;
  std::string value;
};
using Groups = std::map<std::string, std::vector<Param>>;  // node-based: pointers stay valid

// The terms that stand on one element, and the param groups it references. Groups are
// referenced, not copied, so a file that references a large group many times costs nothing.
struct Params {
  std::vector<Param> own;
  std::vector<const std::vector<Param>*> groups;  // each group once
  std::string undefined_group;  // the first group referenced here that the file never defines
  void clear() {
    own.clear();
    groups.clear();
    undefined_group.clear();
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

// What a missing term may be owed to: "; it refers to the undefined param group 'x'".
std::string undefined_note(const Params& p) {
  if (p.undefined_group.empty()) return {};
  return " (it refers to the undefined param group '" + p.undefined_group + "')";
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

// The XML side: builds the spectrum index while expat streams the file (whole), or its part
// up to the first spectrum (header), or one piece of the spectrum list (piece).
class IndexBuilder {
 public:
  enum class Role { whole, header, piece };
  enum class Kind { other, file_content, group, spectrum, array };
  struct Frame {
    Kind kind = Kind::other;
    Kind owner = Kind::other;  // the kind of the nearest enclosing frame that is not `other`
    std::uint64_t raw_begin = 0;  // header: where the start tag sits in the file
    std::uint64_t raw_bytes = 0;
  };

  IndexBuilder(std::string file, std::uint64_t ibd_size, Role role, const Groups* shared = nullptr)
      : file_(std::move(file)), ibd_size_(ibd_size), role_(role), shared_groups_(shared) {}

  std::vector<SpectrumLocation> spectra;
  std::vector<std::string> ids;
  StorageMode mode = StorageMode::unspecified;
  std::string uuid;
  std::map<std::string, std::size_t> undefined_groups;  // name -> references
  std::string error;  // set by a handler, which then stops the parser
  bool reached_spectrum = false;  // header: stopped at the start tag of the first spectrum
  std::uint64_t spectrum_byte = 0;
  bool saw_doctype = false;
  XML_Parser parser = nullptr;

  const std::vector<Frame>& stack() const { return stack_; }
  const Groups& groups() const { return shared_groups_ ? *shared_groups_ : groups_; }

  void start(const char* qname, const char** atts) {
    const std::string_view name = local(qname);
    if (role_ == Role::header && name == "spectrum") {
      reached_spectrum = true;
      spectrum_byte = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser));
      XML_StopParser(parser, XML_FALSE);
      return;
    }
    Frame f;
    f.owner = stack_.empty() ? Kind::other : stack_.back().owner;
    if (name == "fileContent") {
      f.kind = Kind::file_content;
    } else if (name == "referenceableParamGroup") {
      f.kind = Kind::group;
      group_id_ = attribute(atts, "id");
    } else if (name == "spectrum") {
      f.kind = Kind::spectrum;
      spectrum_params_.clear();
      arrays_.clear();
      spectrum_id_ = attribute(atts, "id");
      in_spectrum_ = true;
    } else if (name == "binaryDataArray" && in_spectrum_) {
      f.kind = Kind::array;
      arrays_.emplace_back();
    } else if (name == "cvParam") {
      if (Params* t = target())
        t->own.push_back({attribute(atts, "accession"), attribute(atts, "value")});
    } else if (name == "referenceableParamGroupRef") {
      reference_group(attribute(atts, "ref"));
    }
    if ((f.kind == Kind::file_content || f.kind == Kind::group) && role_ == Role::piece)
      return fail("file content or param groups inside the spectrum list");
    if (f.kind != Kind::other) f.owner = f.kind;
    if (role_ == Role::header) {
      f.raw_begin = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser));
      f.raw_bytes = static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser));
    }
    stack_.push_back(f);
  }

  void end(const char*) {
    if (stack_.empty()) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.kind == Kind::group) {
      groups_[group_id_] = std::move(group_params_.own);
      group_params_.clear();
    } else if (f.kind == Kind::file_content) {
      if (find(file_params_, "IMS:1000030")) mode = StorageMode::continuous;
      if (find(file_params_, "IMS:1000031")) mode = StorageMode::processed;
      if (const Param* u = find(file_params_, "IMS:1000080")) uuid = u->value;
    } else if (f.kind == Kind::spectrum) {
      in_spectrum_ = false;
      finish_spectrum();
    }
  }

 private:
  static std::string_view local(const char* qname) {
    const char* bar = std::strrchr(qname, '|');
    return bar ? bar + 1 : qname;
  }
  static std::string attribute(const char** atts, const char* key) {
    for (const char** a = atts; *a; a += 2)
      if (local(a[0]) == key) return a[1];
    return {};
  }

  // Where a cvParam of the element on top goes: constant time, whatever the depth.
  Params* target() {
    if (stack_.empty()) return nullptr;
    switch (stack_.back().owner) {
      case Kind::file_content: return &file_params_;
      case Kind::group: return &group_params_;
      case Kind::array: return &arrays_.back();
      case Kind::spectrum: return &spectrum_params_;
      case Kind::other: break;
    }
    return nullptr;
  }

  // A reference to a group the file never defines is a slip some writers make on every
  // spectrum: it is counted for one warning, and named where a term it might have given is
  // missing.
  void reference_group(const std::string& ref) {
    Params* t = target();
    const auto g = groups().find(ref);
    if (g == groups().end()) {
      ++undefined_groups[ref];
      if (t && t->undefined_group.empty()) t->undefined_group = ref;
    } else if (t && t != &group_params_) {
      // (Groups hold terms only; a reference inside a group definition is not imzML.)
      if (std::find(t->groups.begin(), t->groups.end(), &g->second) == t->groups.end())
        t->groups.push_back(&g->second);
    }
  }

  void fail(const std::string& what) {
    if (!error.empty()) return;
    error = file_ + ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " + what;
    XML_StopParser(parser, XML_FALSE);
  }

  void fail_spectrum(const std::string& what) {
    if (!error.empty()) return;
    error = file_ + ": " + spectrum_name(spectra.size(), spectrum_id_) + ": " + what;
    XML_StopParser(parser, XML_FALSE);
  }

  bool read_array(const Params& p, const char* name, ArrayLocation& out) {
    const std::string what = std::string("the ") + name + " array";
    struct TypeTerm {
      const char* accession;
      std::optional<DataType> type;  // none: a type Kestrova does not read
      const char* label;
    };
    static const TypeTerm type_terms[] = {{"MS:1000521", DataType::f32, "32-bit float"},
                                          {"MS:1000523", DataType::f64, "64-bit float"},
                                          {"MS:1000519", DataType::i32, "32-bit integer"},
                                          {"MS:1000522", DataType::i64, "64-bit integer"},
                                          {"MS:1000520", std::nullopt, "16-bit float"}};
    std::vector<const TypeTerm*> declared;
    for (const TypeTerm& t : type_terms)
      if (find(p, t.accession)) declared.push_back(&t);
    if (declared.size() > 1) {
      std::string list;
      for (std::size_t i = 0; i < declared.size(); ++i)
        list += std::string(i == 0 ? "" : i + 1 == declared.size() ? " and " : ", ") +
                declared[i]->label + " (" + declared[i]->accession + ")";
      fail_spectrum(what + " declares contradictory data types: " + list);
      return false;
    }
    if (declared.empty()) {
      fail_spectrum(what + " has no data type (32/64-bit float or integer) declared" +
                    undefined_note(p));
      return false;
    }
    if (!declared[0]->type) {
      fail_spectrum(what + " is 16-bit float, which Kestrova does not read");
      return false;
    }
    out.type = *declared[0]->type;
    const bool zlib = find(p, "MS:1000574"), none = find(p, "MS:1000576");
    if (zlib && none) {
      fail_spectrum(what + " declares contradictory compressions: zlib compression (MS:1000574)"
                           " and no compression (MS:1000576)");
      return false;
    }
    out.compression = zlib ? Compression::zlib : Compression::none;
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
        fail_spectrum(what + " has no " + label + " (" + acc + ")" + undefined_note(p));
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
    std::string undefined;  // a group some array refers to, for the messages below
    for (const Params& a : arrays_) {
      const bool is_mz = find(a, "MS:1000514"), is_in = find(a, "MS:1000515");
      if (is_mz && is_in)
        return fail_spectrum(
            "an array declares both kinds, m/z array (MS:1000514) and intensity array "
            "(MS:1000515)");
      if (undefined.empty()) undefined = undefined_note(a);
      if (!mz && is_mz) mz = &a;
      else if (!in && is_in) in = &a;
    }
    if (!mz) return fail_spectrum("it has no m/z array (MS:1000514)" + undefined);
    if (!in) return fail_spectrum("it has no intensity array (MS:1000515)" + undefined);
    if (!read_array(*mz, "m/z", s.mzs) || !read_array(*in, "intensity", s.intensities)) return;
    for (auto [acc, field, axis] : {std::tuple{"IMS:1000050", &Pixel::x, "x"},
                                    {"IMS:1000051", &Pixel::y, "y"},
                                    {"IMS:1000052", &Pixel::z, "z"}}) {
      const Param* q = find(spectrum_params_, acc);
      if (!q) {
        if (field == &Pixel::z) continue;
        return fail_spectrum(std::string("it has no position ") + axis + " (" + acc + ")" +
                             undefined_note(spectrum_params_));
      }
      const auto v = parse_position(q->value);
      if (!v) return fail_spectrum(std::string("its position ") + axis + " '" + q->value +
                                   "' is not a whole number");
      s.pixel.*field = *v;
    }
    spectra.push_back(s);
    ids.push_back(spectrum_id_);
  }

  std::string file_;
  std::uint64_t ibd_size_;
  Role role_;
  const Groups* shared_groups_;  // piece: the header's groups, read only
  std::vector<Frame> stack_;
  Groups groups_;
  std::string group_id_, spectrum_id_;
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
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* b = static_cast<IndexBuilder*>(data);
  b->saw_doctype = true;
  XML_StopParser(b->parser, XML_FALSE);
}

using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

ParserPtr make_parser(IndexBuilder& builder, const std::string& label) {
  ParserPtr parser(XML_ParserCreateNS(nullptr, '|'), &XML_ParserFree);
  if (!parser) throw Error(label + ": cannot start the XML parser");
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  // Never read anything the document points to outside itself.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  return parser;
}

std::vector<std::string> warnings_of(const std::map<std::string, std::size_t>& undefined) {
  std::vector<std::string> out;
  for (const auto& [name, references] : undefined)
    out.push_back("The param group '" + name + "' is referenced " + std::to_string(references) +
                  (references == 1 ? " time" : " times") +
                  " but never defined; the references were ignored.");
  return out;
}

XmlIndex read_on_one_thread(const std::filesystem::path& path, const std::string& label,
                            std::uint64_t ibd_size) {
  std::ifstream xml = open_for_reading(path);
  if (!xml) throw Error(label + ": the file cannot be opened");
  IndexBuilder builder(label, ibd_size, IndexBuilder::Role::whole);
  ParserPtr parser = make_parser(builder, label);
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
  XmlIndex index;
  index.spectra = std::move(builder.spectra);
  index.ids = std::move(builder.ids);
  index.mode = builder.mode;
  index.uuid = std::move(builder.uuid);
  index.warnings = warnings_of(builder.undefined_groups);
  return index;
}

constexpr std::uint64_t no_tag = std::numeric_limits<std::uint64_t>::max();

// The first place in [from, until) where `token` starts a tag ("<spectrum" followed by a space,
// '>' or '/'), or no_tag.
std::uint64_t find_tag(std::ifstream& in, std::uint64_t from, std::uint64_t until,
                       std::uint64_t file_size, const std::string& token) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  // The tag's last byte, and the one after it that decides, may lie past `until`.
  const std::uint64_t read_until = std::min(file_size, until + token.size());
  if (from >= read_until) return no_tag;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(64 << 10, read_until - from)));
  std::string window;  // the file's bytes from `base` on
  std::uint64_t base = from;
  while (base + window.size() < read_until) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), read_until - base - window.size()));
    in.read(buffer.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(buffer.data(), got);
    for (std::size_t at = window.find(token); at != std::string::npos && base + at < until;
         at = window.find(token, at + 1)) {
      const std::size_t next = at + token.size();
      if (next == window.size()) break;  // the byte that decides comes with the next read
      if (window[next] != '\0' && std::strchr(" \t\r\n>/", window[next])) return base + at;
    }
    // Keep the tail that may hold the start of a token.
    const std::size_t keep = std::min(window.size(), token.size());
    base += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  return no_tag;
}

struct PieceResult {
  bool failed = false;
  std::vector<SpectrumLocation> spectra;
  std::vector<std::string> ids;
  std::map<std::string, std::size_t> undefined_groups;
};

}  // namespace

XmlIndex read_xml_index(const std::filesystem::path& path, const std::string& label,
                        std::uint64_t ibd_size, const XmlIndexOptions& options) {
  const std::size_t threads = options.threads ? options.threads : worker_count();
  if (threads <= 1) return read_on_one_thread(path, label, ibd_size);
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  std::ifstream xml = open_for_reading(path);
  if (ec || !xml) return read_on_one_thread(path, label, ibd_size);

  // The header: everything before the first spectrum, kept in memory for the start tags that
  // enclose the spectrum list.
  std::string head;
  IndexBuilder header(label, ibd_size, IndexBuilder::Role::header);
  ParserPtr parser = make_parser(header, label);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  std::vector<char> chunk(64 << 10);
  for (;;) {
    xml.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<int>(xml.gcount());
    if (xml.bad()) return read_on_one_thread(path, label, ibd_size);
    const bool last = got == 0 || xml.eof();
    head.append(chunk.data(), static_cast<std::size_t>(got));
    if (XML_Parse(parser.get(), chunk.data(), got, last) != XML_STATUS_OK) break;
    if (last) break;
  }
  const auto starts_with = [&](std::string_view s, std::size_t at = 0) {
    return head.size() >= at + s.size() && head.compare(at, s.size(), s) == 0;
  };
  // UTF-16 (by its mark or its zero bytes) cannot be cut by searching for ASCII tags.
  const bool utf16 = starts_with("\xFE\xFF") || starts_with("\xFF\xFE") ||
                     std::find(head.begin(), head.begin() + std::min<std::size_t>(head.size(), 4),
                               '\0') != head.begin() + std::min<std::size_t>(head.size(), 4);
  const std::uint64_t first = header.spectrum_byte;
  if (!header.reached_spectrum || !header.error.empty() || header.saw_doctype || utf16 ||
      first >= head.size() || head[first] != '<')
    return read_on_one_thread(path, label, ibd_size);

  // What each piece is parsed inside: the XML declaration (the encoding), then the start tags
  // of the elements that enclose the first spectrum (the namespaces), and after a piece that
  // does not run to the end of the file, their end tags.
  std::string prefix, suffix;
  const std::size_t bom = starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (starts_with("<?xml", bom)) {
    const auto end = head.find("?>", bom);
    if (end == std::string::npos || end > first) return read_on_one_thread(path, label, ibd_size);
    prefix = head.substr(0, end + 2);
  }
  auto tag_name = [&](std::uint64_t at) {
    std::size_t end = at + 1;
    while (end < head.size() && !std::strchr(" \t\r\n/>", head[end])) ++end;
    return head.substr(at + 1, end - at - 1);
  };
  const auto& enclosing = header.stack();
  for (const IndexBuilder::Frame& f : enclosing) {
    // Every piece parses the prefix again: a list nested deep inside the document is read whole.
    if (f.raw_bytes == 0 || f.raw_begin + f.raw_bytes > first || prefix.size() > (64u << 10))
      return read_on_one_thread(path, label, ibd_size);
    prefix.append(head, f.raw_begin, f.raw_bytes);
  }
  for (auto f = enclosing.rbegin(); f != enclosing.rend(); ++f)
    suffix += "</" + tag_name(f->raw_begin) + ">";
  const std::string token = "<" + tag_name(first);
  head.clear();
  head.shrink_to_fit();

  // Cut points: the first spectrum tag in each stretch of piece_bytes, searched on all threads
  // so that a huge spectrum is scanned once, not once for each stretch it covers.
  const std::uint64_t body = file_size - first;
  const std::uint64_t piece_bytes =
      options.piece_bytes ? options.piece_bytes
                          : std::clamp<std::uint64_t>(body / (threads * 32), 64 << 10, 4 << 20);
  const auto stretches = static_cast<std::size_t>((body + piece_bytes - 1) / piece_bytes);
  std::vector<std::uint64_t> cuts(stretches, no_tag);
  cuts[0] = first;
  parallel_for(
      stretches, 16,
      [&](std::size_t begin, std::size_t end) {
        std::ifstream in = open_for_reading(path);
        for (std::size_t k = std::max<std::size_t>(begin, 1); k < end && in; ++k)
          cuts[k] = find_tag(in, first + k * piece_bytes,
                             std::min(file_size, first + (k + 1) * piece_bytes), file_size, token);
      },
      threads);
  std::erase(cuts, no_tag);
  cuts.push_back(file_size);

  const std::size_t pieces = cuts.size() - 1;
  std::vector<PieceResult> results(pieces);
  parallel_for(
      pieces, 1,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          PieceResult& r = results[k];
          const std::uint64_t from = cuts[k], to = cuts[k + 1];
          std::ifstream in = open_for_reading(path);
          if (!in) {
            r.failed = true;
            continue;
          }
          IndexBuilder b(label, ibd_size, IndexBuilder::Role::piece, &header.groups());
          ParserPtr p = make_parser(b, label);
          bool ok = XML_Parse(p.get(), prefix.data(), static_cast<int>(prefix.size()), XML_FALSE) ==
                    XML_STATUS_OK;
          in.seekg(static_cast<std::streamoff>(from));
          std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, to - from)));
          for (std::uint64_t at = from; ok && at < to;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
            in.read(buffer.data(), static_cast<std::streamsize>(want));
            if (static_cast<std::size_t>(in.gcount()) != want) ok = false;
            at += want;
            ok = ok && XML_Parse(p.get(), buffer.data(), static_cast<int>(want), XML_FALSE) ==
                           XML_STATUS_OK;
          }
          // The last piece runs to the end of the file and closes the enclosing elements itself.
          const std::string& close = k + 1 == pieces ? std::string() : suffix;
          ok = ok && XML_Parse(p.get(), close.data(), static_cast<int>(close.size()), XML_TRUE) ==
                         XML_STATUS_OK;
          if (!ok || !b.error.empty()) {
            r.failed = true;
            continue;
          }
          r.spectra = std::move(b.spectra);
          r.ids = std::move(b.ids);
          r.undefined_groups = std::move(b.undefined_groups);
        }
      },
      threads);

  XmlIndex index;
  std::size_t total = 0;
  for (const PieceResult& r : results) {
    // Whatever failed, the one-thread pass says what, as it would have without the pieces.
    if (r.failed) return read_on_one_thread(path, label, ibd_size);
    total += r.spectra.size();
  }
  index.spectra.reserve(total);
  index.ids.reserve(total);
  std::map<std::string, std::size_t> undefined = header.undefined_groups;
  for (PieceResult& r : results) {
    index.spectra.insert(index.spectra.end(), r.spectra.begin(), r.spectra.end());
    std::move(r.ids.begin(), r.ids.end(), std::back_inserter(index.ids));
    for (const auto& [name, n] : r.undefined_groups) undefined[name] += n;
  }
  index.mode = header.mode;
  index.uuid = header.uuid;
  index.warnings = warnings_of(undefined);
  index.read_in_pieces = true;
  return index;
}

}  // namespace kestrova
