// file_io.h: the one way from UTF-8 text to a path, the one way files are opened, and the
// system's temporary folder. Right on every platform: on Windows a path holds UTF-16 and files
// are opened through the wide API, so names outside the ANSI code page work.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrova {

// The path named by UTF-8 text (from a command line, a text field, a file). Never build a path
// from a std::string directly: on Windows that reads the bytes in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The path as UTF-8 text, for messages and for libraries that take UTF-8 names.
std::string path_to_utf8(const std::filesystem::path& path);

// Opens `path` for binary reading / for binary writing (created or truncated). Every file of the
// program is opened through these two. They do not throw: the caller checks the stream and says
// what it wanted the file for; open_failure_reason() gives the system's reason right after.
std::ifstream open_for_reading(const std::filesystem::path& path);
std::ofstream open_for_writing(const std::filesystem::path& path);

// The same as a C stream for binary writing, for writers that hand whole blocks to the system
// themselves; nullptr on failure, with the reason in errno and open_failure_reason().
std::FILE* open_file_for_writing(const std::filesystem::path& path);

// Why the last open on this thread failed, in the system's words ("No such file or directory").
std::string open_failure_reason();

// The folder for temporary files: TMPDIR or /tmp on POSIX, GetTempPathW on Windows.
// Throws Error when the system names none that exists.
std::filesystem::path temporary_folder();

}  // namespace kestrova
