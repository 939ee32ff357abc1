// error.h: the project's one error type; what() is the text the user sees.
#pragma once

#include <stdexcept>

namespace kestrova {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestrova
