// xml_index.h: reads the spectrum index from the imzML XML, on one thread or on several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/imzml/imzml_reader.h"

namespace kestrova {

struct XmlIndex {
  std::vector<SpectrumLocation> spectra;
  std::vector<std::string> ids;  // each spectrum's id attribute, empty where it has none
  StorageMode mode = StorageMode::unspecified;
  std::string uuid;
  std::vector<std::string> warnings;  // one for each param group referenced but never defined
  bool read_in_pieces = false;  // false: one expat pass over the whole file
};

struct XmlIndexOptions {
  std::size_t threads = 0;             // 0: worker_count(); 1: one expat pass over the file
  // The spectrum list is cut into pieces of about this size; 0: 32 pieces for each thread,
  // 64 KiB to 4 MiB each.
  std::size_t piece_bytes = 0;
};

// Parses `xml` (failures begin with `label`) and checks every array against `ibd_size`. With
// several threads the header and the param groups are read first; the spectrum list is then cut
// at `<spectrum` tags into pieces that are parsed in parallel, each inside the start tags that
// enclose the list in the file (so each has the file's encoding and namespaces). Any piece that
// fails, and any file this cannot cut safely (a DOCTYPE, UTF-16), is read again on one thread,
// so a damaged file fails with the same message either way. Throws Error.
XmlIndex read_xml_index(const std::filesystem::path& xml, const std::string& label,
                        std::uint64_t ibd_size, const XmlIndexOptions& options = {});

// "spectrum 2 (id="spectrum=3")": the zero-based index and the file's own id, if any.
std::string spectrum_name(std::size_t index, const std::string& id);

}  // namespace kestrova
