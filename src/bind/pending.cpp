/*
 * Holds the three exception references the constructor fetches; restore, drop and take_value each
 * null the members before passing the references on, so the destructor's restore does nothing once
 * one of them has run.
 */
#include "bind/pending.hpp"

#include <utility>

namespace lk::py {

PendingError::PendingError(Form form) noexcept {
  PyErr_Fetch(&type_, &value_, &traceback_);
  if (form == Form::normalized && type_) {
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    if (value_ && traceback_) PyException_SetTraceback(value_, traceback_);
  }
}

std::string PendingError::text() const {
  std::string out;
  if (!value_) return out;
  if (PyObject* s = PyObject_Str(value_)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) out.assign(u, static_cast<std::size_t>(n));
    Py_DECREF(s);
  }
  // A failed str() or UTF-8 conversion leaves an error set; clearing it yields an empty string
  // instead of a new exception.
  PyErr_Clear();
  return out;
}

void PendingError::restore() noexcept {
  if (!type_) return;
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
}

void PendingError::drop() noexcept {
  PyObject* t = std::exchange(type_, nullptr);
  PyObject* v = std::exchange(value_, nullptr);
  PyObject* tb = std::exchange(traceback_, nullptr);
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
}

Ref PendingError::take_value() noexcept {
  Ref v = Ref::steal(std::exchange(value_, nullptr));
  drop();
  return v;
}

}  // namespace lk::py
