// atomic_file.cc: temporary sibling files and the rename that publishes them.
#include "kestrova/core/atomic_file.h"

#include <random>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"

namespace kestrova {


// The temporary file of `a.csv` is `.a.csv.kestrova-tmp-XXXXXX` beside it: hidden on POSIX,
// and a user who finds one left by a killed write can tell what it was and which program made it.
AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  std::random_device random;
  static const char* const letters = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag;
  for (int i = 0; i < 6; ++i) tag += letters[random() % 36];
  std::filesystem::path name = ".";
  name += target_.filename();
  name += ".kestrova-tmp-" + tag;
  temporary_ = target_.has_parent_path() ? target_.parent_path() / name : name;
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  std::error_code ec;
  std::filesystem::remove(temporary_, ec);
}

namespace {

#ifdef _WIN32
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  if (text) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
    wide.pop_back();
  return path_to_utf8(std::filesystem::path(wide));
}

// Whether another process holds `path` open without letting others delete or replace it, as
// spreadsheet programs do with the workbooks they show.
bool open_in_another_program(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}
#endif

}  // namespace

void AtomicFile::commit() {
#ifdef _WIN32
  // MoveFileExW replaces the target in one step; WRITE_THROUGH returns only once the move is on
  // disk. std::filesystem::rename would do the same move but loses the reason it failed.
  if (!MoveFileExW(temporary_.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
        code == ERROR_USER_MAPPED_FILE ||
        (code == ERROR_ACCESS_DENIED && open_in_another_program(target_)))
      throw Error("cannot replace " + path_to_utf8(target_) + ": it is open in another program");
    throw Error("cannot replace " + path_to_utf8(target_) + ": " + system_message(code));
  }
#else
  std::error_code ec;
  std::filesystem::rename(temporary_, target_, ec);
  if (ec) throw Error("cannot replace " + path_to_utf8(target_) + ": " + ec.message());
#endif
  committed_ = true;
}

}  // namespace kestrova
