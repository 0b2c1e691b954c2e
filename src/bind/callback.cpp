#include "bind/callback.hpp"

#include <cmath>
#include <cstdio>

#include "bind/boundary.hpp"
#include "bind/pending.hpp"

namespace lk::py {

namespace {

// Keeps the calling thread attached for the duration of a callback (a nesting count, since
// every entry point already holds the interpreter lock).
class Attached {
 public:
  Attached() : state_(PyGILState_Ensure()) {}
  ~Attached() { PyGILState_Release(state_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace

void absorb_failure(OnPanic on_panic) {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) throw PyErrSet{};
  if (panic_type() && PyErr_ExceptionMatches(panic_type())) {
    std::string text = PendingError().text();  // the exception stays pending
    std::fputs("lumivane_kernel: a PanicException escaped a Python callback:\n", stderr);
    PyErr_PrintEx(0);  // prints the traceback and clears the error
    if (on_panic == OnPanic::resume) throw Panic{text};
    return;
  }
  PyErr_Clear();
}

Ref call_back(PyObject* cb, std::initializer_list<std::string_view> args, OnPanic on_panic) {
  Attached attached;
  Ref keep = Ref::borrow(cb);  // the callable may drop the last other reference to itself
  Ref strs[2];
  if (args.size() > 2) throw Panic{"a callback takes at most two arguments"};
  std::size_t i = 0;
  for (std::string_view a : args) {
    strs[i] = Ref::steal(PyUnicode_FromStringAndSize(a.data(), static_cast<Py_ssize_t>(a.size())));
    if (!strs[i++]) {
      // Out of memory: the caller's call fails with MemoryError before the callback runs, so
      // nothing is scored on a value the callback never gave.
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyErrSet{};
      throw Panic{"could not build the callback arguments"};
    }
  }
  // The positional form skips building an argument tuple of our own.
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(keep.get(), strs[0].get(), strs[1].get(), nullptr));
  if (!result) absorb_failure(on_panic);
  return result;
}

double nli_adapter(PyObject* cb, std::string_view premise, std::string_view hypothesis) {
  if (!cb) return 0.5;
  Ref r = call_back(cb, {premise, hypothesis}, OnPanic::resume);
  if (!r) return 0.5;
  const double d = PyFloat_AsDouble(r.get());
  if (d == -1.0 && PyErr_Occurred()) {
    absorb_failure(OnPanic::resume);
    return 0.5;
  }
  return d;
}

std::optional<std::string> knowledge_adapter(PyObject* cb, std::string_view query) {
  if (!cb) return std::nullopt;
  Ref r = call_back(cb, {query}, OnPanic::resume);
  if (!r || r.get() == Py_None || !PyUnicode_Check(r.get())) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n);
  if (!s) {
    absorb_failure(OnPanic::resume);
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

double coherence_adapter(PyObject* cb, std::string_view token) {
  if (!cb) return 0.0;
  Ref r = call_back(cb, {token}, OnPanic::absorb);
  if (!r) return 0.0;
  const double d = PyFloat_AsDouble(r.get());
  if (d == -1.0 && PyErr_Occurred()) {
    absorb_failure(OnPanic::absorb);
    return 0.0;
  }
  return std::isfinite(d) ? d : 0.0;
}

}  // namespace lk::py
