// imzml_fixture.h: writes small imzML runs in every variant the reader must handle, and lets a
// test break them on purpose (edit the XML, cut the .ibd).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/core/spectrum.h"
#include "kestrova/imzml/imzml_reader.h"

namespace kestrova::testing_support {

struct FixtureSpectrum {
  std::vector<double> mzs;
  std::vector<double> intensities;
  Pixel pixel;
};

struct FixtureRun {
  std::vector<FixtureSpectrum> spectra;
  // Continuous: one m/z array (the first spectrum's) stored once and shared by every spectrum.
  bool continuous = false;
  DataType mz_type = DataType::f64;
  DataType intensity_type = DataType::f32;
  bool zlib = false;
  bool types_in_groups = true;    // data types in referenceable param groups, else on each array
  bool exponent_offsets = false;  // offsets written as 1.6e+01
  bool write_z = false;
  bool wrong_type_names = false;  // right accessions, misleading name attributes
  std::string encoding = "UTF-8";
  std::string ibd_extension = ".ibd";
  std::string uuid = "554a27fa-79d2-4766-9a2c-862e6d78b1f3";
  std::optional<std::string> ibd_uuid;  // 32 hex digits for the .ibd head; default: uuid
  std::function<void(std::string& xml)> edit_xml;
  std::size_t truncate_ibd_by = 0;
};

struct WrittenRun {
  std::filesystem::path imzml;
  std::filesystem::path ibd;
};

WrittenRun write_run(const std::filesystem::path& folder, const std::string& name,
                     const FixtureRun& run);

// Spectra with `count` pixels on a grid of `width`, each with `points` peaks from `mz_from`.
std::vector<FixtureSpectrum> grid_spectra(int count, int width, int points, double mz_from = 100,
                                          double step = 0.5);

// Replaces the first occurrence of `from` in `text`; fails the test when absent.
void replace_once(std::string& text, const std::string& from, const std::string& to);

// Makes every spectrum of `run` refer to the param group `group`, which the file never defines
// (as a widely used R package writes its runs).
void refer_to_undefined_group(FixtureRun& run, const std::string& group);

}  // namespace kestrova::testing_support
