// Errors a core reports to its caller. They do not derive from std::exception, so that no
// generic handler turns them into an internal failure; the binding layer maps each one to the
// Python exception named below.
#pragma once

#include <string>

namespace lk {

struct ValueError {  // -> ValueError
  std::string message;
};

struct OverflowError {  // -> OverflowError
  std::string message;
};

// Interrupted (common/interrupt.hpp) -> the exception its hook left pending

struct OsError {  // -> OSError, carrying the system's errno and message
  int err;
  std::string message;
};

}  // namespace lk
