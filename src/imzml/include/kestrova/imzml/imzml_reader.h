// imzml_reader.h: reads an imzML 1.1 run (.imzML XML + .ibd arrays) spectrum by spectrum; no Qt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrova/core/spectrum.h"

namespace kestrova {

enum class StorageMode { continuous, processed, unspecified };
enum class DataType { f32, f64, i32, i64 };
enum class Compression { none, zlib };

const char* storage_mode_name(StorageMode mode);
const char* data_type_name(DataType type);
std::size_t data_type_size(DataType type);

// Where one array lives in the .ibd.
struct ArrayLocation {
  DataType type = DataType::f32;
  Compression compression = Compression::none;
  std::uint64_t offset_bytes = 0;
  std::uint64_t length = 0;         // number of values
  std::uint64_t encoded_bytes = 0;  // bytes at the offset
};

struct SpectrumLocation {
  ArrayLocation mzs;
  ArrayLocation intensities;
  Pixel pixel;
};

// Decodes `length` little-endian values of `type` from `bytes` (one zlib stream when compressed).
// `what` names the array in failures ("spectrum 3: m/z array"). Throws Error when the bytes
// cannot hold or do not inflate to exactly `length` values.
NumericArray decode_array(std::span<const unsigned char> bytes, const ArrayLocation& where,
                          const std::string& what);

struct RunSummary {
  StorageMode mode = StorageMode::unspecified;
  std::size_t spectrum_count = 0;
  std::optional<DataType> mz_type, intensity_type;  // of the first spectrum
  bool compressed = false;                          // any array zlib-compressed
  Pixel pixel_min, pixel_max;                       // extent over all spectra
  std::optional<double> mz_min, mz_max;             // over every m/z value; none without values
  std::string uuid;                                 // as the XML gives it, or empty
};

// One open run. The index of every spectrum is read and checked against the .ibd at open();
// arrays are read on demand. spectrum() and the const members may be called from several threads
// at once (each reading thread gets a stream of its own); moving, assigning and destroying the
// reader may not overlap any other call.
class ImzmlReader {
 public:
  // Parses the XML (streamed, expat) and opens the companion .ibd: the file in the same folder
  // with the same base name and the extension .ibd in any letter case. Throws Error naming the
  // file (and the spectrum, where one is at fault) when either cannot be read or is malformed.
  static ImzmlReader open(const std::filesystem::path& imzml_path);

  ImzmlReader(ImzmlReader&&) noexcept;
  ImzmlReader& operator=(ImzmlReader&&) noexcept;
  ~ImzmlReader();

  std::size_t size() const;
  // One (x, y, z) per spectrum in file order; z is 1 where the file gives none.
  std::vector<Pixel> pixels() const;
  const SpectrumLocation& location(std::size_t index) const;
  StorageMode mode() const;

  // Reads spectrum `index` (zero-based). Spectra whose m/z arrays sit at the same place in the
  // .ibd share one array (the last such array read, from any thread). Throws Error naming the
  // file and index when it cannot be read.
  Spectrum spectrum(std::size_t index);

  // One text for each param group the file refers to but never defines, when nothing the
  // reader needs was owed to it (else open() fails, naming the group). Empty for most files.
  const std::vector<std::string>& warnings() const;

  // A warning text when the XML's UUID differs from the .ibd's first 16 bytes, else none.
  std::optional<std::string> uuid_warning() const;

  // Reads every m/z array for the range; the rest comes from the index.
  RunSummary summary();

  const std::filesystem::path& imzml_path() const;
  const std::filesystem::path& ibd_path() const;

 private:
  struct Impl;
  explicit ImzmlReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
