// atomic_file.h: a file written under a temporary name beside its target and renamed over it
// only when complete, so a failed write never destroys the file it was meant to replace.
#pragma once

#include <filesystem>
#include <string>

namespace kestrova {

class AtomicFile {
 public:
  // Picks a temporary name in the target's folder; nothing is created yet.
  explicit AtomicFile(std::filesystem::path target);
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& temporary_path() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }
  // Renames the finished temporary file over the target. Throws Error when that fails.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};


}  // namespace kestrova
