// main.cc: kestrova-cli, the batch tool.
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int rc = kestrova::run_cli(args, std::cout, std::cerr, kestrova::stderr_is_terminal());
  std::cout.flush();
  return rc;
}
