/*
 * Turns C++ failures into pending Python exceptions. raise sets the error and throws PyErrSet so
 * that unwinding reaches the boundary. translate_exception rethrows the active exception and maps
 * each known type to a Python exception. Anything unmapped becomes PanicException, a BaseException
 * subclass created once by ensure_panic_type and kept in g_panic_type.
 */
#include "bind/boundary.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace lk::py {

namespace {
PyObject* g_panic_type = nullptr;  // never freed
}

namespace {

// Messages may carry NULs or (from untrusted input) broken UTF-8; neither may lose the message.
PyObject* message_text(std::string_view msg) noexcept {
  // The "replace" handler turns bad bytes into U+FFFD, and the explicit size keeps embedded NULs.
  return PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
}

void set_error(PyObject* type, std::string_view msg) noexcept {
  PyObject* text = message_text(msg);
  if (!text) return;  // MemoryError is set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

void raise(PyObject* type, const char* msg) { raise(type, std::string(msg)); }

void raise(PyObject* type, const std::string& msg) {
  set_error(type, msg);
  throw PyErrSet{};
}

// Any failure while reading the name is cleared and a fixed placeholder is returned, so that the
// caller's own TypeError is the one left pending.
std::string type_name(PyObject* o) {
  PyObject* name = PyType_GetQualName(Py_TYPE(o));
  if (name) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (s) {
      std::string out(s, static_cast<std::size_t>(n));
      Py_DECREF(name);
      return out;
    }
    Py_DECREF(name);
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

void raise_not_instance(PyObject* o, const char* expected) {
  raise(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of '" + expected + "'");
}

PyObject* panic_type() noexcept { return g_panic_type; }

void ensure_panic_type() {
  // Returns at once on repeat calls, so module exec may call it every time.
  if (g_panic_type) return;
  PyObject* t = PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException",
                                          "Raised when the extension module meets an internal failure.\n\n"
                                          "Derived from BaseException, like SystemExit, so that `except Exception`\n"
                                          "does not swallow it.",
                                          PyExc_BaseException, nullptr);
  if (!t) throw PyErrSet{};
  if (g_panic_type) {  // another thread got there while we were creating ours: keep the first
    Py_DECREF(t);
    return;
  }
  g_panic_type = t;
}

void raise_panic(const std::string& message) noexcept {
  // An empty message gets a default text. With no PanicException type yet, or no message object,
  // nothing could carry the error, so the process aborts.
  const std::string& text = message.empty() ? std::string("panic from Rust code") : message;
  PyErr_Clear();
  std::fprintf(stderr, "lumivane_kernel: internal failure: %s\n", text.c_str());
  if (!g_panic_type) {
    std::fprintf(stderr, "lumivane_kernel: cannot raise PanicException; aborting\n");
    std::abort();
  }
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) {
    std::fprintf(stderr, "lumivane_kernel: failed while raising PanicException; aborting\n");
    std::abort();
  }
  PyErr_SetObject(g_panic_type, msg);
  Py_DECREF(msg);
}

namespace {

void set_os_error(const OsError& e) {
  // "N" hands the message object to the tuple, and a null message makes the build fail with its
  // error still set. The (errno, text) pair lets OSError pick its subclass from the code.
  PyObject* args = Py_BuildValue("(iN)", e.err, message_text(e.message));
  if (args) {
    PyErr_SetObject(PyExc_OSError, args);
    Py_DECREF(args);
  }
}

}  // namespace

void translate_exception() noexcept {
  try {
    // Rethrows to dispatch on type. PyErrSet and Interrupted expect an error already pending, so
    // finding none is itself a panic. bad_alloc and length_error are caught before std::exception
    // so that they become MemoryError rather than panics.
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) raise_panic("error indicator missing after a failed call");
  } catch (const Interrupted&) {
    if (!PyErr_Occurred()) raise_panic("interrupted without a pending exception");
  } catch (const Panic& p) {
    raise_panic(p.message);
  } catch (const ValueError& e) {
    set_error(PyExc_ValueError, e.message);
  } catch (const OverflowError& e) {
    set_error(PyExc_OverflowError, e.message);
  } catch (const OsError& e) {
    set_os_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("panic from Rust code");
  }
}

}  // namespace lk::py
