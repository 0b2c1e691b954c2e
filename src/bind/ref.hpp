// Owned references and the error model of the binding layer.
#pragma once

#include <string>
#include <utility>

#include "bind/py.hpp"

namespace lk::py {

// A Python exception is pending: unwind to the nearest boundary.
struct PyErrSet {};

// An internal failure: becomes PanicException at the boundary.
struct Panic {
  std::string message;
};

// Owns zero or one strong reference.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Nulls the pointer before dropping it: the DECREF may run code that looks at us again.
  void reset() noexcept {
    PyObject* old = std::exchange(p_, nullptr);
    Py_XDECREF(old);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Turn the C API's failure signals into PyErrSet.
inline Ref check(PyObject* p) {
  if (!p) throw PyErrSet{};
  return Ref::steal(p);
}
inline int check(int rc) {
  if (rc == -1) throw PyErrSet{};
  return rc;
}

// Sets the exception and unwinds.
[[noreturn]] void raise(PyObject* type, const char* msg);
[[noreturn]] void raise(PyObject* type, const std::string& msg);

// The qualified name of o's type, or "<failed to extract type name>".
std::string type_name(PyObject* o);

// TypeError "'{type of o}' object is not an instance of '{expected}'".
[[noreturn]] void raise_not_instance(PyObject* o, const char* expected);

}  // namespace lk::py
