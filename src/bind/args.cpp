/*
 * Matches a call's positional and keyword arguments onto a signature's parameter slots, raising
 * the interpreter's own TypeError wording. Both entry points copy the positionals into out, place
 * each keyword through take_keyword, then let check_missing scan the required prefix. A non-null
 * slot counts as already given, so out must start all null.
 */
#include "bind/args.hpp"

#include <string>

#include "bind/ref.hpp"

namespace lk::py {

namespace {

// Picks the verb by count, and uses the short form when every parameter is required: with n=2,
// required=2 and 3 given it reads "takes 2 positional arguments but 3 were given".
[[noreturn]] void too_many(const SigView& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == sig.n)
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.fname, sig.n, given, verb);
  else
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", sig.fname,
                 sig.required, sig.n, given, verb);
  throw PyErrSet{};
}

// Linear scan over the names. A key that is not a str never matches and ends in the
// unexpected-keyword error. A slot already filled, by a positional or an earlier keyword, raises
// the duplicate error.
void take_keyword(const SigView& sig, PyObject* key, PyObject* value, PyObject** out) {
  for (std::size_t i = 0; i < sig.n; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.fname, sig.names[i]);
        throw PyErrSet{};
      }
      out[i] = value;
      return;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.fname, key);
  throw PyErrSet{};
}

void check_missing(const SigView& sig, PyObject** out) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < sig.required; ++i) missing += out[i] == nullptr;
  if (missing == 0) return;
  std::string msg = std::string(sig.fname) + " missing " + std::to_string(missing) + " required positional argument" +
                    (missing == 1 ? "" : "s") + ": ";
  std::size_t seen = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i]) continue;
    ++seen;
    // Joins the names in the interpreter's style: one gives 'a', two give 'a' and 'b', three give
    // 'a', 'b', and 'c' (the comma comes only when more than two are missing).
    if (seen > 1) {
      if (missing > 2) msg += ",";
      msg += seen == missing ? " and " : " ";
    }
    msg += "'";
    msg += sig.names[i];
    msg += "'";
  }
  raise(PyExc_TypeError, msg);
}

}  // namespace

// Vectorcall form: the keyword values follow the nargs positionals in args, in the order of
// kwnames.
void match_fast(const SigView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (static_cast<std::size_t>(nargs) > sig.n) too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) take_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out);
  }
  check_missing(sig, out);
}

// Tuple-and-dict form; a null args counts as no positionals.
void match_tuple(const SigView& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(nargs) > sig.n) too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) take_keyword(sig, key, value, out);
  }
  check_missing(sig, out);
}

}  // namespace lk::py
