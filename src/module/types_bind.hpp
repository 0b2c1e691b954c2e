// The record classes other bindings hand out or accept.
#pragma once

#include "bind/convert.hpp"
#include "types/config.hpp"
#include "types/score.hpp"

namespace lk::py {

// A LumivaneConfig argument: its record, copied under a shared borrow.
template <>
struct Conv<LumivaneConfig> {
  static LumivaneConfig from(PyObject* o);
};

Ref to_py(const CoherenceScore& s);
Ref to_py(StreamSession&& s);

}  // namespace lk::py
