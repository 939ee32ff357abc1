// fuzz_support.h: a private scratch folder for targets whose readers take file paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kestrova::fuzz {

// Gives fuzz targets real files for readers that take paths. The folder is made once, at first
// use, under a random name, and an input written again under the same name replaces the earlier
// one.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::random_device r;
    auto d = std::filesystem::temp_directory_path() /
             ("kestrova-fuzz-" + std::to_string(r()) + std::to_string(r()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline std::filesystem::path write_input(const std::string& name, const std::uint8_t* data,
                                         std::size_t size) {
  const auto p = scratch() / name;
  // The unnamed stream closes at the end of this statement, so the bytes are flushed before the
  // path is returned.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return p;
}

}  // namespace kestrova::fuzz
