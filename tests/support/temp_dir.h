// temp_dir.h: a fresh folder under the system's temporary folder, removed with its contents.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace kestrova::testing_support {

// Ties a folder's life to the object's; copying is deleted because two owners would remove the
// same folder.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter separates names within one process even when two clock stamps are equal.
    path_ = std::filesystem::temp_directory_path() /
            ("kestrova-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem error from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrova::testing_support
