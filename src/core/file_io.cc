// file_io.cc: UTF-8 paths, file opening and the temporary folder on each platform.
#include "kestrova/core/file_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "kestrova/core/error.h"

namespace kestrova {

std::filesystem::path path_from_utf8(std::string_view utf8) {
  // Through char8_t the library converts from UTF-8 on every platform (to UTF-16 on Windows).
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// libstdc++ opens a std::filesystem::path through its native string: wchar_t and _wfopen on
// Windows (mingw-w64 too), the bytes and open(2) elsewhere; MSVC's library does the same. So a
// stream of a path is the wide API there. errno is cleared first so the reason is this open's.
std::ifstream open_for_reading(const std::filesystem::path& path) {
  errno = 0;
  return std::ifstream(path, std::ios::binary);
}

std::ofstream open_for_writing(const std::filesystem::path& path) {
  errno = 0;
  return std::ofstream(path, std::ios::binary | std::ios::trunc);
}

std::FILE* open_file_for_writing(const std::filesystem::path& path) {
  errno = 0;
#ifdef _WIN32
  return _wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

std::string open_failure_reason() {
  if (errno == 0) return "cannot open the file";
  return std::generic_category().message(errno);
}

std::filesystem::path temporary_folder() {
  std::filesystem::path folder;
#ifdef _WIN32
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n > 0 && n <= MAX_PATH + 1) folder = std::filesystem::path(std::wstring(buf, n));
#else
  const char* tmpdir = std::getenv("TMPDIR");
  folder = tmpdir && *tmpdir ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
#endif
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec))
    throw Error("no temporary folder: " + (folder.empty() ? std::string("none is set")
                                                           : path_to_utf8(folder) + " is not a folder"));
  return folder;
}

}  // namespace kestrova
