// Matching call arguments to parameter names, with the module's TypeError texts.
#pragma once

#include <array>
#include <cstddef>

#include "bind/py.hpp"

namespace lk::py {

struct SigView {
  const char* fname;          // "rust_mean()", "RustBM25.query()", "LumivaneConfig.__new__()"
  const char* const* names;   // declaration order; all positional-or-keyword
  std::size_t n;
  std::size_t required;       // leading parameters without a default
};

// Fill out[0..n) with borrowed references (nullptr = omitted). Converts nothing; throws PyErrSet.
void match_fast(const SigView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void match_tuple(const SigView& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
struct Signature {
  const char* fname;
  std::array<const char*, N> names;
  std::size_t required = N;

  using Args = std::array<PyObject*, N>;

  Args match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    Args out{};
    match_fast(view(), args, nargs, kwnames, out.data());
    return out;
  }
  Args match(PyObject* args_tuple, PyObject* kwargs) const {
    Args out{};
    match_tuple(view(), args_tuple, kwargs, out.data());
    return out;
  }

 private:
  SigView view() const { return {fname, names.data(), N, required}; }
};

}  // namespace lk::py
