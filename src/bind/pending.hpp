// The pending Python exception, held by a guard: taken out of the interpreter when the guard is
// made, put back when it ends (unless dropped), so that code in between may call the C API
// freely and every path, a C++ throw included, restores or releases it exactly once.
#pragma once

#include <string>

#include "bind/ref.hpp"

namespace lk::py {

class PendingError {
 public:
  enum class Form { normalized, as_is };

  // Normalized: the exception is an instance with its traceback attached (what notes, causes
  // and str() need). As is: nothing runs, for deallocators.
  explicit PendingError(Form form = Form::normalized) noexcept;
  ~PendingError() { restore(); }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

  explicit operator bool() const noexcept { return type_ != nullptr; }
  PyObject* type() const noexcept { return type_; }
  PyObject* value() const noexcept { return value_; }

  // str() of the exception, or "" when it cannot be had (the failure is cleared).
  std::string text() const;

  // Puts the exception back now (replacing any newer one).
  void restore() noexcept;
  // Releases the exception without restoring it.
  void drop() noexcept;
  // Releases the exception and hands out its value.
  Ref take_value() noexcept;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace lk::py
