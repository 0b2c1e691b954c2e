// Matching call arguments to parameter names, with the module's TypeError texts.
#pragma once

#include <cstddef>

#include "bind/py.hpp"

namespace lk::py {

struct SigView {
  const char* fname;         // "rust_mean()", "RustBM25.query()", "LumivaneConfig.__new__()"
  const char* const* names;  // declaration order; all positional-or-keyword
  std::size_t n;
  std::size_t required;  // leading parameters without a default
};

// Fill out[0..n) with borrowed references (nullptr = omitted). Converts nothing; throws PyErrSet.
void match_fast(const SigView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void match_tuple(const SigView& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace lk::py
