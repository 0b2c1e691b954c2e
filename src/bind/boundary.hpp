// The error boundary: every C entry point runs its body through `boundary`, so that no C++
// exception reaches the interpreter.
#pragma once

#include <string>

#include "bind/ref.hpp"

namespace lk::py {

// Maps the exception being handled to a Python exception. Call only from a catch block.
void translate_exception() noexcept;

template <class R, class F>
R boundary(R on_error, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    translate_exception();
    return on_error;
  }
}

// pyo3_runtime.PanicException, created once; nullptr before the first module exec.
PyObject* panic_type() noexcept;
// Creates the type if needed (module exec).
void ensure_panic_type();
// Replaces any pending error with PanicException(message) and reports it on stderr.
void raise_panic(const std::string& message) noexcept;

}  // namespace lk::py
