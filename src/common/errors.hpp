// Errors a core reports to its caller. They do not derive from std::exception, so that no
// generic handler turns them into an internal failure; the binding layer maps each one to the
// Python exception named below (bind/boundary.cpp, in one place).
//
// Which style each layer uses, and why:
// - Cores (src/core, src/hooks, src/types, src/models) throw these records. A failure ends the
//   call with nothing to return, and the records cross every layer up to the boundary unchanged.
// - The range proofs (src/zk) return them as values, std::variant<T, ValueError, OsError>: a
//   verifier must answer every hostile input with a result, and the prover's failures are part
//   of what the caller checks. The binding raises them.
// - The regex engine returns regex::Error from compile (a caller's bad pattern is an expected
//   outcome whose text is the report) and cannot fail once compiled.
// - The guard's own domain errors are LumivaneError records (types/lumivane_error.hpp); they
//   reach Python as ValueError with their display text.
// - lk::Interrupted (common/interrupt.hpp) is thrown from long loops when the interrupt hook
//   reports a signal; the exception the hook left pending is what the caller sees.
// - Internal failures are std::exception (std::bad_alloc becomes MemoryError, the rest
//   PanicException). The binding layer's own PyErrSet and Panic (bind/ref.hpp) never reach a core.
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
