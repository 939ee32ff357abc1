// main.cc: kestrova-cli, the batch tool.
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#endif

#include "cli.h"

namespace {

// The arguments as UTF-8, converted once here. On Windows they are taken as UTF-16 from
// GetCommandLineW: the narrow argv holds the ANSI code page and loses every other letter.
std::vector<std::string> arguments_utf8([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count; ++i) {
    const int wide_size = static_cast<int>(wcslen(wide[i]));
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], wide_size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], wide_size, utf8.data(), size, nullptr, nullptr);
    args.push_back(std::move(utf8));
  }
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Messages are UTF-8; a console shows them as such only in the UTF-8 code page.
  SetConsoleOutputCP(CP_UTF8);
#endif
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args = arguments_utf8(argc, argv);
  const int rc = kestrova::run_cli(args, std::cout, std::cerr, kestrova::stderr_is_terminal());
  std::cout.flush();
  return rc;
}
