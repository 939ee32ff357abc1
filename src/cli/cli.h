// cli.h: the batch tool's commands, callable from tests with their own streams; no Qt.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrova {

// Runs one command line (without the program name). Returns the exit status: 0 success, 1 a
// failure (one line "kestrova-cli: <reason>" on `err`), 2 a usage error (the usage on `err`).
// `progress` turns on the progress bar on `err`.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool progress);

// Whether standard error is a terminal (the one platform-specific question of the tool).
bool stderr_is_terminal();

}  // namespace kestrova
