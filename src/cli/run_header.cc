// run_header.cc: a short expat pass over the head of an .imzML file.
#include "run_header.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <expat.h>

#include "kestrova/core/parse_number.h"

namespace kestrova {

namespace {

using Terms = std::map<std::string, std::string>;  // accession -> value

// Collects the terms of the three places that matter; stops the parser after the first spectrum.
struct HeadScan {
  // The values double as indexes into place_terms, whose four slots end at spectrum. The value
  // group would index past the end, so start() sends the terms of a group to `groups` instead.
  enum Place { none, file_content, scan_settings, spectrum, group };
  XML_Parser parser = nullptr;
  std::map<std::string, Terms> groups;
  std::string group_id;
  Terms place_terms[4];  // by Place (none unused)
  std::vector<Place> stack;

  // The parser is created with '|' as its namespace separator, so expat passes a name as URI, bar,
  // local name. A name without a namespace has no bar and is returned whole.
  static std::string_view local(const char* qname) {
    const char* bar = std::strrchr(qname, '|');
    return bar ? bar + 1 : qname;
  }
  // Expat passes names and values in turn, ended by a null pointer, hence the step of two. An
  // absent attribute gives the same empty string as an empty one.
  static std::string attribute(const char** atts, std::string_view key) {
    for (const char** a = atts; *a; a += 2)
      if (local(a[0]) == key) return a[1];
    return {};
  }
  Place current() const { return stack.empty() ? none : stack.back(); }

  void start(const char* qname, const char** atts) {
    const std::string_view name = local(qname);
    // An element inherits the place of its parent, so a cvParam nested several levels inside a
    // spectrum still counts as a term of that spectrum.
    Place p = current();
    if (name == "fileContent") p = file_content;
    else if (name == "scanSettings") p = scan_settings;
    else if (name == "spectrum") p = spectrum;
    else if (name == "referenceableParamGroup") {
      p = group;
      group_id = attribute(atts, "id");
    }
    if (name == "cvParam" && p != none) {
      Terms& into = p == group ? groups[group_id] : place_terms[p];
      // emplace does not overwrite, so the first value of a repeated accession stays. The insert
      // for a referenced group below follows the same rule.
      into.emplace(attribute(atts, "accession"), attribute(atts, "value"));
    } else if (name == "referenceableParamGroupRef" && p != none && p != group) {
      if (auto g = groups.find(attribute(atts, "ref")); g != groups.end())
        place_terms[p].insert(g->second.begin(), g->second.end());
    }
    // Every element is pushed, also one outside the places of interest, because end() pops once
    // for every closing tag.
    stack.push_back(p);
  }
  void end(const char* qname) {
    if (!stack.empty()) stack.pop_back();
    // Stopping makes XML_Parse return an error status, which is what ends the read loop in
    // read_run_header.
    if (local(qname) == "spectrum") XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL on_start(void* data, const char* name, const char** atts) {
  static_cast<HeadScan*>(data)->start(name, atts);
}
void XMLCALL on_end(void* data, const char* name) { static_cast<HeadScan*>(data)->end(name); }

bool has(const Terms& t, const char* accession) { return t.count(accession) > 0; }

}  // namespace

RunHeader read_run_header(const std::filesystem::path& imzml_path) {
  HeadScan scan;
  std::ifstream xml(imzml_path, std::ios::binary);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '|'), &XML_ParserFree);
  if (!xml || !parser) return {};
  scan.parser = parser.get();
  XML_SetUserData(parser.get(), &scan);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  std::vector<char> chunk(1 << 16);
  for (;;) {
    xml.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<int>(xml.gcount());
    // A short read sets the fail bit and so marks the last chunk. A file of exactly 65536 bytes
    // fills one chunk without failing, and the next read, of 0 bytes, ends the document.
    const bool last = got == 0 || !xml;
    // Stopped after the first spectrum, or damaged XML (which the reader reports): done either way.
    if (XML_Parse(parser.get(), chunk.data(), got, last) != XML_STATUS_OK || last) break;
  }

  RunHeader h;
  const Terms& file = scan.place_terms[HeadScan::file_content];
  const Terms& first = scan.place_terms[HeadScan::spectrum];
  // The file content is asked first; the first spectrum only fills in what is still empty.
  for (const Terms* t : {&file, &first}) {
    if (!h.spectrum_type && has(*t, "MS:1000127")) h.spectrum_type = "centroid";
    if (!h.spectrum_type && has(*t, "MS:1000128")) h.spectrum_type = "profile";
    if (!h.polarity && has(*t, "MS:1000130")) h.polarity = "positive";
    if (!h.polarity && has(*t, "MS:1000129")) h.polarity = "negative";
  }
  const Terms& settings = scan.place_terms[HeadScan::scan_settings];
  auto size = [&settings](const char* accession) -> std::optional<double> {
    const auto it = settings.find(accession);
    if (it == settings.end()) return std::nullopt;
    return parse_decimal(it->second);
  };
  h.pixel_size_x_um = size("IMS:1000046");
  h.pixel_size_y_um = size("IMS:1000047");
  return h;
}

}  // namespace kestrova
