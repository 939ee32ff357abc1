// atomic_file.cc: temporary sibling files and the rename that publishes them.
#include "kestrova/core/atomic_file.h"

#include <random>
#include <string>

#include "kestrova/core/error.h"

namespace kestrova {

std::string path_text(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  std::random_device random;
  static const char* const hex = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 12; ++i) tag += hex[random() & 15];
  std::filesystem::path name = target_.filename();
  name += ".kestrova-" + tag + ".tmp";
  temporary_ = target_.has_parent_path() ? target_.parent_path() / name : name;
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  std::error_code ec;
  std::filesystem::remove(temporary_, ec);
}

void AtomicFile::commit() {
  std::error_code ec;
  std::filesystem::rename(temporary_, target_, ec);
  if (ec)
    throw Error("cannot replace " + path_text(target_) + ": " + ec.message());
  committed_ = true;
}

}  // namespace kestrova
