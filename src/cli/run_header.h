// run_header.h: what an imzML run says about itself beyond the spectrum index (spectrum type,
// polarity, pixel size), for `kestrova-cli info`; no Qt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

struct RunHeader {
  std::optional<std::string> spectrum_type;  // "centroid" or "profile"
  std::optional<std::string> polarity;       // "positive" or "negative"
  std::optional<double> pixel_size_x_um, pixel_size_y_um;
};

// Reads the XML up to the end of the first spectrum: the file content, the scan settings and
// the first spectrum, each with the param groups it references. Terms the file does not give
// stay empty. A file that cannot be read gives an empty header (the reader reports it).
RunHeader read_run_header(const std::filesystem::path& imzml_path);

}  // namespace kestrova
