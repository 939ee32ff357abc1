// imzml_writer.h: writes a valid imzML 1.1 pair, streamed, so runs larger than memory fit; no Qt.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "kestrova/core/spectrum.h"
#include "kestrova/imzml/imzml_reader.h"

namespace kestrova {

struct ImzmlWriterOptions {
  StorageMode mode = StorageMode::processed;  // continuous: the first m/z array serves all
  DataType mz_type = DataType::f64;           // f32 or f64
  DataType intensity_type = DataType::f32;    // f32 or f64
  bool zlib = false;
  std::optional<std::array<unsigned char, 16>> uuid;  // random when not given
};

// Arrays go to the .ibd as they come, little-endian (the order imzML prescribes) on any host;
// the XML, which needs every offset, is written by finish().
// Both files are written beside their targets under temporary names and renamed into place by
// finish(), so a failure leaves neither half-written. Throws Error on any failure.
class ImzmlWriter {
 public:
  ImzmlWriter(const std::filesystem::path& imzml_path, ImzmlWriterOptions options);
  ~ImzmlWriter();  // without finish(): removes the temporary files
  ImzmlWriter(const ImzmlWriter&) = delete;
  ImzmlWriter& operator=(const ImzmlWriter&) = delete;

  // REQUIRES: equal lengths; in continuous mode the same m/z values for every spectrum.
  void add_spectrum(std::span<const double> mzs, std::span<const double> intensities, Pixel pixel);
  void add_spectrum(std::span<const float> mzs, std::span<const float> intensities, Pixel pixel);
  void finish();

  std::size_t spectrum_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
