// paths.h: the window's one conversion between Qt's file names and library paths.
#pragma once

#include <filesystem>

#include <QString>

namespace kestrova {

// A file name from a dialog as a path, through UTF-8 as char8_t: kept byte for byte on POSIX,
// where file names are UTF-8, and widened to UTF-16 on Windows. Never a narrow std::string, which
// Windows would read in the ANSI code page.
std::filesystem::path to_path(const QString& name);

// The reverse, for texts and tests.
QString to_qstring(const std::filesystem::path& path);

}  // namespace kestrova
